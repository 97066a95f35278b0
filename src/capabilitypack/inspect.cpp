// Inspection of a pack directory as a whole, and verification of a stored pack before every use.
// Every file is examined on the descriptor that is read: a link or a FIFO swapped in after the
// walk saw the entry is refused, never followed or waited on.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "base/file.h"
#include "base/file_beneath.h"
#include "base/file_digest.h"
#include "base/path.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/store_internal.h"

namespace tarvinex::capabilitypack {
namespace {

// 1 << 20 bytes is 1 MiB. It is the size limit for every file read through readPackFile.
constexpr int64_t kManifestLimit = 1 << 20;

base::Error contentInvalid() {
  return invalid("pack_content_invalid", "capability-pack content is incomplete, undeclared, unsafe or drifted");
}

// Takes the vector by value so the caller's order is untouched. Compared this way, ["a","b"] and
// ["b","a"] are equal, but ["a","a"] and ["a"] are not.
std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A declared file that the walk found, to be digested.
struct walkedFile {
  // The path relative to the pack root, joined with '/', which is also the key the manifest
  // declares it under.
  std::string path;
  // The device and inode the walk saw; digestMatches refuses a descriptor that names any other
  // file.
  dev_t dev = 0;
  ino_t ino = 0;
  // The size the walk saw. The digest must have counted exactly this many bytes.
  int64_t size = 0;
  // The digest declared in the manifest, not one computed from the file.
  std::string sha256;
};

// The names in the open directory, sorted; false when it cannot be read.
bool directoryNames(int dirFd, std::vector<std::string>& names) {
  auto listed = base::DirectoryNames(dirFd, ".");
  if (!listed) return false;
  names = std::move(*listed);
  // Sorting makes the walk order, and with it the order of `out`, independent of the order the
  // directory lists its entries in.
  std::sort(names.begin(), names.end());
  return true;
}

// Visits every entry below dirFd; declared regular files with the right mode join `out`.
bool walk(int dirFd, const std::string& rel, const std::map<std::string, const File*>& declared,
          std::vector<walkedFile>& out) {
  std::vector<std::string> names;
  if (!directoryNames(dirFd, names)) return false;
  for (const auto& name : names) {
    // For example, rel "lib" and name "render.py" give "lib/render.py". At the top rel is empty,
    // and the path is just the name.
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link as itself. Any stat failure, such as an entry removed
    // since the listing, fails the whole walk.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // A link anywhere refuses the pack, whether it is declared or not.
    if (S_ISLNK(st.st_mode)) return false;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry was swapped for a link or a
      // non-directory after fstatat.
      base::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat subSt {};
      // The opened directory must be the one fstatat saw, with the same device and inode, or it
      // was replaced between the two calls.
      if (!sub.Valid() || ::fstat(sub.Get(), &subSt) != 0 || subSt.st_dev != st.st_dev || subSt.st_ino != st.st_ino) {
        return false;
      }
      // The walk descends through the sub-directory's descriptor. Directories themselves never
      // join `out`, so an empty directory is allowed.
      if (!walk(sub.Get(), path, declared, out)) return false;
      continue;
    }
    // Only the top-level manifest needs no declaration. Lower down the path contains a slash, so a
    // file of that name must be declared like any other.
    if (path == kManifestFileName) {
      if (!S_ISREG(st.st_mode)) return false;
      continue;
    }
    auto it = declared.find(path);
    // Anything undeclared, or anything that is not a regular file, such as a FIFO, socket or
    // device, refuses the pack.
    if (it == declared.end() || !S_ISREG(st.st_mode)) return false;
    // The declared executable flag must match whether any execute bit (owner, group or other) is
    // set. For example, mode 0644|S_IXOTH without the flag fails, and so does 0644 with it.
    if (it->second->executable != ((st.st_mode & 0111) != 0)) return false;
    out.push_back({path, st.st_dev, st.st_ino, st.st_size, it->second->sha256});
  }
  return true;
}

// The digest of one walked file, read from a descriptor that is still the entry the walk saw.
bool digestMatches(int rootFd, const walkedFile& f) {
  // The file is opened again beneath the root rather than reused from the walk. The checks below
  // tie this descriptor back to the walked entry.
  const int raw = base::OpenBeneathRaw(rootFd, f.path.c_str(), base::kReadOpenFlags);
  if (raw < 0) return false;
  base::UniqueFd fd(raw);
  struct stat st {};
  // The same device, inode and size as at walk time, so a file swapped or resized after the walk
  // is refused.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino ||
      st.st_size != f.size) {
    return false;
  }
  // The count is the number of bytes actually digested. Any count other than the fstat size fails
  // the check.
  auto d = base::DigestStream(fd.Get(), st.st_size, f.path);
  if (!d || d->count != st.st_size) return false;
  // Compared in the manifest's own form: "sha256:" followed by the hex digest.
  return "sha256:" + base::HexEncode(d->sha256) == f.sha256;
}

