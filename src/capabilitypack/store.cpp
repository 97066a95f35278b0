/*
 * Manages the on-disk pack store. It turns a requested root into a canonical path, creates private
 * directories one level at a time, and reads and writes the JSON registry. `loadRegistry` checks
 * the root, reads at most `kMaxRegistryBytes`, decodes strictly, validates and sorts.
 * `commitRegistry` sorts, appends an audit event, re-runs the same validation, replaces the
 * registry atomically, and then writes a best-effort per-event audit file. `checkEnvironment`
 * decides whether a manifest can run on this build's OS and architecture with its registered
 * executables present.
 */
#include "capabilitypack/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/store_internal.h"
#include "capabilitypack/version.h"

namespace tarvinex::capabilitypack {

TX_JSON_DEFINE(Record);
TX_JSON_DEFINE(AuditEvent);
TX_JSON_DEFINE(Registry);
TX_JSON_DEFINE(CatalogItem);

namespace {

constexpr std::string_view kRegistryFile = "registry.json";

// The four lifecycle states that `validateRegistry` accepts, both in records and in audit events.
const std::set<std::string_view>& states() {
  static const std::set<std::string_view> s = {kStateInstalled, kStateEnabled, kStateDisabled, kStateRevoked};
  return s;
}
// Audit action names accepted on read. `commitRegistry` validates after appending its event, so an
// action outside this set makes the commit fail.
const std::set<std::string_view>& actions() {
  static const std::set<std::string_view> s = {"install", "update", "enable", "disable", "revoke"};
  return s;
}

base::Error unavailablePath() { return blocked("capability_store_unavailable", "capability-pack store path is unavailable"); }

// realpath(3) of an existing path.
std::optional<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Resolves links only through ancestors that already exist and re-appends the missing tail. For
// example, if "/a/b/store" is missing and only "/a" exists, then missing becomes ["store", "b"],
// `realpath("/a")` is resolved, and "b" and then "store" are joined back on.
base::Expected<std::string> canonicalStoreRoot(std::string_view rootText) {
  const std::string root(rootText);
  // A root that `base::Clean` would change is refused, so the text must already be in normal form
  // before any disk access.
  if (root.empty() || root[0] != '/' || base::Clean(root) != root || base::HasNul(root)) {
    return base::Fail(invalid("invalid_store_root", "capability-pack store must be a normalized absolute path"));
  }
  struct stat st {};
  // An existing root may not itself be a symbolic link, but links in its ancestors are resolved by
  // `realpath`.
  if (::lstat(root.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return base::Fail(blocked("capability_store_unsafe", "capability-pack store must not be a symbolic link"));
    }
    auto resolved = resolveLinks(root);
    if (!resolved) return base::Fail(unavailablePath());
    return *resolved;
  }
  // Only ENOENT counts as missing; any other `lstat` failure, such as a permission error, is
  // reported as unavailable.
  if (errno != ENOENT) return base::Fail(unavailablePath());
  std::vector<std::string> missing = {base::Base(root)};
  std::string parent = base::Dir(root);
  while (true) {
    if (::lstat(parent.c_str(), &st) == 0) break;
    // Reaching "/" without finding an existing ancestor ends the walk with an error.
    if (errno != ENOENT || parent == "/") return base::Fail(unavailablePath());
    missing.push_back(base::Base(parent));
    parent = base::Dir(parent);
  }
  auto resolved = resolveLinks(parent);
  if (!resolved) return base::Fail(unavailablePath());
  std::string out = *resolved;
  // Components were collected from the leaf upward, so reverse iteration restores their top-down
  // order.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::Join({out, *it});
  return out;
}

base::Error registryInvalid() { return blocked("capability_registry_invalid", "capability-pack registry is invalid"); }

// The record and audit rules a registry must pass when it is read; commit holds itself to the
// same rules, so it never writes a registry that the next read would refuse.
base::Status validateRegistry(const Registry& r) {
  // Both fields must match exactly. `loadRegistry` clears the defaults before decoding, so a file
  // that omits them fails here.
  if (r.apiVersion != kRegistryAPIVersion || r.kind != kRegistryKind) return base::Fail(registryInvalid());
  std::set<std::string> enabledIDs;
  for (const auto& rec : r.records) {
    // `relativeDir` must equal the location derived from the reference, so each record's directory
    // is fully determined by its id, version and digest.
    if (!validRef(rec.id, rec.version, rec.digest) || !states().contains(rec.state) ||
        rec.relativeDir != packRelativeDir(rec.id, rec.version, rec.digest) || rec.installedAt.IsZero() ||
        rec.updatedAt.IsZero() || rec.updatedAt < rec.installedAt) {
      return base::Fail(registryInvalid());
    }
    // At most one enabled record per id; a second enabled version of the same id is refused.
    if (rec.state == kStateEnabled && !enabledIDs.insert(rec.id).second) return base::Fail(registryInvalid());
  }
  for (const auto& ev : r.audit) {
    if (ev.apiVersion != kAuditAPIVersion || !actions().contains(ev.action) || !validRef(ev.pack) ||
        !states().contains(ev.state) || ev.recordedAt.IsZero()) {
      return base::Fail(blocked("capability_registry_invalid", "capability-pack registry audit is invalid"));
    }
  }
  // Duplicates are keyed on id and version only, so two digests under the same id and version
  // conflict.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& rec : r.records) {
    if (!seen.insert({rec.id, rec.version}).second) {
      return base::Fail(blocked("capability_registry_invalid", "capability-pack registry contains conflicting records"));
    }
  }
  return {};
}

}  // namespace

