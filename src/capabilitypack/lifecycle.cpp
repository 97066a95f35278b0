// The five lifecycle changes of the store and the three request decoders. Each change runs under
// the store lock, inspects the pack, places an immutable copy through the staging area, changes
// the records in memory and commits them with one audit event.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <linux/fs.h>

#include "base/file.h"
#include "base/file_beneath.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/store_internal.h"

namespace tarvinex::capabilitypack {
namespace {

// An absolute path with no NUL that cleaning would not change; anything Clean alters is refused.
bool validSource(const std::string& s) { return !s.empty() && s[0] == '/' && base::Clean(s) == s && !base::HasNul(s); }

base::Error digestDrift() {
  return invalid("pack_digest_drift", "the capability-pack id and version already have a different digest");
}
base::Error notStaged() { return blocked("capability_store_unavailable", "capability-pack content cannot be staged"); }

// Every other enabled record of the id becomes disabled at t.
void disableOthers(Registry& registry, const std::string& id, const Ref& keep, base::Time t) {
  for (auto& r : registry.records) {
    // Records are compared by whole reference, so an enabled record of the same id with another
    // version or digest is disabled too. Only the registry in memory changes; the caller commits
    // it.
    if (r.id == id && r.state == kStateEnabled && !sameRef(r.PackRef(), keep)) {
      r.state = kStateDisabled;
      touch(r, t);
    }
  }
}

// Retries only on EINTR. errno keeps the mkdirat failure for the caller's EEXIST test.
int mkdirRetry(int dirFd, const char* name) {
  int rc;
  do {
    rc = ::mkdirat(dirFd, name, 0700);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Copies fd's bytes into out, no further than limit + 1 bytes (a file that grows is seen by the
// inspection of the copy, never copied without end).
bool copyBytes(int in, int out, int64_t limit) {
  // limit + 1 lets a file that grew past its fstat size copy one extra byte, so the copy differs
  // and its later inspection fails. For example, a 10-byte file copies at most 11 bytes.
  int64_t left = limit + 1;
  bool kernelCopy = true;
  std::string buf;
  while (left > 0) {
    ssize_t n;
    if (kernelCopy) {
      // At most 1 GiB per kernel call. Passing no offsets advances both files' offsets.
      n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)), 0);
      // These errors mean the kernel copy cannot serve this pair of files. The loop switches to
      // read and write for the rest, carrying on from the offsets already reached.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        continue;
      }
    } else {
      // A 1 MiB buffer, allocated only once the loop falls back to read and write.
      if (buf.empty()) buf.resize(1 << 20);
      n = ::read(in, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (n > 0) {
        // A short write is continued until the whole chunk is out. A zero-length or failed write
        // ends the copy as a failure.
        for (ssize_t done = 0; done < n;) {
          const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          done += w;
        }
      }
    }
    // EINTR from either path retries the step.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // Zero means end of file, for both copy paths.
    if (n == 0) break;
    left -= n;
  }
  return true;
}

// Creates `relative` exclusively below the directory open as dstFd with exactly `mode` and
// copies into it, from the regular file `relative` below srcFd, checked on its descriptor; the
// copy is flushed to disk.
bool copyRegularFile(int srcFd, int dstFd, const std::string& relative, mode_t mode) {
  // The source is opened beneath srcFd and checked as a regular file on its descriptor, so a link
  // or FIFO is never copied.
  const int raw = base::OpenBeneathRaw(srcFd, relative.c_str(), base::kReadOpenFlags);
  if (raw < 0) return false;
  base::UniqueFd in(raw);
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // O_EXCL means the file must not yet exist in staging, so a path listed twice fails on its
  // second copy.
  const int outRaw = base::OpenBeneathRaw(dstFd, relative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (outRaw < 0) return false;
  base::UniqueFd out(outRaw);
  // fchmod sets the exact mode, since the mode given to open is reduced by the umask. At most
  // st_size + 1 bytes are copied.
  if (::fchmod(out.Get(), mode) != 0 || !copyBytes(in.Get(), out.Get(), st.st_size)) return false;
  if (::fsync(out.Get()) != 0) return false;
  // A failed close also counts as a failed copy.
  return out.Close() == 0;
}

// Makes the parent directories of `relative` below dirFd (mode 0700) and remembers each one made.
bool makeParents(int dirFd, const std::string& relative, std::vector<std::string>& made) {
  // For example, "a/b/c.txt" makes "a" and then "a/b". A directory already in made is skipped, and
  // one that already exists (EEXIST) is recorded as made.
  for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
    const std::string dir = relative.substr(0, slash);
    if (std::find(made.begin(), made.end(), dir) != made.end()) continue;
    if (mkdirRetry(dirFd, dir.c_str()) != 0 && errno != EEXIST) return false;
    made.push_back(dir);
  }
  return true;
}

// Flushes the staged directories, deepest first, so the placed copy survives a power cut whole.
bool syncTree(int dirFd, std::vector<std::string> dirs) {
  // A child's path is always longer than its parent's, so sorting by length flushes children
  // before their parents. The staging root is flushed last.
  std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& d : dirs) {
    const int raw = base::OpenBeneathRaw(dirFd, d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return false;
    base::UniqueFd fd(raw);
    if (::fsync(fd.Get()) != 0) return false;
  }
  return ::fsync(dirFd) == 0;
}

// The staging directory goes on every way out of the copy.
class stagingGuard {
 public:
  stagingGuard(int parentFd, std::string name) : parentFd_(parentFd), name_(std::move(name)) {}
  // Removes the staging tree unless Placed() was called. A failure to remove it is ignored.
  ~stagingGuard() {
    if (!name_.empty()) (void)base::RemoveTreeAt(parentFd_, name_, name_);
  }
  // Called once the rename has moved the tree away, so the destructor leaves the destination
  // alone.
  void Placed() { name_.clear(); }
  stagingGuard(const stagingGuard&) = delete;
  stagingGuard& operator=(const stagingGuard&) = delete;