// Exactly the declared files, with their modes and contents, and nothing else but directories.
bool contentMatches(int rootFd, const Manifest& m) {
  std::map<std::string, const File*> declared;
  // emplace keeps the first of a repeated path, so duplicate paths leave the map smaller than
  // m.files.
  for (const auto& f : m.files) declared.emplace(f.path, &f);
  std::vector<walkedFile> files;
  if (!walk(rootFd, "", declared, files)) return false;
  std::set<std::string> verified;
  for (const auto& f : files) verified.insert(f.path);
  // walk adds only declared paths, so equal counts mean every declared path was found. A missing
  // declared file leaves the set one short.
  if (verified.size() != declared.size()) return false;
  // Independent files, digested side by side; the answer does not depend on the order.
  std::atomic<bool> ok{true};
  // At most 8 workers, and fewer when fewer CPUs are usable.
  base::ParallelFor(files.size(), std::min(base::UsableCPUs(), 8), [&](size_t i) {
    // Once a file fails, later iterations skip their digest. The flag only cuts work short; any
    // single failure decides the result.
    if (ok.load(std::memory_order_relaxed) && !digestMatches(rootFd, files[i])) ok = false;
  });
  return ok;
}

// Binds a reference to content: its path and digest must both equal those of one declared file.
bool fileReferenceExists(const Manifest& m, const ManifestRef& ref) {
  return std::any_of(m.files.begin(), m.files.end(),
                     [&](const File& f) { return f.path == ref.path && f.sha256 == ref.sha256; });
}
// The same test, and the matching declared file must also carry the executable flag.
bool executableFileReferenceExists(const Manifest& m, const ManifestRef& ref) {
  return std::any_of(m.files.begin(), m.files.end(), [&](const File& f) {
    return f.path == ref.path && f.sha256 == ref.sha256 && f.executable;
  });
}

// A regular file of at most 1 MiB below the pack directory open as rootFd, never through a link.
base::Expected<std::string> readPackFile(int rootFd, const std::string& relative) {
  base::Error unavailable("file is unavailable");
  // The path passes only if it is a valid relative path or the manifest's own name. Every failure
  // below gives the same "file is unavailable" error, without its cause.
  if (!ValidRelativePath(relative) && relative != kManifestFileName) return base::Fail(unavailable);
  // The name is resolved against rootFd, never against a path string.
  const int raw = base::OpenBeneathRaw(rootFd, relative.c_str(), base::kReadOpenFlags);
  if (raw < 0) return base::Fail(unavailable);
  base::UniqueFd fd(raw);
  auto st = base::Fstat(fd.Get(), relative);
  // The checks use the opened descriptor's stat with the 1 MiB limit, so what is checked is
  // exactly what will be read.
  if (!st || !base::CheckFile(*st, {.maxSize = kManifestLimit}, relative)) return base::Fail(unavailable);
  // The read itself is capped at kManifestLimit again, independently of the size fstat reported.
  auto bytes = base::ReadLimited(fd.Get(), kManifestLimit, relative);
  if (!bytes) return base::Fail(unavailable);
  return bytes;
}