// Eight random bytes give 16 hex digits. If randomness is unavailable, the decimal nanosecond
// clock is used instead.
std::string randomSuffix() {
  auto bytes = base::RandomBytes(8);
  if (bytes) return base::HexEncode(*bytes);
  return std::to_string(base::Time::Now().UnixNano());
}

// Kind and code are set both on the `Error` itself and on the attached `PackError` detail.
base::Error NewPackError(std::string_view kind, std::string_view code, std::string_view message) {
  return base::Error(std::string(message))
      .WithKind(std::string(kind))
      .WithCode(std::string(code))
      .WithDetail(PackError(std::string(kind), std::string(code), std::string(message)));
}

ErrorInfo ErrorDetails(const base::Error& err) {
  // `Find` looks through the error's chain. Any error without a `PackError` is reported with the
  // generic blocked details.
  if (const auto* p = err.Find<PackError>()) return {p->Kind, p->Code, p->Message};
  return {std::string(kKindBlocked), "capability_store_unavailable", "capability-pack state is unavailable"};
}

bool validRef(std::string_view id, std::string_view version, std::string_view digest) {
  return ValidRegisteredID(id) && ValidVersion(version) && ValidDigest(digest);
}

// Linear scan that returns the first exact match of id, version and digest.
std::optional<size_t> recordIndex(const std::vector<Record>& records, const Ref& ref) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (sameRef(records[i].PackRef(), ref)) return i;
  }
  return std::nullopt;
}

std::string packRelativeDir(std::string_view id, std::string_view version, std::string_view digest) {
  std::string_view hex = digest;
  // Only a leading "sha256:" is stripped. For example, digest "sha256:ab12" yields
  // "packs/<id>/<version>/ab12"; a digest without the prefix is used whole.
  if (hex.starts_with("sha256:")) hex.remove_prefix(7);
  return base::Join({"packs", id, version, hex});
}

void sortRecords(std::vector<Record>& records) {
  // Compares the three fields lexicographically. The stable sort keeps records with equal keys in
  // their existing relative order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.id, a.version, a.digest) < std::tie(b.id, b.version, b.digest);
  });
}

// Checks only the group and other bits; the owner's bits are not examined.
bool securePrivateDirectory(const struct stat& st) { return (st.st_mode & 077) == 0; }

std::string digestBytes(std::string_view bytes) { return base::DigestBytes(bytes); }

base::Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode) {
  // Temporary files start with the target's name, for example "registry.json-".
  const std::string prefix = base::Base(path) + "-";
  TX_TRY(base::PendingFile f, base::PendingFile::Create(path, {.mode = mode, .tempPrefix = prefix}));
  // The mode exactly, whatever the process's file-creation mask.
  if (::fchmod(f.Fd(), mode) != 0) return base::Fail(base::PathError("chmod", path, errno));
  TX_TRY_STATUS(f.Write(bytes));
  return f.Replace();
}

// Only canonicalizes the root; nothing is created until an operation calls `ensureRoot`.
base::Expected<Manager> NewManager(std::string_view root, Clock now) {
  TX_TRY(std::string canonical, canonicalStoreRoot(root));
  if (!now) now = [] { return base::Time::Now(); };
  return Manager(std::move(canonical), std::move(now));
}

base::Time Manager::now() const { return now_(); }

// After creation, `lstat` requires a private directory, and `realpath` must give back `root_`
// exactly, so no component has become a link since `NewManager`.
base::Status Manager::ensureRoot() const {
  if (!base::MakeDirs(root_, 0700)) {
    return base::Fail(blocked("capability_store_unavailable", "capability-pack store is unavailable"));
  }
  struct stat st {};
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !securePrivateDirectory(st)) {
    return base::Fail(blocked("capability_store_unsafe", "capability-pack store must be a private regular directory"));
  }
  auto resolved = resolveLinks(root_);
  if (!resolved || *resolved != root_) {
    return base::Fail(blocked("capability_store_unsafe", "capability-pack store path must not traverse symbolic links"));
  }
  return {};
}

