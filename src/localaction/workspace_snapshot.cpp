// The "workspace.snapshot" action: the exact content of a source workspace as git lists it
// (tracked and untracked, not ignored), digested file by file into a workspace manifest.

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/path.h"
#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "localaction/file_access.h"
#include "localaction/registry.h"

extern char** environ;

namespace tarvinex::localaction {
namespace {

constexpr size_t kMaxPaths = 100000;
constexpr int64_t kMaxSnapshotBytes = int64_t{1} << 30;
constexpr auto kListingTimeout = std::chrono::seconds(30);
// Room for the path limit at an average path length far above any real repository's.
constexpr size_t kListingOutputLimit = size_t{64} << 20;

// What `git rev-parse --local-env-vars` names: inherited, they would make git list another
// repository, index or object store than the workspace's own.
constexpr std::array<std::string_view, 16> kLocalGitVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG",       "GIT_CONFIG_PARAMETERS",     "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",             "GIT_DIR",          "GIT_WORK_TREE",             "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",                   "GIT_INDEX_FILE",   "GIT_NO_REPLACE_OBJECTS",    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",                       "GIT_SHALLOW_FILE", "GIT_INTERNAL_SUPER_PREFIX", "GIT_COMMON_DIR",
};

struct workspaceManifest {
  std::string apiVersion;
  std::string workspaceDigest;
  std::string buildDigest;
  std::vector<ManifestEntry> files;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &workspaceManifest::apiVersion),
                           json::Field("workspaceDigest", &workspaceManifest::workspaceDigest),
                           json::OptField("buildDigest", &workspaceManifest::buildDigest),
                           json::Field("files", &workspaceManifest::files));
  }
};

std::vector<std::string> gitEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    if (std::find(kLocalGitVariables.begin(), kLocalGitVariables.end(), key) != kLocalGitVariables.end()) continue;
    env.emplace_back(kv);
  }
  return env;
}

// The NUL-separated listing as a sorted list of distinct, non-empty paths (views into `output`).
std::vector<std::string_view> splitNULPaths(std::string_view output) {
  std::vector<std::string_view> paths;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) paths.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// The rows below the build paths, each once, sorted by path. A malformed or repeated build path
// fails with kind "invalid".
base::Expected<std::vector<ManifestEntry>> selectBuildEntries(const std::vector<ManifestEntry>& rows,
                                                              const std::vector<std::string>& buildPaths) {
  std::set<std::string> given;
  std::set<size_t> selected;
  for (const auto& bp : buildPaths) {
    if (!ValidRelativePath(bp) || !given.insert(bp).second) {
      return base::Fail(base::Errorf("invalid or duplicate build path {}", base::Quote(bp)).WithKind("invalid"));
    }
    bool any = false;
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string& p = rows[i].path;
      if (p == bp || (p.size() > bp.size() && p.starts_with(bp) && p[bp.size()] == '/')) {
        selected.insert(i);
        any = true;
      }
    }
    if (!any) return base::Fail(base::Errorf("build path {} is absent from the workspace snapshot", base::Quote(bp)));
  }
  // Rows are sorted by path, so their indices keep that order.
  std::vector<ManifestEntry> out;
  for (size_t i : selected) out.push_back(rows[i]);
  return out;
}

// json::Marshal of `m` with the rows whose ManifestJSON is `filesJSON` as its files. The list is
// the document's last member, so the document is `m` marshalled without rows, the list's text put
// in place of its empty list.
base::Expected<std::string> manifestDocument(const workspaceManifest& m, std::string_view filesJSON) {
  TX_TRY(std::string doc, json::Marshal(m));
  constexpr std::string_view kEmptyTail = "[]}";
  if (!m.files.empty() || filesJSON == "null" || !doc.ends_with(kEmptyTail)) {
    return base::Fail("workspace manifest: unexpected layout");
  }
  doc.resize(doc.size() - kEmptyTail.size());
  doc.reserve(doc.size() + filesJSON.size() + 1);
  doc += filesJSON;
  doc += '}';
  return doc;
}

// A name that is not UTF-8 would be written as U+FFFD and could pass for another file's.
bool safeEntry(std::string_view path) { return ValidRelativePath(path) && base::ValidUTF8(path); }

// Digests ahead, on several threads, the files that the walk in path order will reach: those
// before the first unsafe entry. The walk then decides each file in order as if it read it there.
std::vector<PrefetchedFile> prefetchPaths(const base::Context& ctx, const std::string& workspace,
                                          const std::vector<std::string_view>& paths) {
  std::vector<PrefetchedFile> out(paths.size());
  auto root = WorkspaceRoot::Open(workspace);
  if (!root) return out;  // the one-file road decides every file
  std::vector<FileTask> tasks;
  tasks.reserve(paths.size());
  for (const auto& p : paths) {
    if (!safeEntry(p)) break;
    tasks.push_back(FileTask{.relative = p});
  }
  PrefetchFiles(*root, tasks, {.maxFileBytes = kMaxSnapshotBytes, .maxTotalBytes = kMaxSnapshotBytes, .ctx = &ctx}, out);
  return out;
}

}  // namespace