// Checks the provider manifest named by the pack manifest against it. The decoded provider is
// stored into out only when every check passes.
base::Status checkProvider(int rootFd, const Manifest& m, Resolved& out) {
  // m.provider is dereferenced without a check; inspectSource calls this only when
  // DeclaresProvider() is true.
  auto bytes = readPackFile(rootFd, m.provider->manifest.path);
  if (!bytes) return base::Fail(invalid("invalid_provider_manifest", "capability-pack provider manifest is unavailable"));
  auto provider = DecodeProvider(*bytes);
  if (!provider) return base::Fail(invalid("invalid_provider_manifest", provider.error().Message()));
  // Scopes are compared as sorted lists: order does not matter, but duplicates do.
  if (sortedCopy(provider->requiredScopes) != sortedCopy(m.requiredScopes)) {
    return base::Fail(invalid("provider_scope_mismatch", "provider scopes do not match capability-pack scopes"));
  }
  // Each tool needs a capability with the same id and version in domain "media". A matching id and
  // version in another domain does not count.
  for (const auto& tool : provider->tools) {
    bool found = std::any_of(m.capabilities.begin(), m.capabilities.end(), [&](const Capability& c) {
      return c.id == tool.id && c.version == tool.version && c.domain == "media";
    });
    if (!found) {
      return base::Fail(invalid("provider_capability_mismatch", "provider tool is not declared by capability-pack"));
    }
  }
  // With every tool matched, equal sizes rule out extra capabilities. For example, two tools and
  // three capabilities fail here.
  if (m.capabilities.size() != provider->tools.size()) {
    return base::Fail(invalid("provider_capability_mismatch", "capability-pack declares tools outside its provider"));
  }
  // Only a stdio transport names a command. For every declared platform, an executable dependency
  // named transport.commandDependency must have that os and either no arch or the platform's arch.
  if (provider->transport.kind == kTransportMCPStdio) {
    for (const auto& p : m.platforms) {
      bool registered = std::any_of(m.dependencies.executables.begin(), m.dependencies.executables.end(),
                                    [&](const ExecutableDependency& e) {
                                      return e.name == provider->transport.commandDependency && e.os == p.os &&
                                             (e.arch.empty() || e.arch == p.arch);
                                    });
      if (!registered) {
        return base::Fail(
            invalid("provider_dependency_invalid", "stdio provider command is not registered for every platform"));
      }
    }
  }
  out.provider = std::move(*provider);
  return {};
}

// Checks the adapter manifest named by the pack manifest against it, and stores the decoded
// adapter into out only on success.
base::Status checkAdapter(int rootFd, const Manifest& m, Resolved& out) {
  auto bytes = readPackFile(rootFd, m.adapter.manifest.path);
  if (!bytes) return base::Fail(invalid("invalid_adapter_manifest", "capability-pack adapter manifest is unavailable"));
  auto adapter = DecodeAdapter(*bytes);
  if (!adapter) return base::Fail(invalid("invalid_adapter_manifest", adapter.error().Message()));
  if (sortedCopy(adapter->requiredScopes) != sortedCopy(m.requiredScopes)) {
    return base::Fail(invalid("adapter_scope_mismatch", "adapter scopes do not match capability-pack scopes"));
  }
  // The adapter's id and version must belong to one of the pack's capabilities, in any domain.
  if (std::none_of(m.capabilities.begin(), m.capabilities.end(), [&](const Capability& c) {
        return c.id == adapter->id && c.version == adapter->version;
      })) {
    return base::Fail(invalid("adapter_capability_mismatch", "adapter identity is not declared by capability-pack"));
  }
  // All six os/arch pairs are checked both ways: a pair must be served by an entrypoint exactly
  // when the pack supports it. An entrypoint with no arch serves both archs. For example, a linux
  // entrypoint limited to amd64, in a pack supporting all of linux, leaves linux/arm64 supported
  // but unserved, and fails.
  for (std::string_view os : {"linux", "darwin", "windows"}) {
    for (std::string_view arch : {"amd64", "arm64"}) {
      const bool served = std::any_of(adapter->entrypoints.begin(), adapter->entrypoints.end(), [&](const Entrypoint& e) {
        return e.os == os && (e.arch.empty() || e.arch == arch);
      });
      if (served != m.Supports(os, arch)) {
        return base::Fail(
            invalid("adapter_platform_mismatch", "adapter entrypoints do not match capability-pack platforms"));
      }
    }
  }
  for (const auto& e : adapter->entrypoints) {
    // An absolute executable lies outside the pack. It must match a registered executable
    // dependency with the same path and os, and whose arch is empty or equal.
    if (e.executable.path.starts_with("/")) {
      bool registered = std::any_of(m.dependencies.executables.begin(), m.dependencies.executables.end(),
                                    [&](const ExecutableDependency& d) {
                                      return d.path == e.executable.path && d.os == e.os &&
                                             (d.arch.empty() || d.arch == e.arch);
                                    });
      if (!registered) {
        return base::Fail(
            invalid("adapter_dependency_invalid", "adapter executable is not a registered platform dependency"));
      }
    } else if (!ValidRelativePath(e.executable.path) || !executableFileReferenceExists(m, e.executable)) {
      // A relative executable must be a valid relative path and match, by path and digest, a
      // declared file flagged executable.
      return base::Fail(
          invalid("adapter_entrypoint_invalid", "adapter entrypoint is not bound to capability-pack content"));
    }
    // The program, when present, only needs a declared file with the same path and digest; the
    // executable flag is not required.
    if (e.program && !fileReferenceExists(m, *e.program)) {
      return base::Fail(invalid("adapter_program_invalid", "adapter program is not bound to capability-pack content"));
    }
  }
  out.adapter = std::move(*adapter);
  return {};
}

