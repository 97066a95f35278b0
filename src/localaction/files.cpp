// The "files.manifest" and "files.collect" actions: digest registered workspace files and, for a
// collect, copy each into the run directory; both give the workspace a content digest.

#include <algorithm>
#include <optional>
#include <set>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "localaction/file_access.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {
namespace {

// Upper bound on registered entries. It is checked before sorting, and the invalid_files message
// states the same 1..256 range, so the two must change together.
constexpr size_t kMaxFiles = 256;
// A one-GiB cap that applies both to any single file's size and to the running sum of all sizes,
// for manifest and collect alike; the prefetch batch gets the same value for both of its limits.
constexpr int64_t kMaxCollectionBytes = int64_t{1} << 30;

// The public message of each failure code; the underlying error's text is never shown.
std::string safeMessage(std::string_view code) {
  if (code == "execution_canceled") return "execution was canceled";
  if (code == "file_unavailable") return "registered file is unavailable";
  if (code == "file_read_failed") return "registered file could not be read";
  if (code == "artifact_landing_failed") return "artifact could not be materialized";
  if (code == "artifact_changed") return "registered file changed during collection";
  if (code == "collection_limit_exceeded") return "registered collection exceeds the v1 limit";
  // Any code without its own entry, digest_failed among them, gets this generic text.
  return "registered action could not be completed";
}

// Each blocked outcome built here carries a fixed message chosen from the code alone, so paths and
// system error text never reach the result.
ActionResult safeActionFailure(const Target& target, const std::string& code) {
  return BlockedAction(target, code, safeMessage(code));
}

// The copy's name in the run directory: the id and the extension of the registered path.
std::string copyName(const FileInput& f) { return f.id + base::Ext(base::Base(f.path)); }

// All four parts must pass. A path such as ../outside/secret.txt fails ValidRelativePath and is
// refused as invalid_file before any file is opened.
bool validFile(const FileInput& f) {
  return base::ValidRegisteredID(f.id) && ValidRelativePath(f.path) && !f.kind.empty() && !f.mime.empty();
}
// An empty role leaves the file in the workspace manifest only; just "build" adds it to the build
// manifest, and the match is case-sensitive, so "Build" is refused.
bool validDigestRole(const FileInput& f) {
  return f.digestRole.empty() || f.digestRole == "workspace" || f.digestRole == "build";
}
// Empty means no expectation; a non-empty value must be a valid SHA-256 string before it is
// compared with the computed digest.
bool validExpected(const FileInput& f) { return f.expectedSha256.empty() || base::ValidSHA256(f.expectedSha256); }

// Reads ahead, on several threads, the files that the walk in id order will reach: those before
// the first entry that the walk refuses without reading anything (a malformed or repeated entry,
// or a copy name taken). The walk then decides each file in order as if it read it there.
std::vector<PrefetchedFile> prefetchFiles(const base::Context& ctx, const std::string& workspace,
                                          const std::vector<FileInput>& files, bool collect, const RunStaging* staging) {
  // One slot per sorted input, each starting as kNone. Slots past the stopping point, or all of
  // them when the root cannot be opened, tell the walk to secure and read that file itself.
  std::vector<PrefetchedFile> out(files.size());
  auto root = WorkspaceRoot::Open(workspace);
  if (!root) return out;  // the one-file road decides every file
  std::set<std::string_view> ids, paths;
  std::set<std::string> names;  // the tasks' copy names point into these
  std::vector<FileTask> tasks;
  for (const auto& f : files) {
    std::string name = copyName(f);
    // These are the walk's own checks in the walk's order, so the break falls at the first entry
    // the walk rejects before reading. Example: for ids blob, main and a third file z without
    // mime, only blob and main become tasks.
    if (!validFile(f) || !validDigestRole(f) || !validExpected(f) || !ids.insert(f.id).second ||
        !paths.insert(f.path).second || (collect && names.contains(name))) {
      break;
    }
    tasks.push_back(FileTask{.relative = f.path});
    // A name is taken only after every check passes, and a set node's string does not move, so the
    // task can keep referring to it after later insertions.
    if (collect) tasks.back().copyName = *names.insert(std::move(name)).first;
  }
  BatchOptions opts{.maxFileBytes = kMaxCollectionBytes, .maxTotalBytes = kMaxCollectionBytes, .ctx = &ctx};
  // With a staging directory the batch copies each file into it while digesting; without one, for
  // a manifest, it only digests.
  if (staging != nullptr) {
    opts.copyDirFd = staging->Fd();
    opts.copyDirPath = staging->Path();
  }
  PrefetchFiles(*root, tasks, opts, out);
  return out;
}

}  // namespace