 private:
  // Borrowed, not owned. In copyPack the guard is declared after stagingRootFd, so it is destroyed
  // before that descriptor closes.
  int parentFd_;
  std::string name_;
};

template <class R>
base::Expected<R> decodeRequest(std::string_view bytes, std::string_view code, std::string_view message,
                                bool (*rules)(const R&)) {
  R req;
  // A strict decode failure and a failed rule give the same code and message.
  if (!json::DecodeStrict(bytes, req) || !rules(req)) return base::Fail(invalid(code, message));
  return req;
}

}  // namespace

// updatedAt never falls before installedAt, even if the clock steps back.
void touch(Record& record, base::Time t) { record.updatedAt = std::max(t, record.installedAt); }

// Each decoder checks apiVersion, kind and its own request's fields.
base::Expected<InstallRequest> DecodeInstallRequest(std::string_view bytes) {
  return decodeRequest<InstallRequest>(
      bytes, "invalid_install_request", "capability install request is invalid", [](const InstallRequest& r) {
        return r.apiVersion == kInstallAPIVersion && r.kind == kInstallKind && validSource(r.source) &&
               ValidDigest(r.expectedDigest);
      });
}

base::Expected<UpdateRequest> DecodeUpdateRequest(std::string_view bytes) {
  return decodeRequest<UpdateRequest>(
      bytes, "invalid_update_request", "capability update request is invalid", [](const UpdateRequest& r) {
        return r.apiVersion == kUpdateAPIVersion && r.kind == kUpdateKind && validSource(r.source) &&
               ValidDigest(r.expectedDigest) && validRef(r.from);
      });
}

base::Expected<StateRequest> DecodeStateRequest(std::string_view bytes) {
  return decodeRequest<StateRequest>(bytes, "invalid_state_request", "capability state request is invalid",
                                     [](const StateRequest& r) {
                                       return r.apiVersion == kStateAPIVersion && r.kind == kStateKind &&
                                              validRef(r.ref);
                                     });
}

// Install and Update take the lock here; install and update below run only under it.
base::Expected<Record> Manager::Install(const InstallRequest& request) const {
  return withMutationLock([&] { return install(request); });
}

base::Expected<Record> Manager::Update(const UpdateRequest& request) const {
  return withMutationLock([&] { return update(request); });
}

base::Expected<Record> Manager::Enable(const Ref& ref) const { return changeState(ref, kStateEnabled, "enable"); }
base::Expected<Record> Manager::Disable(const Ref& ref) const { return changeState(ref, kStateDisabled, "disable"); }
base::Expected<Record> Manager::Revoke(const Ref& ref) const { return changeState(ref, kStateRevoked, "revoke"); }

