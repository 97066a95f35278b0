// The "files.manifest" and "files.collect" actions: digest registered workspace files and, for a
// collect, copy each into the run directory; both give the workspace a content digest.

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/digest.h"
#include "base/text.h"
#include "base/time.h"
#include "localaction/file_access.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {
namespace {

constexpr size_t kMaxFiles = 256;
constexpr int64_t kMaxCollectionBytes = int64_t{1} << 30;

// The public message of each failure code; the underlying error's text is never shown.
std::string safeMessage(std::string_view code) {
  if (code == "execution_canceled") return "execution was canceled";
  if (code == "file_unavailable") return "registered file is unavailable";
  if (code == "file_read_failed") return "registered file could not be read";
  if (code == "artifact_landing_failed") return "artifact could not be materialized";
  if (code == "artifact_changed") return "registered file changed during collection";
  if (code == "collection_limit_exceeded") return "registered collection exceeds the v1 limit";
  return "registered action could not be completed";
}

ActionResult safeActionFailure(const Target& target, const std::string& code) {
  return BlockedAction(target, code, safeMessage(code));
}

// The copy's name in the run directory: the id and the extension of the registered path.
std::string copyName(const FileInput& f) { return f.id + base::Ext(base::Base(f.path)); }

}  // namespace

ActionResult RunFiles(const ActionCall& call, const FilesInputs& inputs, const std::string& workspace, bool collect) {
  const base::Context& ctx = call.ctx;
  const std::string& runId = call.runId;
  const Spec& spec = call.spec;
  const Target& target = call.target;
  const EngineSettings& engine = call.engine;
  if (inputs.files.empty() || inputs.files.size() > kMaxFiles) {
    return InvalidAction(target, "invalid_files", "files must contain 1..256 registered entries");
  }
  std::vector<FileInput> files = inputs.files;
  std::stable_sort(files.begin(), files.end(), [](const FileInput& a, const FileInput& b) { return a.id < b.id; });

  std::string runDir;
  if (collect) {
    if (base::IsBlank(engine.artifactDir)) {
      return BlockedAction(target, "artifact_directory_unavailable", "artifact directory is not configured");
    }
    runDir = base::Join({engine.artifactDir, runId});
    if (!MakeDirs(runDir)) {
      return BlockedAction(target, "artifact_directory_unavailable", "artifact directory is unavailable");
    }
  }
  // Once the run directory exists, no way out but success may leave copies behind.
  auto fail = [&](ActionResult r) {
    if (collect) (void)RemoveTree(runDir);
    return r;
  };

  const std::string producerAction = spec.action.id + "@" + spec.action.version;
  std::set<std::string> ids, paths;
  std::map<std::string, std::string> copies;  // copy name -> file id
  std::vector<ManifestEntry> rows, buildRows;
  std::vector<Artifact> artifacts;
  int64_t total = 0;
  for (const auto& f : files) {
    if (ctx.Done()) return fail(safeActionFailure(target, "execution_canceled"));
    if (!base::ValidRegisteredID(f.id) || !ValidRelativePath(f.path) || f.kind.empty() || f.mime.empty()) {
      return fail(InvalidAction(target, "invalid_file", "each file requires a registered id, relative path, kind and mime"));
    }
    if (!f.digestRole.empty() && f.digestRole != "workspace" && f.digestRole != "build") {
      return fail(InvalidAction(target, "invalid_digest_role", fmt::format("file {} has unsupported digestRole", f.id)));
    }
    if (!f.expectedSha256.empty() && !base::ValidSHA256(f.expectedSha256)) {
      return fail(InvalidAction(target, "invalid_expected_sha256", fmt::format("file {} has invalid expectedSha256", f.id)));
    }
    if (!ids.insert(f.id).second || !paths.insert(f.path).second) {
      return fail(InvalidAction(target, "duplicate_file", "file ids and paths must be unique"));
    }
    const std::string name = copyName(f);
    if (collect) {
      // An id ending in another file's extension can give two files one copy name; neither copy
      // may replace the other.
      auto [it, fresh] = copies.emplace(name, f.id);
      if (!fresh) {
        return fail(InvalidAction(target, "duplicate_copy_name",
                                  fmt::format("files {} and {} would both be collected as {}", it->second, f.id,
                                              base::Quote(name))));
      }
    }
    auto checked = SecureWorkspaceFile(workspace, f.path);
    if (!checked) return fail(safeActionFailure(target, "file_unavailable"));
    const int64_t size = checked->status.st_size;
    if (size > kMaxCollectionBytes || total + size > kMaxCollectionBytes) {
      return fail(safeActionFailure(target, "collection_limit_exceeded"));
    }
    total += size;

    Artifact a{.artifactId = f.id, .kind = f.kind, .mime = f.mime,
               .producer = ArtifactProducer{.tool = engine.tool.name, .version = engine.tool.version,
                                            .action = producerAction}};
    FileDigest digest;
    if (collect) {
      const std::string copyPath = base::Join({runDir, name});
      auto copied = CopyAndDigest(checked->path, copyPath, checked->status);
      if (!copied) return fail(safeActionFailure(target, "artifact_landing_failed"));
      digest = *copied;
      a.storageRef = "local://" + runId + "/" + name;
      a.LocalPath = copyPath;
    } else {
      auto read = DigestFile(checked->path, &checked->status);
      if (!read) return fail(safeActionFailure(target, "file_read_failed"));
      digest = *read;
      a.storageRef = "local-source://" + f.id;
      a.LocalPath = checked->path;
    }
    if (!f.expectedSha256.empty() && f.expectedSha256 != digest.sha256) {
      return fail(safeActionFailure(target, "artifact_changed"));
    }
    a.sha256 = digest.sha256;
    a.size = digest.size;
    const auto& mtime = checked->status.st_mtim;
    a.metadata = {{"sourcePath", f.path},
                  {"modifiedAt", base::FormatRFC3339Nano(base::Time::FromUnix(mtime.tv_sec, mtime.tv_nsec))}};
    ManifestEntry row{.path = f.path, .sha256 = digest.sha256, .size = digest.size, .kind = f.kind};
    rows.push_back(row);
    if (f.digestRole == "build") buildRows.push_back(row);
    artifacts.push_back(std::move(a));
  }

  auto workspaceDigest = DigestManifest(rows);
  if (!workspaceDigest) return fail(safeActionFailure(target, "digest_failed"));
  std::string buildDigest;
  if (!buildRows.empty()) {
    auto d = DigestManifest(buildRows);
    if (!d) return fail(safeActionFailure(target, "digest_failed"));
    buildDigest = *d;
  }
  ActionResult r;
  r.target = target;
  r.target.id = *workspaceDigest;
  r.target.workspaceDigest = *workspaceDigest;
  r.target.buildDigest = buildDigest;
  r.outcome = kOutcomePassed;
  r.artifacts = std::move(artifacts);
  return r;
}

base::Expected<std::string> EngineSettings::WriteArtifactBytes(const std::string& runId, const std::string& name,
                                                               std::string_view bytes) const {
  if (base::IsBlank(artifactDir)) return base::Fail("artifact directory is not configured");
  const std::string dir = base::Join({artifactDir, runId});
  TX_TRY_STATUS(MakeDirs(dir));
  const std::string path = base::Join({dir, name});
  TX_TRY_STATUS(ReplaceFileBytes(path, bytes));
  return path;
}

}  // namespace tarvinex::localaction
