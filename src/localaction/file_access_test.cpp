/*
 * Tests the workspace file layer against the real file system. The fixture gives each test a fresh
 * temporary root with a "ws" workspace inside it and removes it afterwards. Most tests are tables
 * of paths or changes with the exact message expected, because the actions report these texts as
 * they stand. Digests are checked against Sha256sum. Listing checks that failures leave no
 * temporary or staging entries behind.
 */
#include "localaction/file_access.h"
#include "base/digest.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file.h"
#include "base/file_internal.h"
#include "base/file_lock.h"
#include "base/process.h"
#include "base/random.h"
#include "localaction/engine.h"
#include "localaction/result.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

using testsupport::Git;
using testsupport::Listing;
using testsupport::Sha256sum;

namespace fs = std::filesystem;

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/file_access_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The root is canonicalized because the functions under test return resolved paths. If the
    // temporary directory lay below a link, the expected paths would otherwise differ.
    root_ = fs::canonical(tmpl).string();
    ws_ = root_ + "/ws";
    fs::create_directories(ws_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns the path so that a write can be nested in another call, as in Lstat(Write(...)).
  std::string Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Does not follow links. A failure is recorded but lets the test go on with a zeroed status.
  static struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string root_, ws_;
};

TEST_F(FileAccess, CanonicalWorkspace) {
  Write(ws_ + "/file", "x");
  fs::create_directory_symlink(ws_, root_ + "/link");
  struct Case {
    std::string path;
    std::string want;   // resolved path on success
    std::string error;  // else the message
    // Whether the error's kind must be "invalid"; only the normalization check sets it.
    bool invalid;
  };
  // A trailing slash, "/./" and "//" all change under Clean, so they fail the normalization check
  // before any system call. The link resolves to ws_ itself. The embedded NUL passes the text
  // checks and is refused by CallablePath with EINVAL.
  const std::vector<Case> cases = {
      {ws_, ws_, "", false},
      {root_ + "/link", ws_, "", false},
      {ws_ + "/", "", "workspace must be a normalized absolute path", true},
      {root_ + "/./ws", "", "workspace must be a normalized absolute path", true},
      {root_ + "//ws", "", "workspace must be a normalized absolute path", true},
      {"ws", "", "workspace must be a normalized absolute path", true},
      {"", "", "workspace must be a normalized absolute path", true},
      {ws_ + "/file", "", "workspace is not a directory", false},
      {root_ + "/absent", "", "stat " + root_ + "/absent: no such file or directory", false},
      {ws_ + std::string("\0x", 2), "", "stat " + ws_ + std::string("\0x", 2) + ": invalid argument", false},
  };
  for (const auto& c : cases) {
    auto got = CanonicalWorkspace(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(got.error().Kind() == "invalid", c.invalid) << c.path;
    }
  }
}