base::Expected<Record> Manager::install(const InstallRequest& request) const {
  // The source is inspected before the registry is loaded, so a bad source fails without reading
  // the store.
  TX_TRY(Resolved source, inspectSource(request.source, request.expectedDigest));
  const Manifest& m = source.manifest;
  const Ref ref{m.id, m.version, m.digest};
  TX_TRY(Registry registry, loadRegistry());
  for (const auto& r : registry.records) {
    // A record with the same id and version but another digest refuses the install.
    if (r.id == m.id && r.version == m.version && r.digest != m.digest) return base::Fail(digestDrift());
    if (sameRef(r.PackRef(), ref)) {
      // A pack already installed is not copied again, but its stored copy must still verify. If
      // enabling is requested and the record is not enabled, it goes through setState as Enable
      // would, which refuses a revoked record.
      TX_TRY_STATUS(resolveRecord(r, false));
      if (!request.enable || r.state == kStateEnabled) return r;
      return setState(ref, kStateEnabled, registry, "enable");
    }
  }
  // copyPack reuses a valid copy already at the destination, so content left there without a
  // registry record is taken as it is.
  TX_TRY(std::string relativeDir, copyPack(request.source, m));
  const base::Time t = now();
  Record record{.id = m.id,
                .version = m.version,
                .digest = m.digest,
                .state = std::string(request.enable ? kStateEnabled : kStateInstalled),
                .relativeDir = relativeDir,
                .installedAt = t,
                .updatedAt = t};
  // Enabling the new record disables every other enabled record of the id, leaving this one as the
  // id's only enabled record.
  if (request.enable) disableOthers(registry, m.id, ref, t);
  registry.records.push_back(record);
  TX_TRY_STATUS(commitRegistry("install", registry, record));
  return record;
}

base::Expected<Record> Manager::update(const UpdateRequest& request) const {
  TX_TRY(Resolved source, inspectSource(request.source, request.expectedDigest));
  const Manifest& m = source.manifest;
  const Ref ref{m.id, m.version, m.digest};
  TX_TRY(Registry registry, loadRegistry());
  auto from = recordIndex(registry.records, request.from);
  // The source record must exist and must not be revoked; an installed or disabled record is
  // accepted.
  if (!from || registry.records[*from].state == kStateRevoked) {
    return base::Fail(invalid("update_source_unavailable", "the capability-pack update source is unavailable"));
  }
  // An update may change version and digest, but never the id.
  if (registry.records[*from].id != m.id) {
    return base::Fail(invalid("update_identity_mismatch", "a capability-pack update cannot change its id"));
  }
  for (const auto& r : registry.records) {
    if (r.id == m.id && r.version == m.version && r.digest != m.digest) return base::Fail(digestDrift());
    // A revoked target cannot be brought back through an update.
    if (sameRef(r.PackRef(), ref) && r.state == kStateRevoked) {
      return base::Fail(invalid("pack_revoked", "a revoked capability-pack cannot be enabled"));
    }
  }
  TX_TRY(std::string relativeDir, copyPack(request.source, m));
  const base::Time t = now();
  // When from and the target are the same record, it is disabled here and then enabled again
  // below.
  Record& old = registry.records[*from];
  old.state = kStateDisabled;
  touch(old, t);
  disableOthers(registry, m.id, ref, t);
  Record record;
  // A target already in the registry is enabled in place instead of being added a second time.
  if (auto existing = recordIndex(registry.records, ref)) {
    Record& r = registry.records[*existing];
    r.state = kStateEnabled;
    touch(r, t);
    record = r;
  } else {
    record = Record{.id = m.id,
                    .version = m.version,
                    .digest = m.digest,
                    .state = std::string(kStateEnabled),
                    .relativeDir = relativeDir,
                    .installedAt = t,
                    .updatedAt = t};
    registry.records.push_back(record);
  }
  TX_TRY_STATUS(commitRegistry("update", registry, record));
  return record;
}

base::Expected<Record> Manager::changeState(const Ref& ref, std::string_view state, std::string_view action) const {
  // The reference is checked before the lock is taken.
  if (!validRef(ref)) return base::Fail(invalid("invalid_pack_ref", "capability-pack reference is invalid"));
  return withMutationLock([&]() -> base::Expected<Record> {
    TX_TRY(Registry registry, loadRegistry());
    return setState(ref, state, registry, action);
  });
}

base::Expected<Record> Manager::setState(const Ref& ref, std::string_view state, Registry& registry,
                                         std::string_view action) const {
  auto at = recordIndex(registry.records, ref);
  if (!at) return base::Fail(invalid("pack_not_installed", "capability-pack is not installed"));
  // Revoked is final: only revoking again is allowed.
  if (registry.records[*at].state == kStateRevoked && state != kStateRevoked) {
    return base::Fail(invalid("pack_revoked", "a revoked capability-pack cannot change state"));
  }
  // Enabling first verifies the stored copy, without the platform check.
  if (state == kStateEnabled) TX_TRY_STATUS(resolveRecord(registry.records[*at], false));
  const base::Time t = now();
  if (state == kStateEnabled) disableOthers(registry, ref.id, ref, t);
  Record& r = registry.records[*at];
  r.state = std::string(state);
  touch(r, t);
  // A copy taken before the commit is what the caller receives.
  const Record record = r;
  TX_TRY_STATUS(commitRegistry(action, registry, record));
  return record;
}