// Drift errors are blocked, unlike the invalid errors of inspection. They mark stored content that
// no longer matches its record.
base::Error drifted(std::string_view message) { return blocked("pack_drifted", message); }

}  // namespace

// The checks run in a fixed order: source directory, manifest read and decode, expected digest,
// content walk, then provider or adapter. Because the digest is compared before the walk, a wrong
// digest is refused before any declared file is opened.
base::Expected<Resolved> Manager::inspectSource(const std::string& directory, std::string_view expected) const {
  base::Error notDirectory = invalid("invalid_pack_source", "capability-pack source must be a regular directory");
  // An embedded NUL would cut the path short in the C calls, so such a path is refused up front.
  if (base::HasNul(directory)) return base::Fail(notDirectory);
  // Opened once, without following a final link; every later read goes through this descriptor.
  auto dirFd = base::OpenDirectory(directory);
  if (!dirFd) return base::Fail(notDirectory);
  auto bytes = readPackFile(dirFd->Get(), std::string(kManifestFileName));
  if (!bytes) return base::Fail(invalid("invalid_pack_manifest", "capability-pack manifest is unavailable"));
  auto manifest = DecodeManifest(*bytes);
  // A decode error keeps its own message under the code invalid_pack_manifest.
  if (!manifest) return base::Fail(invalid("invalid_pack_manifest", manifest.error().Message()));
  // An exact string comparison of the manifest's digest with the requested one.
  if (manifest->digest != expected) {
    return base::Fail(invalid("pack_digest_mismatch", "capability-pack digest does not match the request"));
  }
  if (!contentMatches(dirFd->Get(), *manifest)) return base::Fail(contentInvalid());
  Resolved out;
  // Root keeps the path as given; every read above went through dirFd.
  out.Root = directory;
  // Exactly one of provider and adapter is checked, and only that one is filled into out.
  if (manifest->DeclaresProvider()) {
    TX_TRY_STATUS(checkProvider(dirFd->Get(), *manifest, out));
  } else {
    TX_TRY_STATUS(checkAdapter(dirFd->Get(), *manifest, out));
  }
  out.manifest = std::move(*manifest);
  return out;
}

base::Expected<std::string> Manager::storedPackRoot(const Record& record) const {
  // The stored directory must be the one derived from the record's id, version and digest, so a
  // record cannot point at another pack's content.
  if (packRelativeDir(record.id, record.version, record.digest) != record.relativeDir) {
    return base::Fail(drifted("installed capability-pack location has drifted"));
  }
  const std::string location = base::Join({root_, record.relativeDir});
  char buf[PATH_MAX];
  // realpath must give back the joined path unchanged, so any link, "." or ".." component, or a
  // missing directory fails here. This also means root_ itself must contain no links for any
  // record to resolve.
  if (::realpath(location.c_str(), buf) == nullptr || location != buf) {
    return base::Fail(drifted("installed capability-pack location is unsafe"));
  }
  return location;
}

// Re-inspects the stored copy in full on every call, against the record's digest. Any inspection
// failure is reported only as drift, and its specific code is dropped.
base::Expected<Resolved> Manager::resolveRecord(const Record& record, bool checkPlatform) const {
  TX_TRY(std::string location, storedPackRoot(record));
  auto inspected = inspectSource(location, record.digest);
  if (!inspected) return base::Fail(drifted("installed capability-pack content has drifted"));
  const Manifest& m = inspected->manifest;
  // inspectSource already compared the digest; the id and version are compared only here.
  if (m.id != record.id || m.version != record.version || m.digest != record.digest) {
    return base::Fail(drifted("installed capability-pack identity has drifted"));
  }
  // The platform is checked only when asked. Catalog passes false and reports the environment per
  // item itself.
  if (checkPlatform) TX_TRY_STATUS(checkEnvironment(m));
  inspected->record = record;
  return inspected;
}

}  // namespace tarvinex::capabilitypack