ActionResult RunFiles(const ActionCall& call, const FilesInputs& inputs, const std::string& workspace, bool collect) {
  const base::Context& ctx = call.ctx;
  const std::string& runId = call.runId;
  const Spec& spec = call.spec;
  const Target& target = call.target;
  const EngineSettings& engine = call.engine;
  // This is checked on the unsorted input, so an empty list and a list of 257 entries both give
  // invalid_files.
  if (inputs.files.empty() || inputs.files.size() > kMaxFiles) {
    return InvalidAction(target, "invalid_files", "files must contain 1..256 registered entries");
  }
  std::vector<FileInput> files = inputs.files;
  // Sorting by id makes the artifact order, the manifest row order and so the workspace digest
  // independent of registration order. Equal ids stay adjacent, so the uniqueness check below
  // catches them.
  std::stable_sort(files.begin(), files.end(), [](const FileInput& a, const FileInput& b) { return a.id < b.id; });

  std::optional<RunStaging> staging;
  std::string runDir;
  if (collect) {
    if (base::IsBlank(engine.artifactDir)) {
      return BlockedAction(target, "artifact_directory_unavailable", "artifact directory is not configured");
    }
    // Begin fails, and the action is blocked, when the artifact directory is a regular file or the
    // run directory already exists; nothing is then written.
    auto begun = RunStaging::Begin(engine.artifactDir, runId);
    if (!begun) {
      return BlockedAction(target, "artifact_directory_unavailable", "artifact directory is unavailable");
    }
    staging.emplace(std::move(*begun));
    // Copies are written under staging->Path() during the walk, while runDir names where they will
    // be after Commit, for LocalPath.
    runDir = staging->FinalPath();
  }
  // Until the staging directory is renamed to the run id, no way out leaves copies behind.
  auto fail = [&](ActionResult r) {
    if (staging) staging->Abandon();
    return r;
  };

  // prefetched[i] lines up with files[i] because both follow the sorted order.
  std::vector<PrefetchedFile> prefetched = prefetchFiles(ctx, workspace, files, collect, staging ? &*staging : nullptr);
  // For example "files.collect@v1".
  const std::string producerAction = spec.action.id + "@" + spec.action.version;
  std::set<std::string> ids, paths;
  // The map keeps the first id that claimed each name so that both ids can be named in the
  // duplicate_copy_name message.
  std::map<std::string, std::string> copies;  // copy name -> file id
  std::vector<ManifestEntry> rows, buildRows;
  std::vector<Artifact> artifacts;
  int64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileInput& f = files[i];
    // Cancellation is checked before each file, so a context cancelled before the first file
    // blocks with execution_canceled and leaves no copies.
    if (ctx.Done()) return fail(safeActionFailure(target, "execution_canceled"));
    if (!validFile(f)) {
      return fail(InvalidAction(target, "invalid_file", "each file requires a registered id, relative path, kind and mime"));
    }
    if (!validDigestRole(f)) {
      return fail(InvalidAction(target, "invalid_digest_role", fmt::format("file {} has unsupported digestRole", f.id)));
    }
    if (!validExpected(f)) {
      return fail(InvalidAction(target, "invalid_expected_sha256", fmt::format("file {} has invalid expectedSha256", f.id)));
    }
    // The id is checked first; because of short-circuiting, an entry with a repeated id never adds
    // its path.
    if (!ids.insert(f.id).second || !paths.insert(f.path).second) {
      return fail(InvalidAction(target, "duplicate_file", "file ids and paths must be unique"));
    }
    const std::string name = copyName(f);
    if (collect) {
      // An id ending in another file's extension can give two files one copy name; neither copy
      // may replace the other.
      auto [it, fresh] = copies.emplace(name, f.id);
      // Example: id "a" for src/main.c gives "a.c", and id "a.c" for data/blob, which has no
      // extension, also gives "a.c". Sorted, "a" claims the name first, and the message reads
      // files a and a.c would both be collected as "a.c".
      if (!fresh) {
        return fail(InvalidAction(target, "duplicate_copy_name",
                                  fmt::format("files {} and {} would both be collected as {}", it->second, f.id,
                                              base::Quote(name))));
      }
    }
    const PrefetchedFile& pre = prefetched[i];
    SecureFile checked;
    // Not prefetched, so the file is secured here. A symbolic link, directory, FIFO, missing file
    // or path leaving through a linked directory all end as file_unavailable.
    if (pre.state == PrefetchedFile::State::kNone) {
      auto secured = SecureWorkspaceFile(workspace, f.path);
      if (!secured) return fail(safeActionFailure(target, "file_unavailable"));
      checked = std::move(*secured);
    } else {
      // A prefetched file reuses the status the batch recorded, so the size and mtime used below
      // belong to the read that produced the digest.
      checked = SecureFile{.path = base::Join({workspace, f.path}), .status = pre.Status()};
    }
    const int64_t size = checked.status.st_size;
    // Sizes come from the status, so a sparse file is refused without being read. Example: main.c
    // followed by a file of exactly one GiB passes the first test but fails the second.
    if (size > kMaxCollectionBytes || total + size > kMaxCollectionBytes) {
      return fail(safeActionFailure(target, "collection_limit_exceeded"));
    }
    total += size;

    Artifact a{.artifactId = f.id, .kind = f.kind, .mime = f.mime,
               .producer = ArtifactProducer{.tool = engine.tool.name, .version = engine.tool.version,
                                            .action = producerAction}};
    // The same read failure is named for the action: landing failed for a collect, read failed for
    // a manifest.
    const std::string failure = collect ? "artifact_landing_failed" : "file_read_failed";
    FileDigest digest;
    if (pre.state == PrefetchedFile::State::kDone) {
      digest = pre.digest;
    } else if (pre.state == PrefetchedFile::State::kReadFailed) {
      // A prefetch that failed because the context was cancelled reports execution_canceled rather
      // than a read failure.
      return fail(safeActionFailure(target, ctx.Done() ? "execution_canceled" : failure));
    } else {
      // A collect copies to the staging name and digests in one pass; a manifest only digests the
      // source.
      auto read = collect ? CopyAndDigest(checked.path, base::Join({staging->Path(), name}), checked.status, &ctx)
                          : DigestFile(checked.path, &checked.status);
      if (!read) return fail(safeActionFailure(target, ctx.Done() ? "execution_canceled" : failure));
      digest = *read;
    }
    if (collect) {
      // Both fields name the final run directory, which exists only once Commit below succeeds.
      a.storageRef = "local://" + runId + "/" + name;
      a.LocalPath = base::Join({runDir, name});
    } else {
      a.storageRef = "local-source://" + f.id;
      a.LocalPath = checked.path;
    }
    // The comparison comes after the read, so a collect has already copied the file; fail then
    // abandons the staging directory along with that copy.
    if (!f.expectedSha256.empty() && f.expectedSha256 != digest.sha256) {
      return fail(safeActionFailure(target, "artifact_changed"));
    }
    a.sha256 = digest.sha256;
    a.size = digest.size;
    // modifiedAt is formatted at nanosecond precision from the recorded status.
    const auto& mtime = checked.status.st_mtim;
    a.metadata = {{"sourcePath", f.path},
                  {"modifiedAt", base::FormatRFC3339Nano(base::Time::FromUnix(mtime.tv_sec, mtime.tv_nsec))}};
    ManifestEntry row{.path = f.path, .sha256 = digest.sha256, .size = digest.size, .kind = f.kind};
    rows.push_back(row);
    // Build rows are a subset of rows, kept in the same id order.
    if (f.digestRole == "build") buildRows.push_back(row);
    artifacts.push_back(std::move(a));
  }

  auto workspaceDigest = DigestManifest(rows);
  if (!workspaceDigest) return fail(safeActionFailure(target, "digest_failed"));
  std::string buildDigest;
  // With no build file, buildDigest stays empty and the result carries "".
  if (!buildRows.empty()) {
    auto d = DigestManifest(buildRows);
    if (!d) return fail(safeActionFailure(target, "digest_failed"));
    buildDigest = *d;
  }
  if (staging) {
    // A final cancellation check means a cancel arriving after the last file still leaves no run
    // directory.
    if (ctx.Done()) return fail(safeActionFailure(target, "execution_canceled"));
    if (!staging->Commit()) return fail(safeActionFailure(target, "artifact_landing_failed"));
  }
  ActionResult r;
  r.target = target;
  // Only on success does the target id become the workspace digest; refusals return the caller's
  // target.
  r.target.id = *workspaceDigest;
  r.target.workspaceDigest = *workspaceDigest;
  r.target.buildDigest = buildDigest;
  r.outcome = kOutcomePassed;
  r.artifacts = std::move(artifacts);
  return r;
}

base::Expected<std::string> EngineSettings::WriteArtifactBytes(const std::string& runId, const std::string& name,
                                                               std::string_view bytes) const {
  // This writes straight into artifactDir/runId, without staging, and creates that directory if
  // needed.
  if (base::IsBlank(artifactDir)) return base::Fail("artifact directory is not configured");
  // A name with a slash or a dot name would land outside the run directory or on it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || base::HasNul(name)) {
    return base::Fail(base::Errorf("invalid artifact file name {}", base::Quote(name)));
  }
  const std::string dir = base::Join({artifactDir, runId});
  // The run directory is created with mode 0700 when absent.
  TX_TRY_STATUS(base::MakeDirs(dir, 0700));
  const std::string path = base::Join({dir, name});
  // Any earlier file at path is replaced; the written file gets mode 0600, and the returned value
  // is its full path.
  TX_TRY_STATUS(base::ReplaceFile(path, bytes, {.mode = 0600, .tempPrefix = ".localaction-"}));
  return path;
}

}  // namespace tarvinex::localaction