TEST_F(FileAccess, SecureWorkspaceFile) {
  Write(ws_ + "/dir/a.txt", "a");
  Write(root_ + "/outside/x.txt", "x");
  // A final link, a link to a directory inside the workspace, a relative directory link inside it,
  // and a link leading outside: each is refused with its own text.
  fs::create_symlink("a.txt", ws_ + "/dir/link.txt");
  fs::create_directory_symlink(ws_ + "/dir", ws_ + "/dirlink");
  Write(ws_ + "/deep/real/f.txt", "f");
  fs::create_directory_symlink("real", ws_ + "/deep/alias");
  fs::create_directory_symlink(root_ + "/outside", ws_ + "/out");
  ASSERT_EQ(mkfifo((ws_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string rel;
    std::string error;  // empty: accepted
  };
  // "../outside/x.txt" fails on the joined text alone. "out/x.txt" passes that check and fails
  // only once the link is resolved. "deep/alias/f.txt" resolves inside the workspace but is still
  // refused as a link component.
  const std::vector<Case> cases = {
      {"dir/a.txt", ""},
      {"dir/link.txt", "only regular non-symlink files are supported"},
      {"dir", "only regular non-symlink files are supported"},
      {"fifo", "only regular non-symlink files are supported"},
      {"dirlink/a.txt", "symlink components are not supported"},
      {"deep/alias/f.txt", "symlink components are not supported"},
      {"deep/real/f.txt", ""},
      {"out/x.txt", "file resolves outside workspace"},
      {"../outside/x.txt", "file path escapes workspace"},
      {"dir/absent", "lstat " + ws_ + "/dir/absent: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = SecureWorkspaceFile(ws_, c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.rel << ": " << got.error().Message();
      // An accepted file's path is the joined path unchanged, since no component was a link.
      EXPECT_EQ(got->path, ws_ + "/" + c.rel);
      EXPECT_EQ(got->status.st_ino, Lstat(ws_ + "/" + c.rel).st_ino);
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().Message(), c.error) << c.rel;
    }
  }
}

TEST(PathWithin, Table) {
  struct Case {
    std::string base, target;
    bool want;
  };
  // "/ab" shares the text prefix "/a" but not the separator, so it is outside. "/a/b/../c" cleans
  // to "/a/c". A relative target is never within an absolute base.
  const std::vector<Case> cases = {
      {"/a", "/a", true},      {"/a", "/a/b", true},   {"/a/", "/a/b/../c", true}, {"/a", "/ab", false},
      {"/a", "/a/../b", false}, {"/a", "/", false},     {"/", "/x", true},          {"/a", "b", false},
      {".", "b", true},         {".", "../b", false},   {".", "..", false},         {"a", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST_F(FileAccess, DigestAndCopyMatchSha256sum) {
  // Three mebibytes of random bytes span several read chunks; the empty string checks a
  // zero-length file.
  auto random = base::RandomBytes(3 << 20);  // several read chunks
  ASSERT_TRUE(random);
  for (const std::string& content : {std::string(), std::string("hello\n"), *random}) {
    std::string src = Write(ws_ + "/f", content);
    const std::string want = Sha256sum(src);
    // The status taken before digesting is the checked status the readers are given.
    const struct stat st = Lstat(src);

    auto read = DigestFile(src, &st);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->sha256, want);
    EXPECT_EQ(read->size, static_cast<int64_t>(content.size()));
    // Without a checked status the file is read to its end.
    auto unchecked = DigestFile(src);
    ASSERT_TRUE(unchecked);
    EXPECT_EQ(unchecked->sha256, want);

    const std::string dst = root_ + "/out/run/copy.bin";
    // The stale file of the same name is replaced. The listing below shows that only the copy
    // remains, with no temporary file beside it.
    Write(dst, "stale");  // a copy replaces a file of its name
    auto copied = CopyAndDigest(src, dst, st);
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(copied->sha256, want);
    EXPECT_EQ(copied->size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(Sha256sum(dst), want);
    // Copies are written with mode 0600 whatever the source's mode.
    EXPECT_EQ(Lstat(dst).st_mode & 07777, 0600u);
    EXPECT_EQ(Listing(root_ + "/out/run"), std::vector<std::string>{"copy.bin"});
  }
  // Missing directories are made private.
  std::string src = Write(ws_ + "/g", "g");
  // Each missing directory on the destination's path is made with mode 0700.
  ASSERT_TRUE(CopyAndDigest(src, root_ + "/new/deep/g", Lstat(src)));
  EXPECT_EQ(Lstat(root_ + "/new").st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat(root_ + "/new/deep").st_mode & 07777, 0700u);
}

// A file that changes between its check and the end of its read is never digested or copied, and
// a failed copy leaves nothing in the destination directory.
TEST_F(FileAccess, ChangedFilesAreRefused) {
  struct Case {
    std::string name;
    // Prepares ws/f after its check; returns the checked status the reader is given.
    std::function<struct stat(const std::string& path)> change;
    std::string readError, copyError;
  };
  // Any change that gives the path a different inode or file type is seen when the opened file is
  // compared with the checked status ("before"). An append keeps the inode but grows the file past
  // its checked size ("while"). A final link is refused by the open itself, so both readers report
  // the open's error text.
  const std::vector<Case> cases = {
      {"replaced by another file",
       [&](const std::string& p) {
         struct stat st = Lstat(p);
         Write(p + ".new", "other");
         fs::rename(p + ".new", p);
         return st;
       },
       "file changed before it was read", "file changed before it was collected"},
      {"appended to",
       [&](const std::string& p) {
         struct stat st = Lstat(p);
         std::ofstream(p, std::ios::app) << "more";
         return st;
       },
       "file changed while it was being read", "file changed while it was being collected"},
      {"status of another file",
       [&](const std::string&) { return Lstat(Write(ws_ + "/other", "content")); },
       "file changed before it was read", "file changed before it was collected"},
      {"replaced by a FIFO",
       [&](const std::string& p) {
         struct stat st = Lstat(p);
         fs::remove(p);
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return st;
       },
       "file changed before it was read", "file changed before it was collected"},
      {"replaced by a symbolic link",
       [&](const std::string& p) {
         struct stat st = Lstat(p);
         Write(ws_ + "/target", "content");
         fs::remove(p);
         fs::create_symlink(ws_ + "/target", p);
         return st;
       },
       "open " + ws_ + "/f: too many levels of symbolic links",
       "open " + ws_ + "/f: too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    for (bool copy : {false, true}) {
      SCOPED_TRACE(c.name + (copy ? " (copy)" : " (digest)"));
      // Each case and mode starts from a fresh workspace and an empty destination directory.
      fs::remove_all(ws_);
      fs::remove_all(root_ + "/out");
      fs::create_directories(root_ + "/out");
      std::string p = Write(ws_ + "/f", "content");
      struct stat st = c.change(p);
      if (copy) {
        auto got = CopyAndDigest(p, root_ + "/out/f", st);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.copyError);
        // A refused copy leaves nothing in the destination, not even its temporary file.
        EXPECT_EQ(Listing(root_ + "/out"), std::vector<std::string>{});
      } else {
        auto got = DigestFile(p, &st);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.readError);
      }
    }
  }
}

TEST(DigestManifest, SortedCompactAndEscaped) {
  const std::string d1 = "sha256:" + std::string(64, '1');
  const std::string d2 = "sha256:" + std::string(64, '2');
  std::vector<ManifestEntry> rows = {{"b/<x>&y", d2, 2, ""}, {"a", d1, 1, "source"}};
  const std::string want =
      base::DigestBytes(R"([{"path":"a","sha256":")" + d1 + R"(","size":1,"kind":"source"},)" +
                  R"({"path":"b/\u003cx\u003e\u0026y","sha256":")" + d2 + R"(","size":2}])");
  auto forward = DigestManifest(rows);
  // Reversing the input must give the same digest, because the rows are sorted by path before
  // writing.
  std::reverse(rows.begin(), rows.end());
  auto backward = DigestManifest(rows);
  ASSERT_TRUE(forward && backward);
  EXPECT_EQ(*forward, want);
  EXPECT_EQ(*backward, want);

  // An empty list is written as "null", not "[]".
  auto none = DigestManifest({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, base::DigestBytes("null"));
}

TEST_F(FileAccess, WriteArtifactBytes) {
  auto engine = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = root_ + "/artifacts"});
  ASSERT_TRUE(engine);
  auto first = engine->WriteArtifactBytes("local-1", "report.json", "first");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = engine->WriteArtifactBytes("local-1", "report.json", "second");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, root_ + "/artifacts/local-1/report.json");
  std::ifstream in(*second);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  EXPECT_EQ(Lstat(*second).st_mode & 07777, 0600u);
  EXPECT_EQ(Lstat(root_ + "/artifacts/local-1").st_mode & 07777, 0700u);
  EXPECT_EQ(Listing(root_ + "/artifacts/local-1"), std::vector<std::string>{"report.json"});

  // A run directory that cannot be made, and a name whose rename fails, leave no temporary file.
  Write(root_ + "/artifacts/local-2", "a file where the run directory belongs");
  auto blockedDir = engine->WriteArtifactBytes("local-2", "x", "x");
  ASSERT_FALSE(blockedDir);
  EXPECT_EQ(blockedDir.error().Message(), "mkdir " + root_ + "/artifacts/local-2: not a directory");
  fs::create_directory(root_ + "/artifacts/local-1/taken");
  Write(root_ + "/artifacts/local-1/taken/f", "x");
  // "taken" is a non-empty directory, so the rename onto it fails. The listing shows no temporary
  // file was left.
  EXPECT_FALSE(engine->WriteArtifactBytes("local-1", "taken", "x"));
  EXPECT_EQ(Listing(root_ + "/artifacts/local-1"), (std::vector<std::string>{"report.json", "taken", "taken/f"}));

  // An empty and a whitespace-only artifact directory both count as not configured. Creating the
  // engine still succeeds; only the write fails.
  for (const std::string& dir : {std::string(), std::string(" \t")}) {
    auto blank = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = dir});
    ASSERT_TRUE(blank);
    auto got = blank->WriteArtifactBytes("local-1", "x", "x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "artifact directory is not configured");
  }
}

