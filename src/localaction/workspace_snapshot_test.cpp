/*
 * Tests for the workspace.snapshot action. Each test builds git repositories under a fresh
 * temporary root, runs the action through an engine's ExecuteJSON with a spec text from
 * SnapshotSpec, and checks the result view and the manifest document written under the artifact
 * directory. Expected rows come from git ls-files and sha256sum, so the manifest is compared with
 * the output of outside tools and not with the action's own digesting code. SetUp gives the engine
 * a fixed run id, which fixes where the manifest lands, and TearDown removes the whole root,
 * repositories and artifacts alike.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "localaction/engine.h"
#include "localaction/file_access.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

using testsupport::Git;
using testsupport::Listing;
using testsupport::ScopedEnv;
using testsupport::Sha256sum;

namespace fs = std::filesystem;

// The engine's runIdSource returns this constant, so each run in a test writes to
// artifacts_/kRunId/workspace-manifest.json and ManifestRows can find the file without asking the
// engine.
constexpr const char* kRunId = "local-snapshot-test";

// Creates missing parent directories first, so a fixture can write a nested path like
// dir/sub/a.txt in one call; binary mode keeps the content byte for byte.
void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Builds the ActionSpec text by concatenation, quoting the workspace and each build path through
// json::AppendQuoted so names with special characters stay valid JSON; for {"dir","README.md"} the
// inputs become "buildPaths":["dir","README.md"], and no build paths give an empty list.
std::string SnapshotSpec(const std::string& workspace, const std::vector<std::string>& buildPaths = {}) {
  std::string list;
  for (const auto& p : buildPaths) {
    if (!list.empty()) list += ",";
    json::AppendQuoted(list, p, true);
  }
  std::string ws;
  json::AppendQuoted(ws, workspace, true);
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"snap","version":"1.0.0"},)"
         R"("action":{"id":"workspace.snapshot","version":"v1"},"target":{"workspace":)" + ws +
         R"(},"inputs":{"buildPaths":[)" + list + "]}}";
}

// A manifest entry without its kind; the defaulted == lets EXPECT_EQ compare whole row vectors,
// and operator<< below makes a mismatch print readable rows.
struct Row {
  std::string path, sha256;
  int64_t size;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.path << " " << r.sha256 << " " << r.size; }

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place; canonical then yields an absolute path without
    // symbolic links, so workspaces built from root_ reach the action in the normalized absolute
    // form it requires.
    std::string tmpl = ::testing::TempDir() + "/snapshot_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl).string();
    artifacts_ = root_ + "/artifacts";
    // The artifact directory is only named here, not created; UnsafeOrUnavailableEntries expects
    // it to still be absent after blocked runs.
    auto e = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = artifacts_,
                        .runIdSource = [] { return std::string(kRunId); }});
    ASSERT_TRUE(e) << e.error().Message();
    engine_ = std::make_unique<Engine>(*e);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A committed repository with tracked, untracked and ignored files.
  std::string MakeRepo(const std::string& name) {
    std::string repo = root_ + "/" + name;
    fs::create_directories(repo);
    Git(repo, {"init", "-q"});
    Write(repo + "/.gitignore", "*.log\nbuild/\n");
    Write(repo + "/README.md", "# " + name + "\n");
    Write(repo + "/dir/sub/a.txt", "a\n");
    Write(repo + "/dir/b&<c>.txt", std::string(200000, 'b'));
    Write(repo + "/dirt/t.txt", "t\n");
    Write(repo + "/kept.log", "tracked although ignored\n");
    Git(repo, {"add", ".gitignore", "README.md", "dir", "dirt"});
    Git(repo, {"add", "-f", "kept.log"});
    Git(repo, {"commit", "-qm", "fixture"});
    // Everything written after the commit is untracked: untracked.txt and the non-ASCII name must
    // be listed, while noise.log and build/out.o are ignored and must not be.
    Write(repo + "/untracked.txt", "u\n");
    Write(repo + "/dir/sub/ü ñ.txt", "unicode\n");
    Write(repo + "/noise.log", "ignored\n");
    Write(repo + "/build/out.o", "ignored\n");
    return repo;
  }

  ResultView Run(const std::string& workspace, const std::vector<std::string>& buildPaths = {}) {
    Result r = engine_->ExecuteJSON(base::Context::Background(), SnapshotSpec(workspace, buildPaths));
    // Every result, including blocked and invalid ones, must also serialize as a document.
    EXPECT_TRUE(r.MarshalJSON()) << "the result must be a valid document";
    return r.View();
  }

  // What git lists for the repository, each path once, with what sha256sum prints.
  static std::vector<Row> Expected(const std::string& repo) {
    std::vector<Row> rows;
    for (const auto& p : Listed(repo)) {
      rows.push_back({p, Sha256sum(repo + "/" + p), static_cast<int64_t>(fs::file_size(repo + "/" + p))});
    }
    return rows;
  }

  // What git lists for the repository, each path once, sorted.
  static std::set<std::string> Listed(const std::string& repo) {
    // The same listing flags as the action, but run through the test helper without the
    // core.fsmonitor override or any environment filtering.
    std::string out = Git(repo, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    std::set<std::string> paths;
    // Empty pieces, such as the one after the trailing NUL, are skipped; the std::set removes
    // repeated paths and sorts with the same std::string ordering the action's sort uses.
    for (size_t start = 0, end; start < out.size(); start = end + 1) {
      end = out.find('\0', start);
      if (end == std::string::npos) end = out.size();
      if (end > start) paths.insert(out.substr(start, end - start));
    }
    return paths;
  }

  // Expected, with one sha256sum over all the files (a process per file would be most of a test
  // of many files).
  static std::vector<Row> ExpectedAtOnce(const std::string& repo) {
    const std::set<std::string> paths = Listed(repo);
    // The -- keeps a path beginning with '-' from being read as an option, and --zero ends each
    // record with NUL instead of a newline.
    std::vector<std::string> argv = {"sha256sum", "--zero", "--"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    // Running in the repository lets sha256sum take the listed relative paths as they are.
    auto sums = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/sha256sum", .argv = argv, .dir = repo});
    EXPECT_TRUE(sums && sums->FailureText().empty());
    std::map<std::string, std::string> digest;
    const std::string text = sums ? sums->stdoutData : "";
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      // Each record is 64 hex digits, two separator characters, then the name, so the name starts
      // at offset 66: "<64 hex>  README.md" gives README.md. The "sha256:" prefix matches the
      // manifest's digest text.
      if (end - start > 66) digest[text.substr(start + 66, end - start - 66)] = "sha256:" + text.substr(start, 64);
    }
    std::vector<Row> rows;
    // A path missing from the output gets an empty digest through map::operator[], which then
    // shows as a row mismatch instead of a crash.
    for (const auto& p : paths) rows.push_back({p, digest[p], static_cast<int64_t>(fs::file_size(repo + "/" + p))});
    return rows;
  }

  // The rows of the manifest document the run wrote, after checking the document against its artifact.
  std::vector<Row> ManifestRows(const ResultView& v) {
    EXPECT_EQ(v.artifacts.size(), 1u);
    // Returning an empty list after a failed expectation keeps the code below from indexing an
    // absent artifact.
    if (v.artifacts.size() != 1) return {};
    const Artifact& a = v.artifacts[0];
    const std::string path = artifacts_ + "/" + kRunId + "/workspace-manifest.json";
    EXPECT_EQ(a.LocalPath, path);
    EXPECT_EQ(a.artifactId, "workspace-manifest");
    EXPECT_EQ(a.kind, "workspace-manifest");
    EXPECT_EQ(a.mime, "application/json");
    EXPECT_EQ(a.storageRef, std::string("local://") + kRunId + "/workspace-manifest.json");
    EXPECT_EQ(a.producer.action, "workspace.snapshot@v1");
    // The artifact's digest and size must describe the exact bytes on disk.
    EXPECT_EQ(a.sha256, Sha256sum(path));
    EXPECT_EQ(a.size, static_cast<int64_t>(fs::file_size(path)));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    auto doc = json::Parse(bytes);
    EXPECT_TRUE(doc);
    if (!doc) return {};
    EXPECT_EQ(doc->Find("apiVersion")->text, "tarvinex.localaction/workspace-manifest/v1");
    EXPECT_EQ(doc->Find("workspaceDigest")->text, v.target.workspaceDigest);
    const json::Value* build = doc->Find("buildDigest");
    // The test accepts an absent buildDigest member as an empty build digest.
    EXPECT_EQ(build ? build->text : "", v.target.buildDigest);
    std::vector<Row> rows;
    for (const auto& item : doc->Find("files")->items) {
      // The action leaves kind empty, and it must not appear in any row.
      EXPECT_EQ(item.Find("kind"), nullptr);
      rows.push_back({item.Find("path")->text, item.Find("sha256")->text, std::stoll(item.Find("size")->text)});
    }
    // Kept so a test can look for the exact escaped text of a name.
    manifestBytes_ = bytes;
    return rows;
  }

  // Rebuilds entries with an empty kind and digests them with DigestManifest; comparing its result
  // with workspaceDigest, which the action takes from ManifestJSON's text, holds both routes to
  // the same digest for the same rows.
  static std::string DigestOf(const std::vector<Row>& rows) {
    std::vector<ManifestEntry> entries;
    for (const auto& r : rows) entries.push_back({r.path, r.sha256, r.size, ""});
    return *DigestManifest(entries);
  }

  std::string root_, artifacts_, manifestBytes_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(Snapshot, RowsAreWhatGitListsAndSha256sumDigests) {
  const std::string repo = MakeRepo("repo");
  ResultView v = Run(repo);
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
  const std::vector<Row> want = Expected(repo);
  EXPECT_EQ(ManifestRows(v), want);
  // Tracked-though-ignored, untracked and non-ASCII names must all be in the snapshot.
  for (const std::string path : {"kept.log", "untracked.txt", "dir/sub/ü ñ.txt"}) {
    EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const Row& r) { return r.path == path; })) << path;
  }
  for (const std::string path : {"noise.log", "build/out.o"}) {
    EXPECT_FALSE(std::any_of(want.begin(), want.end(), [&](const Row& r) { return r.path == path; })) << path;
  }
  EXPECT_NE(manifestBytes_.find(R"("dir/b\u0026\u003cc\u003e.txt")"), std::string::npos) << manifestBytes_;
  EXPECT_EQ(v.target.kind, "workspace");
  EXPECT_EQ(v.target.id, DigestOf(want));
  EXPECT_EQ(v.target.workspaceDigest, DigestOf(want));
  EXPECT_EQ(v.target.buildDigest, "");
  // The result records git's base name, not the absolute path LookPathAbsolute found.
  EXPECT_EQ(v.environment.at("git"), "git");
  struct stat st {};
  ASSERT_EQ(stat(v.artifacts[0].LocalPath.c_str(), &st), 0);
  // The manifest is readable by its owner only, and its run directory is private as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((artifacts_ + "/" + kRunId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A workspace reached through a symbolic link is the same workspace.
  fs::create_directory_symlink(repo, root_ + "/alias");
  // The alias resolves to the same repository, so the same files give the same digest.
  EXPECT_EQ(Run(root_ + "/alias").target.workspaceDigest, v.target.workspaceDigest);
}

// After a conflicting merge the index holds f.txt in unmerged state; the snapshot must still carry
// one row for it, digesting the file as it now stands, conflict markers included.
TEST_F(Snapshot, MergeConflictIsListedOnce) {
  const std::string repo = root_ + "/conflict";
  fs::create_directories(repo);
  Git(repo, {"init", "-q"});
  Write(repo + "/f.txt", "base\n");
  Git(repo, {"add", "f.txt"});
  Git(repo, {"commit", "-qm", "base"});
  Git(repo, {"checkout", "-qb", "other"});
  Write(repo + "/f.txt", "other\n");
  Git(repo, {"commit", "-qam", "other"});
  Git(repo, {"checkout", "-q", "main"});
  Write(repo + "/f.txt", "mine\n");
  Git(repo, {"commit", "-qam", "mine"});
  // The user identity is given with -c so the merge has one to use; exit status 1 is how this
  // merge reports the conflict.
  auto merge = base::RunProcess(base::Context::Background(),
                                {.path = "/usr/bin/git", .argv = {"git", "-c", "user.name=t", "-c", "user.email=t@e", "-C",
                                                                  repo, "merge", "-q", "other"}});
  ASSERT_TRUE(merge);
  ASSERT_EQ(merge->exitCode, 1) << "the merge must conflict";

  ResultView v = Run(repo);
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
  const std::vector<Row> rows = ManifestRows(v);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows, Expected(repo));
  EXPECT_EQ(rows[0].sha256, Sha256sum(repo + "/f.txt"));
}

// Entries that cannot be digested safely block the snapshot, and nothing is written.
TEST_F(Snapshot, UnsafeOrUnavailableEntries) {
  struct Case {
    std::string name;
    std::function<void(const std::string& repo)> setup;
    std::string code;
    std::function<std::string(const std::string& repo)> message;
  };
  // Each case's message gets the repository because the deleted-file message names its absolute
  // path.
  const std::vector<Case> cases = {
      {"deleted tracked file", [](const std::string& r) { fs::remove(r + "/README.md"); }, "workspace_file_unavailable",
       [](const std::string& r) { return "lstat " + r + "/README.md: no such file or directory"; }},
      {"tracked symbolic link",
       [](const std::string& r) {
         // Git lists the link as a tracked file, but the action refuses anything that is not a
         // regular file.
         fs::create_symlink("README.md", r + "/link.md");
         Git(r, {"add", "link.md"});
       },
       "workspace_file_unavailable", [](const std::string&) { return "only regular non-symlink files are supported"; }},
      {"tracked file replaced by a FIFO",
       [](const std::string& r) {
         fs::remove(r + "/README.md");
         // README.md is still listed from the index, though the path is now a FIFO.
         ASSERT_EQ(mkfifo((r + "/README.md").c_str(), 0600), 0);
       },
       "workspace_file_unavailable", [](const std::string&) { return "only regular non-symlink files are supported"; }},
      {"symbolic link in a directory path",
       [](const std::string& r) {
         // The index still lists dirt/t.txt, now reached through the symbolic link dirt; ignoring
         // /dirt keeps the link itself out of the untracked listing.
         fs::rename(r + "/dirt", r + "/real");
         fs::create_directory_symlink("real", r + "/dirt");
         std::ofstream(r + "/.gitignore", std::ios::app) << "/dirt\n";
       },
       "workspace_file_unavailable", [](const std::string&) { return "symlink components are not supported"; }},
      {"submodule",
       [this](const std::string& r) {
         const std::string sub = MakeRepo("upstream");
         // The submodule's path vendor/up is listed but is a directory in the work tree, not a
         // regular file.
         Git(r, {"submodule", "add", "-q", sub, "vendor/up"});
       },
       "workspace_file_unavailable", [](const std::string&) { return "only regular non-symlink files are supported"; }},
      {"nested repository",
       [](const std::string& r) {
         // Git lists an untracked nested repository as one entry with a trailing slash, "nested/",
         // which the relative path check refuses.
         fs::create_directories(r + "/nested");
         Git(r + "/nested", {"init", "-q"});
         Write(r + "/nested/x.txt", "x");
       },
       "unsafe_workspace_entry", [](const std::string&) { return "git returned unsafe path \"nested/\""; }},
      {"name that is not UTF-8", [](const std::string& r) { Write(r + "/bad\xff.txt", "x"); }, "unsafe_workspace_entry",
       [](const std::string&) { return "git returned unsafe path \"bad\\xff.txt\""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeRepo writes to a fixed name, so each case removes its repository, and the submodule's
    // upstream, before the next one.
    const std::string repo = MakeRepo("case");
    c.setup(repo);
    ResultView v = Run(repo);
    EXPECT_EQ(v.outcome, "blocked");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, c.code);
    EXPECT_EQ(v.diagnostics[0].message, c.message(repo));
    // All these blocked outcomes are marked retryable, and none leaves an artifact directory
    // behind.
    EXPECT_TRUE(v.diagnostics[0].retryable);
    EXPECT_TRUE(v.artifacts.empty());
    EXPECT_FALSE(fs::exists(artifacts_));
    fs::remove_all(repo);
    fs::remove_all(root_ + "/upstream");
  }
}

TEST_F(Snapshot, WorkspacesGitCannotList) {
  const std::string plain = root_ + "/plain";
  Write(plain + "/f.txt", "f");
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  Git(empty, {"init", "-q"});
  struct Case {
    std::string workspace, outcome, code, message;
  };
  // A plain directory makes git exit with status 128; the empty repository lists nothing; a
  // trailing slash is an invalid target rather than a blocked run.
  const std::vector<Case> cases = {
      {plain, "blocked", "workspace_enumeration_failed", "exit status 128"},
      {empty, "blocked", "workspace_empty", "git reported no tracked or untracked workspace files"},
      {plain + "/", "invalid", "invalid_target", "workspace must be a normalized absolute path"},
      {root_ + "/absent", "blocked", "workspace_unavailable", "workspace is unavailable"},
  };
  for (const auto& c : cases) {
    ResultView v = Run(c.workspace);
    EXPECT_EQ(v.outcome, c.outcome) << c.workspace;
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, c.code);
    EXPECT_EQ(v.diagnostics[0].message, c.message);
  }
}

TEST_F(Snapshot, BuildPaths) {
  const std::string repo = MakeRepo("repo");
  const std::vector<Row> all = Expected(repo);
  auto under = [&](const std::string& prefix) {
    std::vector<Row> rows;
    for (const auto& r : all) {
      if (r.path.starts_with(prefix)) rows.push_back(r);
    }
    return rows;
  };
  // Overlapping build paths count each file once.
  ResultView v = Run(repo, {"dir/sub", "dir", "README.md"});
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
  std::vector<Row> build = under("dir/");
  build.insert(build.begin(), under("README.md")[0]);
  EXPECT_EQ(v.target.buildDigest, DigestOf(build));
  EXPECT_EQ(ManifestRows(v), all);

  struct Case {
    std::vector<std::string> paths;
    std::string outcome, code, message;
  };
  const std::vector<Case> cases = {
      {{"dir/"}, "invalid", "invalid_build_path", "invalid or duplicate build path \"dir/\""},
      {{"dir", "dir"}, "invalid", "invalid_build_path", "invalid or duplicate build path \"dir\""},
      {{"di"}, "blocked", "build_output_missing", "build path \"di\" is absent from the workspace snapshot"},
      {{"build/out.o"}, "blocked", "build_output_missing", "build path \"build/out.o\" is absent from the workspace snapshot"},
  };
  for (const auto& c : cases) {
    ResultView r = Run(repo, c.paths);
    EXPECT_EQ(r.outcome, c.outcome) << c.message;
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code, c.code);
    EXPECT_EQ(r.diagnostics[0].message, c.message);
  }
}

// The workspace's configuration names a program that git would start for the listing; the
// snapshot must never run it.
TEST_F(Snapshot, WorkspaceConfigurationStartsNoProgram) {
  const std::string repo = MakeRepo("repo");
  const std::string marker = root_ + "/fsmonitor-ran";
  const std::string hook = root_ + "/fsmonitor.sh";
  // The fsmonitor program leaves a marker file whenever git starts it.
  Write(hook, "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  Git(repo, {"config", "core.fsmonitor", hook});

  ResultView v = Run(repo);
  EXPECT_EQ(v.outcome, "passed");
  EXPECT_FALSE(fs::exists(marker)) << "the snapshot ran the workspace's fsmonitor program";

  // The same listing without the override does run it: the fixture is live.
  Git(repo, {"ls-files", "--others"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Snapshot, InheritedGitVariablesChangeNothing) {
  const std::string repo = MakeRepo("repo");
  const std::string other = root_ + "/other";
  fs::create_directories(other);
  Git(other, {"init", "-q"});
  Write(other + "/elsewhere.txt", "other repository\n");
  Git(other, {"add", "elsewhere.txt"});
  Git(other, {"commit", "-qm", "other"});

  const std::string clean = Run(repo).target.workspaceDigest;
  ASSERT_FALSE(clean.empty());
  {
    // These variables point at another repository; the action drops them, so the listing still
    // describes repo.
    ScopedEnv dir("GIT_DIR", (other + "/.git").c_str());
    ScopedEnv tree("GIT_WORK_TREE", other.c_str());
    ScopedEnv index("GIT_INDEX_FILE", (other + "/.git/index").c_str());
    ResultView v = Run(repo);
    EXPECT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
    EXPECT_EQ(v.target.workspaceDigest, clean);
  }
}

TEST_F(Snapshot, GitFromTheSearchPathOnly) {
  const std::string repo = MakeRepo("repo");
  // A git that a relative PATH entry finds in the current directory is not used.
  const std::string bin = root_ + "/bin";
  Write(bin + "/git", "#!/bin/sh\ntouch '" + root_ + "/fake-git-ran'\n");
  fs::permissions(bin + "/git", fs::perms::owner_all);
  const fs::path cwd = fs::current_path();
  // With the current directory at root_, "bin" is a relative entry reaching the fake git, an empty
  // PATH leaves no usable entry, and /nonexistent holds no git; every case must block with
  // runtime_missing.
  for (const std::string path : {"bin", "", "/nonexistent"}) {
    SCOPED_TRACE("PATH=" + path);
    fs::current_path(root_);
    ResultView v;
    {
      ScopedEnv env("PATH", path.c_str());
      v = Run(repo);
    }
    // The directory is restored before any ASSERT can return from the test, just as PATH was
    // restored when env went out of scope.
    fs::current_path(cwd);
    EXPECT_EQ(v.outcome, "blocked");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, "runtime_missing");
    EXPECT_EQ(v.diagnostics[0].message, "git is required for workspace.snapshot@v1");
  }
  EXPECT_FALSE(fs::exists(root_ + "/fake-git-ran"));
}

TEST_F(Snapshot, NoArtifactDirectory) {
  const std::string repo = MakeRepo("repo");
  // With no artifact directory the listing and digests can succeed, and only the artifact write
  // blocks.
  auto e = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = ""});
  ASSERT_TRUE(e);
  ResultView v = e->ExecuteJSON(base::Context::Background(), SnapshotSpec(repo)).View();
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "artifact_landing_failed");
  EXPECT_EQ(v.diagnostics[0].message, "artifact directory is not configured");
}

// Many files digested on several threads: the rows are still exactly git's listing in path order,
// with what sha256sum prints for each.
TEST_F(Snapshot, ManyFilesKeepTheirOrder) {
  const std::string repo = MakeRepo("repo");
  // File i goes to many/d(i%7) with i*37%5000 bytes of one letter: file 200 holds 2400 bytes of
  // 's'.
  for (int i = 0; i < 600; ++i) {
    Write(repo + "/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
          std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
  }
  // 3 << 20 is 3145728 bytes.
  Write(repo + "/many/large.bin", std::string(3 << 20, 'L'));
  // Only d0 and d1 are tracked; the other folders are untracked, so the listing mixes --cached and
  // --others entries.
  Git(repo, {"add", "many/d0", "many/d1"});
  ResultView v = Run(repo, {"many/d1", "many/large.bin"});
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].message);
  const std::vector<Row> want = ExpectedAtOnce(repo);
  // 600 generated files plus large.bin and MakeRepo's files give more than 600 rows.
  ASSERT_GT(want.size(), 600u);
  EXPECT_EQ(ManifestRows(v), want);
  EXPECT_EQ(v.target.workspaceDigest, DigestOf(want));
  std::vector<Row> build;
  for (const auto& r : want) {
    if (r.path.starts_with("many/d1/") || r.path == "many/large.bin") build.push_back(r);
  }
  EXPECT_EQ(v.target.buildDigest, DigestOf(build));
}

}  // namespace
}  // namespace tarvinex::localaction
