/*
 * These tests run the files actions end to end through an Engine's ExecuteJSON, using JSON specs
 * built by FilesSpec against a temporary git repository with three fixture files and an artifact
 * directory beside it. They check digests against an external sha256sum, the single diagnostic and
 * empty artifact directory after each refusal, workspace and artifact-directory errors,
 * cancellation, and staging cleanup. LargeCollect adds four random multi-MiB files and checks that
 * only whole run directories remain after SIGKILL at random moments and after cancellation
 * mid-copy.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_internal.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "base/random.h"
#include "base/time.h"
#include "json/writer.h"
#include "localaction/engine.h"
#include "localaction/file_access.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

using testsupport::Git;
using testsupport::Listing;
using testsupport::Sha256sum;

namespace fs = std::filesystem;

// The engine's runIdSource always returns this id, so every collect in a fixture targets
// artifacts/local-files-test, and a second collect under it would find the run directory taken.
constexpr const char* kRunId = "local-files-test";
// Sizes at and just above the collection cap.
constexpr int64_t kGiB = int64_t{1} << 30;

// The defaults give each file a kind and mime, so validation passes unless a case clears one; an
// empty expectedSha256 or digestRole is left out of the JSON.
struct File {
  std::string id, path, kind = "source", mime = "text/plain", expectedSha256 = {}, digestRole = {};
};

// The value is written as a JSON string, so paths with spaces or characters such as < and & reach
// the spec intact.
std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, true);
  return out;
}

// The spec has the workspace as its target and the files under inputs.files; optional fields
// appear only when set.
std::string FilesSpec(const std::string& action, const std::string& workspace, const std::vector<File>& files) {
  std::string list;
  for (const auto& f : files) {
    if (!list.empty()) list += ",";
    list += "{\"id\":" + Quoted(f.id) + ",\"path\":" + Quoted(f.path) + ",\"kind\":" + Quoted(f.kind) +
            ",\"mime\":" + Quoted(f.mime);
    if (!f.expectedSha256.empty()) list += ",\"expectedSha256\":" + Quoted(f.expectedSha256);
    if (!f.digestRole.empty()) list += ",\"digestRole\":" + Quoted(f.digestRole);
    list += "}";
  }
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"files","version":"1.0.0"},)"
         R"("action":{"id":")" + action + R"(","version":"v1"},"target":{"workspace":)" + Quoted(workspace) +
         R"(},"inputs":{"files":[)" + list + "]}}";
}

class FilesAction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/files_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Canonicalizing the root lets expected paths compare equal to the LocalPath the action
    // reports, even if the temp directory sits behind a symbolic link.
    root_ = fs::canonical(tmpl).string();
    repo_ = root_ + "/repo";
    artifacts_ = root_ + "/artifacts";
    fs::create_directories(repo_);
    fs::create_directories(artifacts_);
    Git(repo_, {"init", "-q"});
    Write("src/main.c", "int main(void) { return 0; }\n");
    // A path with a space and markdown with < and & check quoting in both paths and contents.
    Write("docs/read me.md", "# <notes> & more\n");
    // A binary file with no extension, so its copy name is the bare id.
    Write("data/blob", std::string(70000, '\x7f'));
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-qm", "fixture"});
    auto e = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = artifacts_,
                        .runIdSource = [] { return std::string(kRunId); }});
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::make_unique<Engine>(*e);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(repo_ + "/" + rel).parent_path());
    std::ofstream(repo_ + "/" + rel, std::ios::binary) << content;
  }
  ResultView Run(const std::string& spec, const base::Context& ctx = base::Context::Background()) {
    Result r = engine_->ExecuteJSON(ctx, spec);
    // Every result, refusals included, must marshal.
    EXPECT_TRUE(r.MarshalJSON()) << "the result must be a valid document";
    return r.View();
  }

  std::string root_, repo_, artifacts_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(FilesAction, ManifestAndCollectDigestWhatSha256sumSees) {
  // The external sha256sum gives a digest independent of the action's own code.
  const std::string blobDigest = Sha256sum(repo_ + "/data/blob");
  // Given out of id order; the artifacts come sorted by id.
  const std::vector<File> files = {
      {.id = "main", .path = "src/main.c", .kind = "source", .mime = "text/x-c"},
      {.id = "blob.v1", .path = "data/blob", .kind = "output", .mime = "application/octet-stream",
       .expectedSha256 = blobDigest, .digestRole = "build"},
      {.id = "a.b", .path = "docs/read me.md", .kind = "doc", .mime = "text/markdown", .digestRole = "workspace"},
  };
  struct Want {
    std::string id, path, copyName;
  };
  // Copy names follow id plus extension: "a.b" with ".md" gives "a.b.md", "blob.v1" with none
  // stays "blob.v1", and "main" with ".c" gives "main.c". The list is in id order.
  const std::vector<Want> want = {
      {"a.b", "docs/read me.md", "a.b.md"}, {"blob.v1", "data/blob", "blob.v1"}, {"main", "src/main.c", "main.c"}};

  // Expected rows are built in id order, and only blob.v1 has the build role, so buildRows has one
  // row.
  std::vector<ManifestEntry> rows, buildRows;
  for (const auto& w : want) {
    const std::string path = repo_ + "/" + w.path;
    const auto& f = *std::find_if(files.begin(), files.end(), [&](const File& x) { return x.id == w.id; });
    rows.push_back({w.path, Sha256sum(path), static_cast<int64_t>(fs::file_size(path)), f.kind});
    if (f.digestRole == "build") buildRows.push_back(rows.back());
  }
  const std::string workspaceDigest = *DigestManifest(rows);
  const std::string buildDigest = *DigestManifest(buildRows);

  // The manifest runs first, so the collect is the one run that writes the run directory.
  for (bool collect : {false, true}) {
    SCOPED_TRACE(collect ? "collect" : "manifest");
    const std::string action = collect ? "files.collect" : "files.manifest";
    ResultView v = Run(FilesSpec(action, repo_, files));
    ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
    EXPECT_EQ(v.target.kind, "workspace");
    EXPECT_EQ(v.target.id, workspaceDigest);
    EXPECT_EQ(v.target.workspaceDigest, workspaceDigest);
    EXPECT_EQ(v.target.buildDigest, buildDigest);
    ASSERT_EQ(v.artifacts.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const Artifact& a = v.artifacts[i];
      const std::string source = repo_ + "/" + want[i].path;
      EXPECT_EQ(a.artifactId, want[i].id);
      EXPECT_EQ(a.sha256, rows[i].sha256);
      EXPECT_EQ(a.size, rows[i].size);
      EXPECT_EQ(a.kind, rows[i].kind);
      EXPECT_EQ(a.producer.action, action + "@v1");
      EXPECT_EQ(a.producer.tool, "tarvinex");
      struct stat st {};
      ASSERT_EQ(lstat(source.c_str(), &st), 0);
      EXPECT_EQ(a.metadata.at("sourcePath"), want[i].path);
      EXPECT_EQ(a.metadata.at("modifiedAt"),
                base::FormatRFC3339Nano(base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)));
      if (collect) {
        EXPECT_EQ(a.storageRef, std::string("local://") + kRunId + "/" + want[i].copyName);
        EXPECT_EQ(a.LocalPath, artifacts_ + "/" + kRunId + "/" + want[i].copyName);
        // The copy's own digest proves that the bytes landed intact.
        EXPECT_EQ(Sha256sum(a.LocalPath), rows[i].sha256);
      } else {
        EXPECT_EQ(a.storageRef, "local-source://" + want[i].id);
        EXPECT_EQ(a.LocalPath, source);
      }
    }
    EXPECT_TRUE(v.diagnostics.empty());
  }
  // Only the run directory with its three copies remains: no staging directory and no temporary
  // file.
  EXPECT_EQ(Listing(artifacts_), (std::vector<std::string>{kRunId, std::string(kRunId) + "/a.b.md",
                                                           std::string(kRunId) + "/blob.v1",
                                                           std::string(kRunId) + "/main.c"}));

  // Registration order does not change the digest; without a build file there is no build digest.
  ResultView reordered = Run(FilesSpec("files.manifest", repo_, {files[2], files[0], files[1]}));
  EXPECT_EQ(reordered.target.workspaceDigest, workspaceDigest);
  ResultView noBuild = Run(FilesSpec("files.manifest", repo_, {files[0]}));
  EXPECT_EQ(noBuild.outcome, "passed");
  EXPECT_EQ(noBuild.target.buildDigest, "");
}

// Every refusal carries one diagnostic, and a refused collect leaves no run directory and no
// temporary file behind, even after earlier files were copied.
TEST_F(FilesAction, Refusals) {
  fs::create_symlink("main.c", repo_ + "/src/link.c");
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/secret.txt") << "secret";
  // A directory link out of the workspace, beside the file link and the FIFO, gives paths that
  // look relative but must still be refused.
  fs::create_directory_symlink(root_ + "/outside", repo_ + "/out");
  ASSERT_EQ(mkfifo((repo_ + "/pipe").c_str(), 0600), 0);
  // Sparse files: their sizes count, and none is read.
  for (auto [name, size] : {std::pair{"big", kGiB + 1}, std::pair{"half", kGiB}}) {
    std::ofstream(repo_ + "/" + name);
    fs::resize_file(repo_ + "/" + name, static_cast<uintmax_t>(size));
  }
  std::vector<File> many;
  // One entry more than the 256 allowed.
  for (int i = 0; i < 257; ++i) many.push_back({.id = "f" + std::to_string(i), .path = "p" + std::to_string(i)});

  const File main{.id = "main", .path = "src/main.c"};
  const File blob{.id = "blob", .path = "data/blob"};
  struct Case {
    std::string name;
    std::vector<File> files;
    std::string outcome, code, message;
    bool collectOnly = false;
  };
  // Several cases put a valid file first in id order, such as blob before pipe, or main before
  // half, so the refusal comes after an earlier file was digested or copied. Example: main plus
  // the one-GiB half exceeds the cap only in total.
  const std::vector<Case> cases = {
      {"symbolic link", {{.id = "l", .path = "src/link.c"}}, "blocked", "file_unavailable", "registered file is unavailable"},
      {"directory", {{.id = "d", .path = "src"}}, "blocked", "file_unavailable", "registered file is unavailable"},
      {"FIFO", {blob, {.id = "p", .path = "pipe"}}, "blocked", "file_unavailable", "registered file is unavailable"},
      {"outside through a link", {{.id = "o", .path = "out/secret.txt"}}, "blocked", "file_unavailable",
       "registered file is unavailable"},
      {"missing", {blob, {.id = "m", .path = "src/absent.c"}}, "blocked", "file_unavailable",
       "registered file is unavailable"},
      {"escaping path", {{.id = "e", .path = "../outside/secret.txt"}}, "invalid", "invalid_file",
       "each file requires a registered id, relative path, kind and mime"},
      {"257 files", many, "invalid", "invalid_files", "files must contain 1..256 registered entries"},
      {"no files", {}, "invalid", "invalid_files", "files must contain 1..256 registered entries"},
      {"third file without mime", {main, blob, {.id = "z", .path = "y", .mime = ""}},
       "invalid", "invalid_file", "each file requires a registered id, relative path, kind and mime"},
      {"bad id", {{.id = "-x", .path = "src/main.c"}}, "invalid", "invalid_file",
       "each file requires a registered id, relative path, kind and mime"},
      {"digest role", {{.id = "main", .path = "src/main.c", .digestRole = "Build"}}, "invalid", "invalid_digest_role",
       "file main has unsupported digestRole"},
      {"malformed expected digest", {{.id = "main", .path = "src/main.c", .expectedSha256 = "sha256:AB"}}, "invalid",
       "invalid_expected_sha256", "file main has invalid expectedSha256"},
      {"expected digest differs", {blob, {.id = "main", .path = "src/main.c", .expectedSha256 = "sha256:" + std::string(64, '0')}},
       "blocked", "artifact_changed", "registered file changed during collection"},
      {"duplicate path", {{.id = "a", .path = "src/main.c"}, {.id = "b", .path = "src/main.c"}}, "invalid",
       "duplicate_file", "file ids and paths must be unique"},
      {"duplicate id", {{.id = "a", .path = "src/main.c"}, {.id = "a", .path = "data/blob"}}, "invalid",
       "duplicate_file", "file ids and paths must be unique"},
      {"one copy name for two files", {{.id = "a.c", .path = "data/blob"}, {.id = "a", .path = "src/main.c"}}, "invalid",
       "duplicate_copy_name", "files a and a.c would both be collected as \"a.c\"", true},
      {"file above the limit", {{.id = "big", .path = "big"}}, "blocked", "collection_limit_exceeded",
       "registered collection exceeds the v1 limit"},
      {"total above the limit", {main, {.id = "x", .path = "half"}}, "blocked", "collection_limit_exceeded",
       "registered collection exceeds the v1 limit"},
  };
  for (const auto& c : cases) {
    for (bool collect : {false, true}) {
      SCOPED_TRACE(c.name + (collect ? " (collect)" : " (manifest)"));
      ResultView v = Run(FilesSpec(collect ? "files.collect" : "files.manifest", repo_, c.files));
      // A manifest makes no copies, so a shared copy name is not an error there.
      if (c.collectOnly && !collect) {
        EXPECT_EQ(v.outcome, "passed");
        continue;
      }
      EXPECT_EQ(v.outcome, c.outcome);
      ASSERT_EQ(v.diagnostics.size(), 1u);
      EXPECT_EQ(v.diagnostics[0].code, c.code);
      EXPECT_EQ(v.diagnostics[0].message, c.message);
      // Blocked refusals are retryable and invalid ones are not.
      EXPECT_EQ(v.diagnostics[0].retryable, c.outcome == "blocked");
      EXPECT_EQ(v.target.id, "files");
      EXPECT_TRUE(v.artifacts.empty());
      // An empty listing means no run directory, staging directory or temporary file.
      EXPECT_EQ(Listing(artifacts_), std::vector<std::string>{});
    }
  }
}

TEST_F(FilesAction, WorkspaceAndArtifactDirectory) {
  const std::vector<File> files = {{.id = "main", .path = "src/main.c"}};
  struct Case {
    std::string action, workspace, outcome, code, message;
  };
  // A trailing slash or a relative path is invalid; a missing path, or a regular file used as the
  // workspace, is blocked.
  const std::vector<Case> cases = {
      {"files.manifest", repo_ + "/", "invalid", "invalid_target", "workspace must be a normalized absolute path"},
      {"files.collect", "repo", "invalid", "invalid_target", "workspace must be a normalized absolute path"},
      {"files.manifest", root_ + "/absent", "blocked", "workspace_unavailable", "workspace is unavailable"},
      {"files.collect", repo_ + "/src/main.c", "blocked", "workspace_unavailable", "workspace is unavailable"},
  };
  for (const auto& c : cases) {
    ResultView v = Run(FilesSpec(c.action, c.workspace, files));
    EXPECT_EQ(v.outcome, c.outcome) << c.workspace;
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, c.code);
    EXPECT_EQ(v.diagnostics[0].message, c.message);
  }

  // The size field is not part of a file entry, so strict decoding refuses the whole spec.
  auto unknown = Run(R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"f","version":"1.0.0"},)"
                     R"("action":{"id":"files.manifest","version":"v1"},"target":{"workspace":")" +
                     repo_ + R"("},"inputs":{"files":[{"id":"a","path":"b","kind":"k","mime":"m","size":1}]}})");
  EXPECT_EQ(unknown.outcome, "invalid");
  ASSERT_EQ(unknown.diagnostics.size(), 1u);
  EXPECT_EQ(unknown.diagnostics[0].message, "json: unknown field \"size\"");

  // A blank artifactDir such as " " counts as not configured.
  auto noDir = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = " "});
  ASSERT_TRUE(noDir);
  ResultView v = noDir->ExecuteJSON(base::Context::Background(), FilesSpec("files.collect", repo_, files)).View();
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "artifact_directory_unavailable");
  EXPECT_EQ(v.diagnostics[0].message, "artifact directory is not configured");
  // files.manifest writes nothing and needs no artifact directory.
  EXPECT_EQ(noDir->ExecuteJSON(base::Context::Background(), FilesSpec("files.manifest", repo_, files)).Outcome(), "passed");

  // A regular file in place of the artifact directory lets Begin fail.
  std::ofstream(root_ + "/occupied") << "x";
  auto badDir = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = root_ + "/occupied"});
  ASSERT_TRUE(badDir);
  v = badDir->ExecuteJSON(base::Context::Background(), FilesSpec("files.collect", repo_, files)).View();
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "artifact_directory_unavailable");
  EXPECT_EQ(v.diagnostics[0].message, "artifact directory is unavailable");
}

TEST_F(FilesAction, CanceledBeforeTheFirstFile) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before Run, so the first per-file check trips.
  cancel();
  for (const std::string action : {"files.manifest", "files.collect"}) {
    ResultView v = Run(FilesSpec(action, repo_, {{.id = "main", .path = "src/main.c"}}), ctx);
    EXPECT_EQ(v.outcome, "blocked");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, "execution_canceled");
    EXPECT_EQ(v.diagnostics[0].message, "execution was canceled");
    EXPECT_TRUE(v.diagnostics[0].retryable);
  }
  EXPECT_EQ(Listing(artifacts_), std::vector<std::string>{});
}

// A run directory that exists already is never written into: the run refuses before copying.
TEST_F(FilesAction, CollectNeverWritesIntoAnExistingRunDirectory) {
  fs::create_directories(artifacts_ + "/" + kRunId);
  std::ofstream(artifacts_ + "/" + kRunId + "/main.c") << "earlier run";
  ResultView v = Run(FilesSpec("files.collect", repo_, {{.id = "main", .path = "src/main.c"}}));
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "artifact_directory_unavailable");
  EXPECT_EQ(v.diagnostics[0].message, "artifact directory is unavailable");
  // The listing and the earlier content are unchanged.
  EXPECT_EQ(Listing(artifacts_), (std::vector<std::string>{kRunId, std::string(kRunId) + "/main.c"}));
  EXPECT_EQ(testsupport::ReadFile(artifacts_ + "/" + kRunId + "/main.c"), "earlier run");
}

// Staging directories left by a collect that died are removed by the next collect; one whose
// writer still holds its lock (a collect running in another process) is left alone.
TEST_F(FilesAction, CollectRemovesStagingLeftoversWhoseLockIsFree) {
  // Both names carry the staging prefix; dead holds a nested file, so it must be removed with its
  // contents.
  const std::string dead = artifacts_ + "/" + std::string(kStagingPrefix) + "local-dead-0011";
  const std::string busy = artifacts_ + "/" + std::string(kStagingPrefix) + "local-busy-0022";
  fs::create_directories(dead + "/sub");
  std::ofstream(dead + "/sub/partial.bin") << "partial";
  fs::create_directories(busy);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child opens busy, tries to lock it, reports 'l' on success and then pauses until killed,
  // so the lock is held for the whole collect.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto fd = base::OpenDirectory(busy);
    auto locked = fd ? base::FileLock::TryLockFd(fd->Get(), busy) : base::Expected<bool>(false);
    char c = locked && *locked ? 'l' : 'x';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  // The parent runs the collect only after the child holds the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'l');
  ResultView v = Run(FilesSpec("files.collect", repo_, {{.id = "main", .path = "src/main.c"}}));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(v.outcome, "passed");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(busy));
  // Besides the new run, only the locked staging directory remains.
  EXPECT_EQ(Listing(artifacts_), (std::vector<std::string>{fs::path(busy).filename().string(), kRunId,
                                                           std::string(kRunId) + "/main.c"}));
}

// Large files, each different, for the collects that are interrupted.
class LargeCollect : public FilesAction {
 protected:
  void MakeLargeFiles(size_t mib) {
    // One random MiB repeated keeps setup fast.
    auto block = base::RandomBytes(1 << 20);
    ASSERT_TRUE(block);
    for (int i = 0; i < 4; ++i) {
      std::string content;
      content.reserve(mib << 20);
      for (size_t m = 0; m < mib; ++m) content += *block;
      // Overwriting the first eight bytes with "file 000" to "file 003" makes each file, and so
      // each digest, distinct.
      content.replace(0, 8, fmt::format("file {:03}", i));
      Write(fmt::format("large/big{}.bin", i), content);
      digests_.push_back(base::DigestBytes(content));
      files_.push_back({.id = fmt::format("big{}", i), .path = fmt::format("large/big{}.bin", i), .kind = "output",
                        .mime = "application/octet-stream"});
    }
  }
  // On failure the error text is returned, so the comparison fails with a readable value.
  static std::string FileDigestOf(const std::string& path) {
    auto d = DigestFile(path);
    return d ? d->sha256 : d.error().Message();
  }

  // Every entry of the artifact directory that is not hidden is a whole run: the four copies,
  // each with its source's digest. Hidden entries are staging directories and nothing else.
  void ExpectOnlyCompleteRuns(const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& e : fs::directory_iterator(artifacts_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) {
        EXPECT_TRUE(name.starts_with(kStagingPrefix)) << name;
        continue;
      }
      ASSERT_TRUE(e.is_directory()) << name;
      if (!verified_.insert(name).second) continue;  // a run directory, once whole, stays whole
      std::vector<std::string> want;
      for (int i = 0; i < 4; ++i) want.push_back(fmt::format("big{}.bin", i));
      // Each copy is named by its id plus ".bin".
      ASSERT_EQ(Listing(e.path().string()), want) << name;
      for (int i = 0; i < 4; ++i) EXPECT_EQ(FileDigestOf(e.path().string() + "/" + want[i]), digests_[i]) << name;
    }
  }

  std::vector<File> files_;
  std::vector<std::string> digests_;
  std::set<std::string> verified_;
};

// files.collect killed with SIGKILL at random moments: what it leaves is never a run directory
// that is not whole, and the next collect clears the staging directories of the killed ones.
// (The issue's manual reproduction used 4 x 200 MiB; 4 x 8 MiB keeps this at a few seconds, and
// a collect still takes tens of milliseconds, so that kills land in every phase of it.)
TEST_F(LargeCollect, KilledAtRandomMomentsLeavesOnlyWholeRuns) {
  MakeLargeFiles(8);
  const std::string spec = FilesSpec("files.collect", repo_, files_);
  // Each child builds its own engine with the given run id; exit status 0 means the collect
  // passed.
  auto collectInChild = [&](const std::string& runId) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto e = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = artifacts_,
                          .runIdSource = [runId] { return runId; }});
      ::_exit(e && e->ExecuteJSON(base::Context::Background(), spec).Outcome() == "passed" ? 0 : 1);
    }
    return pid;
  };
  // How long one collect takes here, undisturbed.
  auto start = std::chrono::steady_clock::now();
  // The first collect runs undisturbed and measures how long a collect takes, which bounds the
  // random kill delays.
  pid_t first = collectInChild("local-crash-whole");
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  ExpectOnlyCompleteRuns("undisturbed");

  const unsigned seed = std::random_device{}();
  // The seed appears in failures so that a run can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Delays range from zero to one undisturbed collect's duration, in microseconds.
  std::uniform_int_distribution<int64_t> at(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
  int interrupted = 0;
  for (int round = 0; round < 20; ++round) {
    const std::string runId = fmt::format("local-crash-{:02}", round);
    pid_t pid = collectInChild(runId);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(at(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A missing run directory means the kill came before Commit; a kill after Commit leaves a
    // whole run and does not count.
    if (!fs::exists(artifacts_ + "/" + runId)) ++interrupted;
    ExpectOnlyCompleteRuns("after round " + std::to_string(round));
  }
  // At least one kill must land inside a collect, or the test proved nothing.
  EXPECT_GT(interrupted, 0) << "no kill came before a collect ended";

  // The next collect, with the fixture's run id, also removes the staging directories of the
  // killed children, so afterwards no hidden entries remain.
  ResultView v = Run(spec);
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
  ExpectOnlyCompleteRuns("after the next collect");
  for (const auto& e : fs::directory_iterator(artifacts_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "leftover " << e.path();
  }
}

// A collect whose context is cancelled while it copies (as SIGTERM does to the program) stops
// between chunks and leaves neither its staging directory nor a temporary file.
TEST_F(LargeCollect, CanceledWhileCopyingLeavesNothing) {
  MakeLargeFiles(16);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary files" : "unnamed temporary files");
    // Each temporary-file mode is tried once, and the flag is reset afterwards so other tests see
    // the default.
    base::file_internal::forceNamedTemp = named;
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    std::atomic<bool> stop{false};
    // The canceller waits until a staging directory appears.
    std::thread canceller([&, cancel = cancel] {
      // As soon as the staging directory exists, and a little after.
      while (!stop) {
        bool staging = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(artifacts_, ec)) staging |= e.path().filename().string().starts_with(kStagingPrefix);
        if (staging) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Five milliseconds later, the cancel lands while the 16 MiB files are being copied.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancel();
    });
    ResultView v = Run(FilesSpec("files.collect", repo_, files_), ctx);
    // Setting stop lets the canceller leave its loop even if it never saw a staging directory.
    stop = true;
    canceller.join();
    base::file_internal::forceNamedTemp = false;
    EXPECT_EQ(v.outcome, "blocked");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, "execution_canceled");
    EXPECT_EQ(v.diagnostics[0].message, "execution was canceled");
    // Fully empty: the staging directory was abandoned and no run directory was created.
    EXPECT_EQ(Listing(artifacts_), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tarvinex::localaction
