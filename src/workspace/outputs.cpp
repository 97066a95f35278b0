// The engine's state on disk: replay markers and output directories, the artifacts a run left,
// the adapter's result file and the audit records.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_digest.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "capabilitypack/schema.h"
#include "provider/artifacts.h"
#include "workspace/engine_internal.h"
#include "workspace/owned_file.h"

namespace tarvinex::workspace {
namespace {

// Upper bound on the bytes read from an adapter's result.json; 4 << 20 is 4 MiB, and a larger file
// fails the read instead of being validated.
constexpr int64_t kMaxCapabilityResultBytes = 4 << 20;

// Drops the first seven characters, the length of "sha256:", without checking them, so
// "sha256:ab12…" becomes "ab12…", the hex text used in marker, output and audit file names.
std::string hexOf(std::string_view digestText) { return std::string(digestText.substr(std::string_view("sha256:").size())); }

// Depth-first walk of an output directory that turns each regular file into an artifact stamped
// with `tool` and `action`, appending to `out` in walk order; the first failure aborts the whole
// walk.
struct walker {
  const localaction::Tool& tool;
  std::string_view action;
  std::vector<localaction::Artifact> out;

  // Opens the entry relative to its parent's descriptor and makes every check on the opened
  // descriptor, so the file hashed is the one whose type and size were checked.
  base::Status file(int dirFd, const std::string& name, const std::string& rel, const std::string& abs) {
    base::UniqueFd fd(::openat(dirFd, name.c_str(), base::kReadOpenFlags));
    if (!fd.Valid()) return base::Fail(base::PathError("open", abs, errno));
    TX_TRY(struct stat st, base::Fstat(fd.Get(), abs));
    if (!S_ISREG(st.st_mode)) return base::Fail("workspace output contains a non-regular file");
    TX_TRY(base::StreamDigest d, base::DigestStream(fd.Get(), st.st_size, abs));
    // The sandboxed processes may outlive a kill by a moment and still be writing.
    if (d.count != st.st_size) return base::Fail("workspace output changed while it was read");
    localaction::Artifact a;
    // The id is the digest of the relative path, so the same relative path gives the same id
    // whatever its contents.
    a.artifactId = base::DigestBytes(rel);
    a.kind = "workspace-output";
    a.sha256 = "sha256:" + base::HexEncode(d.sha256);
    a.size = st.st_size;
    a.mime = provider::internal::MimeOfName(base::Base(rel));
    a.producer = {tool.name, tool.version, std::string(action)};
    a.metadata = {{"relativePath", rel}};
    // Absolute path for local readers only; WriteAudit clears it before the record is written.
    a.LocalPath = abs;
    out.push_back(std::move(a));
    return {};
  }

  // Names are sorted, so for entries "b" and "a/x" the artifacts come out as "a/x" then "b", the
  // same order on every run.
  base::Status dir(int dirFd, const std::string& rel, const std::string& abs) {
    TX_TRY(std::vector<std::string> names, base::DirectoryNames(dirFd, abs));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // At the top level `rel` is empty, so a child is named "x", not "/x".
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      const std::string childAbs = abs + "/" + name;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW makes a link report itself, so a single link anywhere in the tree
      // refuses the whole collection.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::Fail(base::PathError("lstat", childAbs, errno));
      }
      if (S_ISLNK(st.st_mode)) return base::Fail("workspace output contains a symlink");
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW and O_DIRECTORY refuse the open if the entry was swapped for a link or a
        // non-directory after the fstatat above.
        base::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Valid()) return base::Fail(base::PathError("open", childAbs, errno));
        TX_TRY_STATUS(dir(sub.Get(), childRel, childAbs));
        continue;
      }
      if (!S_ISREG(st.st_mode)) return base::Fail("workspace output contains a non-regular file");
      TX_TRY_STATUS(file(dirFd, name, childRel, childAbs));
    }
    return {};
  }
};

}  // namespace