// Generated files land in the run directory and nowhere else.
TEST_F(FileAccess, WriteArtifactBytesTakesPlainNamesOnly) {
  auto engine = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = root_ + "/artifacts"});
  ASSERT_TRUE(engine);
  // Empty names, the dot names, a name with a slash and a name with a NUL are all refused with the
  // quoted name.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape.json", "sub/x.json", std::string("a\0b", 3)}) {
    auto got = engine->WriteArtifactBytes("local-1", name, "x");
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "invalid artifact file name " + base::Quote(name));
  }
  // Names are refused before anything is created, not even the artifact directory.
  EXPECT_FALSE(fs::exists(root_ + "/artifacts"));
}

// The batch that the actions run ahead of their walk: what it reads agrees with the one-file
// road, and whatever it refuses it leaves to that road (kNone), so the texts stay the road's.
TEST_F(FileAccess, PrefetchAgreesWithTheOneFileRoad) {
  // The same table runs with the confined open's fallback forced on and off; both ways must give
  // the same states.
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "component walk" : "openat2");
    base::file_internal::forceBeneathFallback = fallback;
    fs::remove_all(ws_);
    Write(ws_ + "/dir/a.txt", "a");
    Write(ws_ + "/dir/sub/b.bin", std::string(300000, 'b'));
    // 400000 bytes exceeds the 350000-byte file limit, so "big" is checked but not read, and its
    // size is never counted toward the total.
    Write(ws_ + "/big", std::string(400000, 'x'));
    Write(root_ + "/outside/x.txt", "x");
    fs::create_symlink("a.txt", ws_ + "/dir/link.txt");
    fs::create_directory_symlink(ws_ + "/dir", ws_ + "/dirlink");
    fs::create_directory_symlink(root_ + "/outside", ws_ + "/out");
    ASSERT_EQ(mkfifo((ws_ + "/fifo").c_str(), 0600), 0);
    struct Case {
      std::string rel;
      PrefetchedFile::State state;
    };
    // Links, a FIFO, a directory and an absent file are left at kNone: either the confined open
    // refuses them or the opened file is not regular.
    const std::vector<Case> cases = {
        {"dir/a.txt", PrefetchedFile::State::kDone},     {"dir/sub/b.bin", PrefetchedFile::State::kDone},
        {"big", PrefetchedFile::State::kChecked},         {"dir/link.txt", PrefetchedFile::State::kNone},
        {"dirlink/a.txt", PrefetchedFile::State::kNone}, {"out/x.txt", PrefetchedFile::State::kNone},
        {"fifo", PrefetchedFile::State::kNone},           {"dir", PrefetchedFile::State::kNone},
        {"dir/absent", PrefetchedFile::State::kNone},
    };
    std::vector<FileTask> tasks;
    for (const auto& c : cases) tasks.push_back({.relative = c.rel});
    auto root = WorkspaceRoot::Open(ws_);
    ASSERT_TRUE(root);
    std::vector<PrefetchedFile> out(tasks.size());
    // The read sizes, 1 + 300000 bytes, fit within the 1 MiB total, so both small files are
    // digested.
    PrefetchFiles(*root, tasks, {.maxFileBytes = 350000, .maxTotalBytes = 1 << 20}, out);
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].rel);
      EXPECT_EQ(out[i].state, cases[i].state);
      const std::string path = ws_ + "/" + cases[i].rel;
      if (cases[i].state == PrefetchedFile::State::kNone) {
        // Whatever the batch leaves undecided, the one-file road must refuse too.
        EXPECT_FALSE(SecureWorkspaceFile(ws_, cases[i].rel)) << "the road refuses it too";
        continue;
      }
      // Status() must rebuild the opened file's inode and size from the stored fields.
      EXPECT_EQ(out[i].Status().st_ino, Lstat(path).st_ino);
      EXPECT_EQ(out[i].Status().st_size, Lstat(path).st_size);
      if (cases[i].state == PrefetchedFile::State::kDone) {
        EXPECT_EQ(out[i].digest.sha256, Sha256sum(path));
        EXPECT_EQ(out[i].digest.size, static_cast<int64_t>(fs::file_size(path)));
      }
    }
    // Files are read only while their sizes add up to the total: the rest are checked only.
    std::vector<PrefetchedFile> budget(2);
    // The same 300000-byte file twice with a 400000-byte total: the first claim fits and the
    // second brings the total to 600000, so only one task is read. Which one depends on thread
    // order, hence the sum.
    const std::vector<FileTask> two = {{.relative = "dir/sub/b.bin"}, {.relative = "dir/sub/b.bin"}};
    PrefetchFiles(*root, two, {.maxFileBytes = 1 << 20, .maxTotalBytes = 400000}, budget);
    EXPECT_EQ(int(budget[0].state == PrefetchedFile::State::kDone) + int(budget[1].state == PrefetchedFile::State::kDone), 1);
    // The flag is global, so it is reset before the next test.
    base::file_internal::forceBeneathFallback = false;
  }
}

