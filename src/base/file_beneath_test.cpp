/*
 * Runs one table of confinement cases against both walks of OpenBeneath. With the parameter false,
 * the openat2 walk is used where the kernel has it; with true, the forced-fallback flag is set for
 * the whole test. SetUp builds a tree under a temporary root with files, a link inside, a link
 * leading out, a final link, a dangling link and a link that climbs to a file outside, then opens
 * the root. A successful case is checked by comparing the inode it opened with the inode of the
 * expected target.
 */
#include "base/file_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/file_internal.h"
#include "testsupport/peers.h"

namespace tarvinex::base {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Walks with the component-by-component fallback for one scope, as on a kernel without openat2.
class ForcedFallback {
 public:
  // The flag is a process-wide atomic that every OpenBeneathRaw call reads, so the destructor must
  // clear it or later tests would also take the fallback.
  ForcedFallback() { file_internal::forceBeneathFallback = true; }
  ~ForcedFallback() { file_internal::forceBeneathFallback = false; }
};

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "root";
    fs::create_directories(root_ / "d" / "e");
    std::ofstream(root_ / "d" / "f") << "f";
    std::ofstream(root_ / "top") << "top";
    std::ofstream(tmp_.Path() / "outside") << "outside";
    fs::create_directory_symlink("d", root_ / "l");                   // a link inside
    fs::create_directory_symlink(tmp_.Path(), root_ / "out");         // a link leading out
    fs::create_symlink("f", root_ / "d" / "fl");                      // a final link
    fs::create_symlink("absent", root_ / "dangling");
    fs::create_symlink("../../outside", root_ / "d" / "up");
    // An O_PATH descriptor is enough as the base for openat and openat2, and it needs no read
    // permission on the directory.
    rootFd_.Reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_.Valid());
    // The fallback is switched on only after the tree exists, so building the tree is never
    // affected by the flag.
    if (GetParam()) fallback_.emplace();
  }

  TempDir tmp_;
  fs::path root_;
  UniqueFd rootFd_;
  std::optional<ForcedFallback> fallback_;
};

// The same table for openat2 and for the fallback: both open the same files and refuse the same
// paths with the same error numbers.
TEST_P(Beneath, RefusesEscapesAndLinks) {
  struct Case {
    std::string path;
    int flags;
    int err;             // 0: opens
    std::string target;  // the file it opens, relative to the root
  };
  const int rd = O_RDONLY | O_CLOEXEC;
  // Example: "d/e/../../.." climbs back to the root and then one step more, so it gives EXDEV.
  // "dangling" with O_CREAT gives ELOOP instead of creating "absent". In the fallback, "d/fl" with
  // O_PATH is refused by the fstat check that follows the open.
  const std::vector<Case> cases = {
      {"d/f", rd, 0, "d/f"},
      {"top", rd, 0, "top"},
      {"d//f", rd, 0, "d/f"},
      {"./d/./f", rd, 0, "d/f"},
      {"d/e/../f", rd, 0, "d/f"},
      {"d/../top", rd, 0, "top"},
      {".", rd, 0, "."},
      {"d/..", rd, 0, "."},
      {"d/", rd, 0, "d"},
      {"d", O_PATH | O_CLOEXEC, 0, "d"},
      {"..", rd, EXDEV, ""},
      {"../outside", rd, EXDEV, ""},
      {"d/../../outside", rd, EXDEV, ""},
      {"d/e/../../..", rd, EXDEV, ""},
      {"/etc/passwd", rd, EXDEV, ""},
      {"l/f", rd, ELOOP, ""},
      {"l", rd, ELOOP, ""},
      {"out/outside", rd, ELOOP, ""},
      {"d/fl", rd, ELOOP, ""},
      {"d/fl", O_PATH | O_CLOEXEC, ELOOP, ""},
      {"d/up", rd, ELOOP, ""},
      {"dangling", rd, ELOOP, ""},
      {"dangling", O_WRONLY | O_CREAT | O_CLOEXEC, ELOOP, ""},
      {"d/fl/", rd, ELOOP, ""},
      {"d/f/", rd, ENOTDIR, ""},
      {"top/x", rd, ENOTDIR, ""},
      {"absent", rd, ENOENT, ""},
      {"absent/x", rd, ENOENT, ""},
      {"", rd, ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = OpenBeneath(rootFd_.Get(), c.path, c.flags);
    if (c.err != 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(ErrnoOf(got.error()), c.err) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    struct stat opened {}, want {};
    ASSERT_EQ(::fstat(got->Get(), &opened), 0);
    ASSERT_EQ(::stat((root_ / c.target).c_str(), &want), 0);
    EXPECT_EQ(opened.st_ino, want.st_ino);
  }
  // The length 3 keeps the embedded NUL, so CallablePath refuses the path with EINVAL before any
  // system call.
  auto nul = OpenBeneath(rootFd_.Get(), std::string("d\0f", 3), O_RDONLY);
  ASSERT_FALSE(nul);
  EXPECT_EQ(ErrnoOf(nul.error()), EINVAL);
  auto text = OpenBeneath(rootFd_.Get(), "l/f", O_RDONLY);
  ASSERT_FALSE(text);
  // This pins the error text to the form "open <relative>: <system text>".
  EXPECT_EQ(text.error().Message(), "open l/f: too many levels of symbolic links");
}

TEST_P(Beneath, CreatesBelowTheRoot) {
  auto made = OpenBeneath(rootFd_.Get(), "d/e/new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(fs::exists(root_ / "d" / "e" / "new"));
  auto through = OpenBeneath(rootFd_.Get(), "l/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_FALSE(through);
  EXPECT_EQ(ErrnoOf(through.error()), ELOOP);
  // The target of the link must not have been created either.
  EXPECT_FALSE(fs::exists(root_ / "d" / "new"));
}

// These produce the suffixes Openat2 and Fallback in the test names.
INSTANTIATE_TEST_SUITE_P(Walks, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Openat2"; });

}  // namespace
}  // namespace tarvinex::base