ActionResult RunWorkspaceSnapshot(const ActionCall& call, const WorkspaceSnapshotInputs& inputs,
                                  const std::string& workspace) {
  const base::Context& ctx = call.ctx;
  const std::string& runId = call.runId;
  const Spec& spec = call.spec;
  const Target& target = call.target;
  const EngineSettings& engine = call.engine;
  // A git found through a relative PATH entry would be a program of the current directory.
  auto git = base::LookPathAbsolute("git");
  if (!git) {
    return BlockedAction(target, "runtime_missing", "git is required for workspace.snapshot@v1");
  }

  // The workspace's own configuration must not start programs (core.fsmonitor), and inherited
  // repository variables must not redirect the listing.
  base::ProcessOptions ps;
  ps.path = *git;
  ps.argv = {*git, "-c", "core.fsmonitor=false", "-C", workspace, "ls-files", "-z", "--cached", "--others",
             "--exclude-standard"};
  ps.env = gitEnvironment();
  ps.maxOutputBytes = kListingOutputLimit;
  ps.timeout = kListingTimeout;
  auto listed = base::RunProcess(ctx, ps);
  if (!listed) return BlockedAction(target, "workspace_enumeration_failed", listed.error().Message());
  if (std::string failure = listed->FailureText(); !failure.empty()) {
    return BlockedAction(target, "workspace_enumeration_failed", failure);
  }
  // A cut listing would leave files out of the snapshot unseen.
  if (listed->truncated) {
    return BlockedAction(target, "workspace_limit_exceeded", "workspace file list exceeds the registered v1 limit");
  }
  const std::vector<std::string_view> paths = splitNULPaths(listed->stdoutData);
  if (paths.empty()) {
    return BlockedAction(target, "workspace_empty", "git reported no tracked or untracked workspace files");
  }
  if (paths.size() > kMaxPaths) {
    return BlockedAction(target, "workspace_limit_exceeded", "workspace file count exceeds the registered v1 limit");
  }

  std::vector<PrefetchedFile> prefetched = prefetchPaths(ctx, workspace, paths);
  std::vector<ManifestEntry> rows;
  rows.reserve(paths.size());
  int64_t total = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string_view path = paths[i];
    if (auto err = ctx.Err()) return BlockedAction(target, "execution_canceled", err->Message());
    if (!safeEntry(path)) {
      return BlockedAction(target, "unsafe_workspace_entry", fmt::format("git returned unsafe path {}", base::Quote(path)));
    }
    PrefetchedFile& pre = prefetched[i];
    SecureFile checked;
    if (pre.state == PrefetchedFile::State::kNone) {
      auto secured = SecureWorkspaceFile(workspace, path);
      if (!secured) return BlockedAction(target, "workspace_file_unavailable", secured.error().Message());
      checked = std::move(*secured);
    } else {
      checked.status = pre.Status();
    }
    const int64_t size = checked.status.st_size;
    if (size > kMaxSnapshotBytes || total + size > kMaxSnapshotBytes) {
      return BlockedAction(target, "workspace_limit_exceeded", "workspace bytes exceed the registered v1 limit");
    }
    total += size;
    if (pre.state == PrefetchedFile::State::kReadFailed) {
      return BlockedAction(target, "workspace_file_unavailable", pre.error->Message());
    }
    FileDigest digest;
    if (pre.state == PrefetchedFile::State::kDone) {
      digest = std::move(pre.digest);
    } else {
      if (checked.path.empty()) checked.path = base::Join({workspace, path});
      auto read = DigestFile(checked.path, &checked.status);
      if (!read) return BlockedAction(target, "workspace_file_unavailable", read.error().Message());
      digest = std::move(*read);
    }
    rows.push_back(ManifestEntry{.path = std::string(path), .sha256 = std::move(digest.sha256), .size = digest.size, .kind = {}});
  }

  // The rows' text is written once: its digest is the workspace digest, and it is the document's
  // list of files.
  auto filesJSON = ManifestJSON(rows);
  if (!filesJSON) return BlockedAction(target, "digest_failed", filesJSON.error().Message());
  const base::Expected<std::string> workspaceDigest = base::DigestBytes(*filesJSON);
  auto build = selectBuildEntries(rows, inputs.buildPaths);
  if (!build) {
    if (build.error().Kind() == "invalid") return InvalidAction(target, "invalid_build_path", build.error().Message());
    return BlockedAction(target, "build_output_missing", build.error().Message());
  }
  std::string buildDigest;
  if (!build->empty()) {
    auto d = DigestManifest(*build);
    if (!d) return BlockedAction(target, "digest_failed", d.error().Message());
    buildDigest = *d;
  }

  workspaceManifest manifest{.apiVersion = "tarvinex.localaction/workspace-manifest/v1",
                             .workspaceDigest = *workspaceDigest,
                             .buildDigest = buildDigest,
                             .files = {}};
  auto bytes = manifestDocument(manifest, *filesJSON);
  if (!bytes) return BlockedAction(target, "manifest_failed", bytes.error().Message());
  auto written = engine.WriteArtifactBytes(runId, "workspace-manifest.json", *bytes);
  if (!written) return BlockedAction(target, "artifact_landing_failed", written.error().Message());

  ActionResult r;
  r.target = target;
  r.target.id = *workspaceDigest;
  r.target.workspaceDigest = *workspaceDigest;
  r.target.buildDigest = buildDigest;
  r.outcome = kOutcomePassed;
  r.artifacts.push_back(Artifact{
      .artifactId = "workspace-manifest",
      .kind = "workspace-manifest",
      .sha256 = base::DigestBytes(*bytes),
      .size = static_cast<int64_t>(bytes->size()),
      .mime = "application/json",
      .producer = ArtifactProducer{.tool = engine.tool.name, .version = engine.tool.version,
                                   .action = spec.action.id + "@" + spec.action.version},
      .storageRef = "local://" + runId + "/workspace-manifest.json",
      .metadata = {},
      .LocalPath = *written,
  });
  r.environment["git"] = base::Base(*git);
  return r;
}

}  // namespace tarvinex::localaction