// Spends an invocation id: the replay marker is created exclusively before the output directory,
// so a second call with the same id fails with kAlreadyReserved, and an id whose directory cannot
// be made stays spent.
base::Expected<Reservation> ReserveInvocation(const std::string& stateDir, const std::string& invocationId,
                                              base::Time now) {
  // Only an absolute, non-blank state directory is accepted, so the joined paths below never
  // depend on the working directory.
  if (base::IsBlank(stateDir) || !stateDir.starts_with('/')) {
    return base::Fail("workspace state directory is required and must be absolute");
  }
  const std::string replay = base::Join({stateDir, "replay"});
  const std::string outputs = base::Join({stateDir, "outputs"});
  TX_TRY_STATUS(EnsureStateDirectory(stateDir));
  TX_TRY_STATUS(EnsureStateDirectory(replay));
  TX_TRY_STATUS(EnsureStateDirectory(outputs));
  // The digest of the id gives a fixed-length hex name whatever characters the id holds.
  const std::string hex = hexOf(base::DigestBytes(invocationId));
  // The marker's content is the reservation time; its mode is forced to exactly 0600.
  if (auto st = base::CreateExclusive(base::Join({replay, hex + ".used"}), base::FormatRFC3339Nano(now),
                                      base::WriteOptions{.mode = 0600, .exactMode = true});
      !st) {
    if (base::IsExist(st.error())) return base::Fail(base::Error(st.error()).WithCode(kAlreadyReserved));
    return base::Fail(st.error());
  }
  const std::string out = base::Join({outputs, hex});
  // An existing output directory also counts as a prior reservation, so leftovers from an earlier
  // run are never reused.
  if (::mkdir(out.c_str(), 0700) != 0) {
    base::Error err = base::PathError("mkdir", out, errno);
    if (errno == EEXIST) return base::Fail(err.WithCode(kAlreadyReserved));
    return base::Fail(err);
  }
  // The caller receives the link-free path, which is the same form that ResolveLinks gives its
  // children elsewhere.
  TX_TRY(std::string resolved, ResolveLinks(out));
  return Reservation{std::move(resolved)};
}

base::Expected<std::vector<localaction::Artifact>> CollectArtifacts(const std::string& outputDir,
                                                                    const localaction::Tool& tool,
                                                                    std::string_view producerAction) {
  // The root is opened once, and the walker then reaches every entry through directory
  // descriptors.
  TX_TRY(base::UniqueFd root, base::OpenDirectory(outputDir));
  walker w{tool, producerAction, {}};
  TX_TRY_STATUS(w.dir(root.Get(), "", outputDir));
  return std::move(w.out);
}

// A missing result.json, one over 4 MiB, or one that does not match `schema` all fail here.
base::Status ValidateCapabilityResult(const std::string& outputDir, std::string_view schema) {
  TX_TRY(std::string bytes, base::ReadFileLimited(base::Join({outputDir, "result.json"}), kMaxCapabilityResultBytes));
  return capabilitypack::ValidateValue(schema, bytes);
}

// Writes a redacted copy of the result as a 0600 JSON record named by the invocation digest's hex,
// replacing any earlier record under that name.
base::Status WriteAudit(const std::string& stateDir, const std::string& invocationDigest,
                        const localaction::Result& result) {
  const std::string dir = base::Join({stateDir, "audit"});
  TX_TRY_STATUS(EnsureStateDirectory(dir));
  localaction::ResultView view = result.View();
  // Provider results have no process section, so the stdout and stderr clearing is skipped for
  // them.
  if (view.process) {
    view.process->stdoutText.clear();
    view.process->stderrText.clear();
  }
  // Local paths are cleared so the record names artifacts by id and digest only.
  for (auto& a : view.artifacts) a.LocalPath.clear();
  TX_TRY(std::string bytes, json::Marshal(view, json::WriteOptions{.escapeHTML = true, .indent = false}));
  const std::string name = hexOf(invocationDigest) + ".json";
  // Temporary files start with the record's own name, so an unfinished write is recognisably tied
  // to its target.
  const std::string prefix = name + "-";
  return base::ReplaceFile(base::Join({dir, name}), bytes,
                           base::WriteOptions{.mode = 0600, .exactMode = true, .tempPrefix = prefix});
}

}  // namespace tarvinex::workspace
