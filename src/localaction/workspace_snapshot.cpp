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

// The NUL-separated listing as a sorted list of distinct, non-empty paths.
std::vector<std::string> splitNULPaths(std::string_view output) {
  std::set<std::string> paths;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) paths.emplace(output.substr(start, end - start));
    start = end + 1;
  }
  return {paths.begin(), paths.end()};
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

}  // namespace

ActionResult RunWorkspaceSnapshot(const ActionCall& call, const WorkspaceSnapshotInputs& inputs,
                                  const std::string& workspace) {
  const base::Context& ctx = call.ctx;
  const std::string& runId = call.runId;
  const Spec& spec = call.spec;
  const Target& target = call.target;
  const EngineSettings& engine = call.engine;
  // A git found through a relative PATH entry would be a program of the current directory.
  auto git = base::LookPath("git");
  if (!git || !base::IsAbs(*git)) {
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
  const std::vector<std::string> paths = splitNULPaths(listed->stdoutData);
  if (paths.empty()) {
    return BlockedAction(target, "workspace_empty", "git reported no tracked or untracked workspace files");
  }
  if (paths.size() > kMaxPaths) {
    return BlockedAction(target, "workspace_limit_exceeded", "workspace file count exceeds the registered v1 limit");
  }

  std::vector<ManifestEntry> rows;
  rows.reserve(paths.size());
  int64_t total = 0;
  for (const auto& path : paths) {
    if (auto err = ctx.Err()) return BlockedAction(target, "execution_canceled", err->Message());
    // A name that is not UTF-8 would be written as U+FFFD and could pass for another file's.
    if (!ValidRelativePath(path) || !base::ValidUTF8(path)) {
      return BlockedAction(target, "unsafe_workspace_entry", fmt::format("git returned unsafe path {}", base::Quote(path)));
    }
    auto checked = SecureWorkspaceFile(workspace, path);
    if (!checked) return BlockedAction(target, "workspace_file_unavailable", checked.error().Message());
    const int64_t size = checked->status.st_size;
    if (size > kMaxSnapshotBytes || total + size > kMaxSnapshotBytes) {
      return BlockedAction(target, "workspace_limit_exceeded", "workspace bytes exceed the registered v1 limit");
    }
    total += size;
    auto digest = DigestFile(checked->path, &checked->status);
    if (!digest) return BlockedAction(target, "workspace_file_unavailable", digest.error().Message());
    rows.push_back(ManifestEntry{.path = path, .sha256 = digest->sha256, .size = digest->size, .kind = {}});
  }

  auto workspaceDigest = DigestManifest(rows);
  if (!workspaceDigest) return BlockedAction(target, "digest_failed", workspaceDigest.error().Message());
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
                             .files = std::move(rows)};
  auto bytes = json::Marshal(manifest);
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