base::Expected<std::string> Manager::copyPack(const std::string& source, const Manifest& manifest) const {
  TX_TRY_STATUS(ensureRoot());
  const std::string relativeDir = packRelativeDir(manifest.id, manifest.version, manifest.digest);
  TX_TRY(std::string parent, ensureStoreDirectory(base::Dir(relativeDir)));
  const std::string hex = base::Base(relativeDir);
  const std::string destination = base::Join({parent, hex});
  struct stat st {};
  // lstat does not follow a link, so a link at the destination counts as unsafe.
  if (::lstat(destination.c_str(), &st) == 0) {
    // An existing directory that verifies against the digest is reused as it is, so placing the
    // same pack again succeeds.
    if (S_ISDIR(st.st_mode) && inspectSource(destination, manifest.digest)) return relativeDir;
    if (S_ISDIR(st.st_mode)) {
      return base::Fail(blocked("pack_destination_conflict", "existing immutable capability-pack content is invalid"));
    }
    return base::Fail(blocked("pack_destination_conflict", "capability-pack destination is unsafe or unavailable"));
  }
  // Any lstat failure other than ENOENT is treated as unsafe.
  if (errno != ENOENT) {
    return base::Fail(blocked("pack_destination_conflict", "capability-pack destination is unsafe or unavailable"));
  }

  TX_TRY(std::string stagingRoot, ensureStoreDirectory("staging"));
  base::Error noStaging = blocked("capability_store_unavailable", "capability-pack staging directory is unavailable");
  auto stagingRootFd = base::OpenDirectory(stagingRoot);
  if (!stagingRootFd) return base::Fail(noStaging);
  // A random name keeps stagings apart, and mkdirat fails on an existing name instead of reusing
  // it.
  const std::string name = "pack-" + randomSuffix();
  if (mkdirRetry(stagingRootFd->Get(), name.c_str()) != 0) return base::Fail(noStaging);
  stagingGuard guard(stagingRootFd->Get(), name);
  const std::string staging = base::Join({stagingRoot, name});
  auto stagingFd = base::OpenDirectory(staging);
  auto sourceFd = base::OpenDirectory(source);
  if (!stagingFd || !sourceFd) return base::Fail(notStaged());

  std::vector<std::string> paths;
  for (const auto& f : manifest.files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  // The manifest is copied first, then the declared files in sorted order.
  paths.insert(paths.begin(), std::string(kManifestFileName));
  std::vector<std::string> dirs;
  for (const auto& path : paths) {
    auto declared = std::find_if(manifest.files.begin(), manifest.files.end(), [&](const File& f) { return f.path == path; });
    // Executable files get 0700 and all others 0600, so the copy is owner-only whatever the
    // source's modes.
    const mode_t mode = declared != manifest.files.end() && declared->executable ? 0700 : 0600;
    if (!makeParents(stagingFd->Get(), path, dirs) || !copyRegularFile(sourceFd->Get(), stagingFd->Get(), path, mode)) {
      return base::Fail(notStaged());
    }
  }
  if (!syncTree(stagingFd->Get(), dirs)) return base::Fail(notStaged());
  // The staged copy is inspected in full against the digest, so a source changed between the first
  // inspection and the copy is caught here.
  if (!inspectSource(staging, manifest.digest)) {
    return base::Fail(invalid("pack_content_invalid", "capability-pack source changed while it was being installed"));
  }
  auto parentFd = base::OpenDirectory(parent);
  base::Error unplaced =
      blocked("pack_destination_conflict", "capability-pack cannot be committed to a safe immutable destination");
  if (!parentFd) return base::Fail(unplaced);
  // RENAME_NOREPLACE fails instead of overwriting a destination that appeared after the lstat.
  // renameat2 is reached through syscall.
  const int rc = static_cast<int>(::syscall(SYS_renameat2, stagingRootFd->Get(), name.c_str(), parentFd->Get(),
                                            hex.c_str(), RENAME_NOREPLACE));
  if (rc == 0) {
    guard.Placed();
    // The rename is what places the pack: flushed, with the directories made for it on the way
    // down from the root, before the registry can name it (the commit flushes the root itself).
    if (!base::SyncDirectory(parentFd->Get(), parent)) return base::Fail(unplaced);
    // Walks up from the parent's parent, flushing each directory whose path is longer than root_.
    // For example, with root_ "/s" and parent "/s/a/b", only "/s/a" is flushed.
    for (std::string dir = base::Dir(parent); dir.size() > root_.size(); dir = base::Dir(dir)) {
      auto fd = base::OpenDirectory(dir);
      if (!fd || !base::SyncDirectory(fd->Get(), dir)) return base::Fail(unplaced);
    }
    return relativeDir;
  }
  // The rename failed. If the destination now holds a copy that verifies, it is used; otherwise
  // the failure stands.
  if (inspectSource(destination, manifest.digest)) return relativeDir;
  return base::Fail(unplaced);
}

}  // namespace tarvinex::capabilitypack