// Creates one component at a time. For example, "packs/a/1.0" makes root/packs, then root/packs/a,
// then root/packs/a/1.0. An existing entry is accepted only if `lstat` shows a private directory
// rather than a link or file.
base::Expected<std::string> Manager::ensureStoreDirectory(std::string_view relative) const {
  if (!ValidRelativePath(relative)) {
    return base::Fail(blocked("capability_store_unsafe", "capability-pack store directory is invalid"));
  }
  std::string path = root_;
  for (std::string_view rest = relative; !rest.empty();) {
    const size_t slash = rest.find('/');
    path += "/";
    path += rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    int rc;
    do {
      // The file-creation mask can only clear bits from 0700, so a newly made directory still
      // passes the private check.
      rc = ::mkdir(path.c_str(), 0700);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EEXIST) {
      return base::Fail(blocked("capability_store_unavailable", "capability-pack store directory is unavailable"));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !securePrivateDirectory(st)) {
      return base::Fail(blocked("capability_store_unsafe", "capability-pack store directory is unsafe"));
    }
  }
  return path;
}

base::Expected<Registry> Manager::loadRegistry() const {
  TX_TRY_STATUS(ensureRoot());
  const std::string path = base::Join({root_, kRegistryFile});
  base::Error unavailable = blocked("capability_store_unavailable", "capability-pack registry is unavailable");
  auto fd = base::OpenRead(path);
  if (!fd) {
    // A missing file is not an error; it reads as an empty registry carrying the default API
    // version and kind.
    if (base::IsNotExist(fd.error())) return Registry{};
    return base::Fail(unavailable);
  }
  auto st = base::Fstat(fd->Get(), path);
  // Size is checked on the open descriptor before reading, and the read itself is also capped at
  // the same limit.
  if (!st || !base::CheckFile(*st, {.maxSize = kMaxRegistryBytes}, path)) return base::Fail(unavailable);
  auto bytes = base::ReadLimited(fd->Get(), kMaxRegistryBytes, path);
  if (!bytes) return base::Fail(unavailable);
  Registry r;
  // Clearing the defaults makes a file that omits these fields fail validation instead of
  // inheriting them.
  r.apiVersion.clear();
  r.kind.clear();
  if (!json::DecodeStrict(*bytes, r)) return base::Fail(registryInvalid());
  TX_TRY_STATUS(validateRegistry(r));
  // Records are returned sorted, which is what `List` hands back without sorting again.
  sortRecords(r.records);
  return r;
}

// `registry` is changed in place: its records are sorted and the event is appended even when the
// commit then fails, so the caller's copy no longer matches the disk.
base::Status Manager::commitRegistry(std::string_view action, Registry& registry, const Record& record) const {
  sortRecords(registry.records);
  AuditEvent event{.apiVersion = std::string(kAuditAPIVersion),
                   .action = std::string(action),
                   .pack = record.PackRef(),
                   .state = record.state,
                   .recordedAt = now()};
  registry.audit.push_back(event);
  auto bytes = json::Marshal(registry);
  if (!bytes) return base::Fail(blocked("capability_store_unavailable", "capability-pack registry cannot be encoded"));
  base::Error uncommitted = blocked("capability_store_unavailable", "capability-pack registry cannot be committed");
  // A registry the next read would refuse (past the read limit, or breaking a rule) would leave
  // the store unusable: keep the old one.
  if (static_cast<int64_t>(bytes->size()) > kMaxRegistryBytes || !validateRegistry(registry)) {
    return base::Fail(uncommitted);
  }
  // The registry is replaced with mode 0600 through a temporary file and rename, so readers see
  // either the old or the new file.
  if (!atomicWrite(base::Join({root_, kRegistryFile}), *bytes, 0600)) return base::Fail(uncommitted);

  // The registry holds the event already; its own file is best effort.
  auto eventBytes = json::Marshal(event);
  if (!eventBytes) return {};
  auto auditDir = ensureStoreDirectory("audit");
  if (!auditDir) return {};
  // The audit file is named by the SHA-256 of the event's bytes, so identical events map to one
  // file and the later write replaces the earlier one.
  const std::string name = base::HexEncode(base::Sha256(*eventBytes)) + ".json";
  (void)atomicWrite(base::Join({*auditDir, name}), *eventBytes, 0600);
  return {};
}

// Takes no lock; records are already sorted by `loadRegistry`.
base::Expected<std::vector<Record>> Manager::List() const {
  TX_TRY(Registry r, loadRegistry());
  return r.records;
}

std::string_view machineOS() { return "linux"; }

// Reports "arm64" for aarch64 builds and "amd64" for every other build.
std::string_view machineArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// The platform check runs first. Then each executable registered for this OS, and for this
// architecture or with no architecture given, must be a regular file with at least one execute
// bit. `stat` follows links, so a link to such a file passes.
base::Status checkEnvironment(const Manifest& manifest) {
  if (!manifest.Supports(machineOS(), machineArch())) {
    return base::Fail(blocked("pack_platform_unsupported", "capability-pack does not support this platform"));
  }
  for (const auto& exe : manifest.dependencies.executables) {
    if (exe.os != machineOS() || (!exe.arch.empty() && exe.arch != machineArch())) continue;
    struct stat st {};
    if (base::HasNul(exe.path) || ::stat(exe.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0111) == 0) {
      return base::Fail(blocked("pack_dependency_missing", "a registered capability-pack dependency is unavailable"));
    }
  }
  return {};
}

}  // namespace tarvinex::capabilitypack