TEST_F(FileAccess, CopyStopsWhenTheContextEnds) {
  std::string src = Write(ws_ + "/f", std::string(3 << 20, 'f'));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The context is cancelled before the copy starts. The error must carry the cancellation, and no
  // file may be left.
  cancel();
  fs::create_directories(root_ + "/out");
  auto got = CopyAndDigest(src, root_ + "/out/f", Lstat(src), &ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Context::IsCanceled(got.error()));
  EXPECT_EQ(Listing(root_ + "/out"), std::vector<std::string>{});
}

TEST_F(FileAccess, RunStaging) {
  const std::string artifacts = root_ + "/artifacts";
  {
    auto s = RunStaging::Begin(artifacts, "local-1");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(Lstat(artifacts).st_mode & 07777, 0700u);
    EXPECT_EQ(Lstat(s->Path()).st_mode & 07777, 0700u);
    // The staging directory has the hidden prefix, beside the run directory's final name.
    EXPECT_TRUE(fs::path(s->Path()).filename().string().starts_with(kStagingPrefix));
    EXPECT_EQ(s->FinalPath(), artifacts + "/local-1");
    Write(s->Path() + "/copy", "copy");
    // Until the rename the run directory does not exist.
    EXPECT_FALSE(fs::exists(artifacts + "/local-1"));
    // A second writer cannot take the staging directory's lock.
    auto fd = base::OpenDirectory(s->Path());
    ASSERT_TRUE(fd);
    auto locked = base::FileLock::TryLockFd(fd->Get(), s->Path());
    ASSERT_TRUE(locked);
    EXPECT_FALSE(*locked);
    // After Commit, leaving the scope removes nothing, because the staging name has been cleared.
    ASSERT_TRUE(s->Commit());
  }
  EXPECT_EQ(Listing(artifacts), (std::vector<std::string>{"local-1", "local-1/copy"}));

  // An abandoned (or never committed) staging directory goes with everything in it.
  {
    auto s = RunStaging::Begin(artifacts, "local-2");
    ASSERT_TRUE(s);
    // Leaving the scope without Commit removes the staging directory and its partial file.
    Write(s->Path() + "/partial", "partial");
  }
  EXPECT_EQ(Listing(artifacts), (std::vector<std::string>{"local-1", "local-1/copy"}));

  // An existing run directory is never replaced, neither at the start nor at the rename.
  auto taken = RunStaging::Begin(artifacts, "local-1");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::IsExist(taken.error()));
  auto raced = RunStaging::Begin(artifacts, "local-3");
  ASSERT_TRUE(raced);
  // The run directory appears after Begin. The no-replace rename then fails, and the platform may
  // report either EEXIST or ENOTEMPTY.
  fs::create_directory(artifacts + "/local-3");
  auto committed = raced->Commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(base::IsExist(committed.error()) || base::ErrnoOf(committed.error()) == ENOTEMPTY) << committed.error().Message();
  // Abandon removes only the staging directory; the directory made by the other party stays.
  raced->Abandon();
  EXPECT_EQ(Listing(artifacts), (std::vector<std::string>{"local-1", "local-1/copy", "local-3"}));

  // An artifact directory that configuration names through a link is used as the directory.
  fs::create_directory_symlink(artifacts, root_ + "/artifacts-link");
  // The artifact directory is opened through its final link, so the run lands in the real
  // directory.
  auto linked = RunStaging::Begin(root_ + "/artifacts-link", "local-4");
  ASSERT_TRUE(linked) << linked.error().Message();
  ASSERT_TRUE(linked->Commit());
  EXPECT_TRUE(fs::is_directory(artifacts + "/local-4"));
  auto engine = NewEngine({.tool = {.name = "tarvinex", .version = "0.8.4"}, .artifactDir = root_ + "/artifacts-link"});
  ASSERT_TRUE(engine);
  auto written = engine->WriteArtifactBytes("local-4", "report.json", "report");
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(testsupport::ReadFile(artifacts + "/local-4/report.json"), "report");
}

}  // namespace
}  // namespace tarvinex::localaction
