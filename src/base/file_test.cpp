/*
 * Tests the file layer's reading and tree helpers. They cover errors that carry their errno and
 * are still recognized through wrapping, and reads that refuse FIFOs and final symbolic links.
 * They also cover the CheckFile rules on type, owner, mode and size, and size-bounded reads of
 * regular files, /proc files and pipes. MakeDirs must create and then keep directories, and
 * RemoveTree must delete a tree without crossing links. Each test builds its fixtures inside its
 * own TempDir.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "testsupport/peers.h"

namespace tarvinex::base {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Creates any missing parents first; binary mode keeps every byte, NULs included, unchanged.
void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// lstat, so a link is described itself rather than its target; on failure the zeroed status is
// still returned after the expectation reports it.
struct stat lstatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(File, ErrorsCarryTheirNumber) {
  TempDir tmp;
  const std::string missing = (tmp.Path() / "absent").string();
  auto got = OpenRead(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_FALSE(IsExist(got.error()));
  // Wrap keeps the error as its cause, so the errno check sees through the added prefix.
  EXPECT_TRUE(IsNotExist(Wrap(got.error(), "reading: ")));
  // An error made from text alone carries no errno and gives 0.
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
  // The 3-byte name holds a NUL that a C path would cut to "a", so the call must fail with EINVAL
  // rather than open "a".
  auto nul = OpenRead(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(ErrnoOf(nul.error()), EINVAL);
}

// A FIFO that nobody writes to and a symbolic link put where a file was expected: the reader
// neither hangs nor follows the link.
TEST(File, FifoAndLinkAtThePath) {
  TempDir tmp;
  const fs::path target = tmp.Path() / "secret";
  write(target, "secret");
  const fs::path link = tmp.Path() / "link";
  fs::create_symlink(target, link);
  const fs::path fifo = tmp.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // The clock bounds the whole test: an open that blocked on the FIFO, waiting for a writer, would
  // exceed the 5 s limit.
  auto start = std::chrono::steady_clock::now();
  auto fromFifo = ReadFileLimited(fifo.string(), 100);
  ASSERT_FALSE(fromFifo);
  EXPECT_EQ(fromFifo.error().Message(), fifo.string() + ": not a regular file");
  EXPECT_TRUE(fromFifo.error().HasCode(kFileNotRegular));
  auto fromLink = ReadFileLimited(link.string(), 100);
  ASSERT_FALSE(fromLink);
  // ELOOP is what open with O_NOFOLLOW gives when the final name is a link.
  EXPECT_EQ(ErrnoOf(fromLink.error()), ELOOP);
  // The link's target is a regular file, so OpenDirectory must fail whether it refuses the link or
  // the non-directory.
  auto linkedDir = OpenDirectory(link.string());
  ASSERT_FALSE(linkedDir);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(File, CheckFile) {
  TempDir tmp;
  const fs::path f = tmp.Path() / "f";
  write(f, "12345");
  // Mode 0640 sets group read, so an allowed mode of 0600 must fail while 0640 passes.
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  const struct stat st = lstatOf(f);
  const struct stat dir = lstatOf(tmp.Path());
  struct Case {
    std::string name;
    struct stat status;
    FileCheck check;
    std::string code;  // empty: accepted
  };
  // Each rule is tried once passing and once failing; an empty code means the check must accept.
  const std::vector<Case> cases = {
      {"regular", st, {}, ""},
      {"directory for a file", dir, {}, kFileNotRegular},
      {"directory", dir, {.regular = false}, ""},
      {"file for a directory", st, {.regular = false}, kFileNotDirectory},
      {"owner", st, {.owner = ::geteuid()}, ""},
      {"other owner", st, {.owner = ::geteuid() + 1}, kFileWrongOwner},
      {"mode within", st, {.allowedMode = 0640}, ""},
      {"group may read", st, {.allowedMode = 0600}, kFileWrongMode},
      {"size at the limit", st, {.maxSize = 5}, ""},
      {"size above", st, {.maxSize = 4}, kFileTooLarge},
  };
  for (const auto& c : cases) {
    auto got = CheckFile(c.status, c.check, "p");
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().HasCode(c.code)) << c.name << ": " << got.error().Message();
    }
  }
  // The message gives both the actual and the allowed mode in octal.
  auto mode = CheckFile(st, {.allowedMode = 0600}, "p");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "p: mode 0640 allows more than 0600");
}

TEST(File, BoundedReads) {
  TempDir tmp;
  const fs::path f = tmp.Path() / "f";
  write(f, std::string(100000, 'x'));
  auto whole = ReadFileLimited(f.string(), 100000);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), 100000u);
  // The size on the descriptor is checked before anything is read.
  auto small = ReadFileLimited(f.string(), 99999);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().HasCode(kFileTooLarge));
  // A descriptor whose size says nothing (a pipe) is read no further than the limit plus one byte.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "abcdef", 6), 6);
  ::close(p[1]);
  // A limit of 3 on 6 pipe bytes takes 4, one more than the limit, and fails; 2 bytes stay in the
  // pipe.
  auto cut = ReadLimited(p[0], 3, "pipe");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "pipe: larger than 3 bytes");
  char rest[8];
  EXPECT_EQ(::read(p[0], rest, sizeof rest), 2) << "exactly limit + 1 bytes were taken";
  ::close(p[0]);
}

// The size a regular file's status gives only sizes the buffer: what is read is the file's bytes
// from the descriptor's offset to its real end, never more than limit + 1 bytes.
TEST(File, BoundedReadsOfRegularFiles) {
  TempDir tmp;
  std::string content(200000, '\0');
  // A pattern with period 251 rather than a constant, so bytes taken from a wrong offset compare
  // unequal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  const fs::path f = tmp.Path() / "f";
  write(f, content);
  struct Case {
    std::string name;
    off_t offset;
    int64_t limit;
    std::optional<std::string> want;  // nothing: too large
    off_t offsetAfter;                // where the descriptor is left
  };
  const off_t size = static_cast<off_t>(content.size());
  // Traced: a limit of 100 from offset 0 reads 101 bytes and stops at offset 101, or at 106 from
  // offset 5. An offset past the end reads nothing and leaves the offset where it was.
  const std::vector<Case> cases = {
      {"whole", 0, size, content, size},
      {"from an offset", 1000, size, content.substr(1000), size},
      {"exactly the limit from an offset", 1000, size - 1000, content.substr(1000), size},
      {"offset past the end", size + 10, size, "", size + 10},
      {"one byte over", 0, size - 1, std::nullopt, size},
      {"far over", 0, 100, std::nullopt, 101},
      {"far over from an offset", 5, 100, std::nullopt, 106},
      {"limit zero of an empty rest", size, 0, "", size},
  };
  for (const auto& c : cases) {
    // A fresh descriptor for each case, since every read moves the offset that the next case
    // checks.
    UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(::lseek(fd.Get(), c.offset, SEEK_SET), c.offset);
    auto got = ReadLimited(fd.Get(), c.limit, "f");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.error().HasCode(kFileTooLarge)) << c.name;
    }
    // The final offset shows how far the read went, which is never more than limit + 1 bytes past
    // the start.
    EXPECT_EQ(::lseek(fd.Get(), 0, SEEK_CUR), c.offsetAfter) << c.name;
  }
  // A regular file whose status says 0 bytes while it has content (the kernel's own files).
  auto status = ReadFileLimited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// Through a pipe, whose status gives no size, the buffer grows with what arrives.
TEST(File, BoundedReadsOfPipes) {
  std::string content(1 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 253);
  // Limits of exactly 1 MiB and one byte less: the first must return the whole content, the second
  // must fail as too large.
  for (int64_t limit : {int64_t{1} << 20, (int64_t{1} << 20) - 1}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd readEnd(p[0]);
    // Both limits take in all of the content (limit + 1 bytes at most), so the writer never
    // meets a closed pipe.
    std::thread writer([&, w = UniqueFd(p[1])] {
      size_t at = 0;
      while (at < content.size()) {
        // Writes go in chunks of at most 100000 bytes, and a short write advances only by what
        // went in.
        const ssize_t n = ::write(w.Get(), content.data() + at, std::min<size_t>(content.size() - at, 100000));
        // Any failure or zero-byte write stops the writer instead of looping.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
    });
    auto got = ReadLimited(readEnd.Get(), limit, "pipe");
    writer.join();
    if (limit == static_cast<int64_t>(content.size())) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().HasCode(kFileTooLarge));
    }
  }
}

TEST(File, MakeDirs) {
  TempDir tmp;
  const fs::path deep = tmp.Path() / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string(), 0700));
  // Intermediate directories get the given mode too, not only the last one.
  EXPECT_EQ(lstatOf(tmp.Path() / "a").st_mode & 07777, 0700u);
  EXPECT_EQ(lstatOf(deep).st_mode & 07777, 0700u);
  ASSERT_TRUE(MakeDirs(deep.string(), 0755)) << "an existing directory is fine";
  EXPECT_EQ(lstatOf(deep).st_mode & 07777, 0700u) << "and left as it is";
  write(tmp.Path() / "file", "x");
  // With a regular file in the way, the error names that file as the component that is not a
  // directory, not the full path asked for.
  auto blocked = MakeDirs((tmp.Path() / "file" / "sub").string());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "mkdir " + (tmp.Path() / "file").string() + ": not a directory");
}

TEST(File, RemoveTreeNeverFollowsLinks) {
  TempDir tmp;
  const fs::path outside = tmp.Path() / "outside";
  write(outside / "keep.txt", "keep");
  const fs::path tree = tmp.Path() / "tree";
  write(tree / "a" / "b" / "f.txt", "f");
  write(tree / ".hidden", "h");
  // Links to a directory and to a file outside the tree, plus a FIFO: each must be removed as an
  // entry while everything outside stays.
  fs::create_directory_symlink(outside, tree / "a" / "to-outside");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(RemoveTree(tree.string()));
  // symlink_status, so even a dangling link left at the path would count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(RemoveTree(tree.string())) << "a missing path is not an error";
  EXPECT_TRUE(RemoveTree((tmp.Path() / "no" / "such").string()));

  // A link given as the tree itself is removed, not what it points to.
  fs::create_directory_symlink(outside, tmp.Path() / "alias");
  ASSERT_TRUE(RemoveTree((tmp.Path() / "alias").string()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // The root directory is refused outright.
  EXPECT_FALSE(RemoveTree("/"));
}

}  // namespace
}  // namespace tarvinex::base
