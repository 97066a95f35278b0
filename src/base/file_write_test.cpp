#include "base/file_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/file.h"
#include "base/file_internal.h"
#include "testsupport/peers.h"

namespace tarvinex::base {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

// Every name in dir, sorted.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writes through a named temporary file, as on a file system without O_TMPFILE, for one scope.
class NamedTemp {
 public:
  explicit NamedTemp(bool on) { file_internal::forceNamedTemp = on; }
  ~NamedTemp() { file_internal::forceNamedTemp = false; }
};

class FileWrite : public ::testing::TestWithParam<bool> {
 protected:
  FileWrite() : named_(GetParam()) {}
  TempDir tmp_;
  NamedTemp named_;
};

TEST_P(FileWrite, ReplaceAndCreateExclusive) {
  const fs::path dir = tmp_.Path();
  const fs::path p = dir / "state.json";
  ASSERT_TRUE(ReplaceFile(p.string(), "first"));
  ASSERT_TRUE(ReplaceFile(p.string(), "second"));
  EXPECT_EQ(ReadFile(p), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names(dir), std::vector<std::string>{"state.json"});

  const fs::path once = dir / "marker";
  ASSERT_TRUE(CreateExclusive(once.string(), "mine"));
  auto again = CreateExclusive(once.string(), "theirs");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error())) << again.error().Message();
  EXPECT_EQ(again.error().Message(), "link " + once.string() + ": file exists");
  EXPECT_EQ(ReadFile(once), "mine");
  EXPECT_EQ(names(dir), (std::vector<std::string>{"marker", "state.json"}));

  // A link at the name: replacing puts a file in place of the link and leaves its target alone;
  // exclusive creation finds the name taken.
  const fs::path target = dir / "target";
  std::ofstream(target) << "target";
  fs::create_symlink(target, dir / "link");
  ASSERT_TRUE(ReplaceFile((dir / "link").string(), "new"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(ReadFile(dir / "link"), "new");
  EXPECT_EQ(ReadFile(target), "target");
  fs::create_symlink(target, dir / "link2");
  auto overLink = CreateExclusive((dir / "link2").string(), "x");
  ASSERT_FALSE(overLink);
  EXPECT_TRUE(IsExist(overLink.error()));
  EXPECT_EQ(ReadFile(target), "target");

  // A failed rename (a directory holds the name) leaves no temporary file.
  fs::create_directories(dir / "taken" / "sub");
  EXPECT_FALSE(ReplaceFile((dir / "taken").string(), "x"));
  EXPECT_EQ(names(dir), (std::vector<std::string>{"link", "link2", "marker", "state.json", "taken", "target"}));
  EXPECT_FALSE(ReplaceFile((dir / "absent" / "f").string(), "x"));
}

TEST_P(FileWrite, PendingFileWithoutCommitLeavesNothing) {
  {
    auto f = PendingFile::Create((tmp_.Path() / "never").string());
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_TRUE(f->Write("partial"));
  }
  EXPECT_EQ(names(tmp_.Path()), std::vector<std::string>{});
}

// A caller words its own failure by the step that failed; the text and errno stay the layer's.
TEST_P(FileWrite, FailuresNameTheirStep) {
  const fs::path dir = tmp_.Path();
  EXPECT_EQ(WriteStepOf(Error("other")), WriteStep::kNone);

  auto noDir = ReplaceFile((dir / "absent" / "f").string(), "x");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(WriteStepOf(noDir.error()), WriteStep::kCreate);
  EXPECT_TRUE(IsNotExist(noDir.error())) << noDir.error().Message();

  fs::create_directories(dir / "taken" / "sub");
  auto rename = ReplaceFile((dir / "taken").string(), "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(WriteStepOf(rename.error()), WriteStep::kRename);
  EXPECT_TRUE(rename.error().Message().starts_with("rename ")) << rename.error().Message();
  EXPECT_NE(ErrnoOf(rename.error()), 0);

  ASSERT_TRUE(CreateExclusive((dir / "once").string(), "a"));
  auto taken = CreateExclusive((dir / "once").string(), "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(WriteStepOf(taken.error()), WriteStep::kName);
  EXPECT_TRUE(IsExist(taken.error()));
}

// exactMode sets the mode past the umask; without it the umask narrows it.
TEST_P(FileWrite, ExactModeIgnoresTheUmask) {
  const mode_t old = ::umask(0277);
  const fs::path narrowed = tmp_.Path() / "narrowed";
  const fs::path exact = tmp_.Path() / "exact";
  auto a = ReplaceFile(narrowed.string(), "x", {.mode = 0600});
  auto b = ReplaceFile(exact.string(), "x", {.mode = 0600, .exactMode = true});
  ::umask(old);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(narrowed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::stat(exact.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(Temps, FileWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

// The crash tests: a child process writes and is killed at each step that touches the disk; the
// final name must hold the old content or the whole new one (replace), nothing or the whole file
// (exclusive creation). A temporary file may be left where the file had a temporary name: from
// the start in the named mode, and for a replace between the link and the rename (a rename
// needs a name to move); never more than one, and never an unnamed exclusive creation's.

const std::string kOld = "old content";
// Three writes: the file size limit then stops the child inside each of them and between them.
const std::vector<std::string> kChunks = {std::string(8, 'A'), std::string(8, 'B'), std::string(8, 'C')};

std::string wholeNew() {
  std::string s;
  for (const auto& c : kChunks) s += c;
  return s;
}

// One write as the programs do it: three pieces, then replace or link.
bool writeNew(const std::string& path, bool exclusive) {
  auto f = PendingFile::Create(path);
  if (!f) return false;
  for (const auto& c : kChunks) {
    if (!f->Write(c)) return false;
  }
  return exclusive ? bool(f->Link()) : bool(f->Replace());
}

int gStopAt = 0;
int gSteps = 0;
void stopAtStep(std::string_view) {
  if (++gSteps == gStopAt) ::raise(SIGSTOP);
}

class Crash : public ::testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  Crash() : named_(std::get<0>(GetParam())), isNamed_(std::get<0>(GetParam())), exclusive_(std::get<1>(GetParam())) {}

  void reset() {
    for (const auto& n : names(dir())) fs::remove(dir() / n);
    if (!exclusive_) std::ofstream(path()) << kOld;
  }
  // The final name holds what one of the two allowed states holds; nothing else is in the
  // directory but, with named temporaries, one temporary file.
  void expectWholeOrOld(const std::string& when) {
    SCOPED_TRACE(when);
    if (fs::exists(path())) {
      const std::string got = ReadFile(path());
      if (exclusive_) {
        EXPECT_EQ(got, wholeNew());
      } else {
        EXPECT_TRUE(got == kOld || got == wholeNew()) << got;
      }
    } else {
      EXPECT_TRUE(exclusive_) << "the replaced file is gone";
    }
    size_t others = 0;
    for (const auto& n : names(dir())) {
      if (n == "f") continue;
      EXPECT_TRUE((isNamed_ || !exclusive_) && n.starts_with(".tmp-")) << n;
      ++others;
    }
    EXPECT_LE(others, 1u);
  }
  fs::path dir() const { return tmp_.Path(); }
  std::string path() const { return (tmp_.Path() / "f").string(); }

  TempDir tmp_;
  NamedTemp named_;
  bool isNamed_;
  bool exclusive_;
};

TEST_P(Crash, KilledAtEachStep) {
  int stopped = 0;
  for (int k = 1;; ++k) {
    reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      gStopAt = k;
      file_internal::stepHook = stopAtStep;
      ::_exit(writeNew(path(), exclusive_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(ReadFile(path()), wholeNew());
      EXPECT_EQ(names(dir()), std::vector<std::string>{"f"});
      break;
    }
    ASSERT_TRUE(WIFSTOPPED(status));
    ++stopped;
    expectWholeOrOld("stopped before step " + std::to_string(k));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    expectWholeOrOld("killed before step " + std::to_string(k));
  }
  // create, three writes, sync, link, [rename,] syncdir
  EXPECT_GE(stopped, 7);
}

TEST_P(Crash, KilledByTheFileSizeLimit) {
  const size_t size = wholeNew().size();
  for (size_t limit = 0; limit <= size; ++limit) {
    reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      rlimit fsize{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &fsize);
      ::signal(SIGXFSZ, SIG_DFL);
      ::_exit(writeNew(path(), exclusive_) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (limit < size) {
      ASSERT_TRUE(WIFSIGNALED(status)) << limit;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expectWholeOrOld("file size limit " + std::to_string(limit));
  }
}

INSTANTIATE_TEST_SUITE_P(Writes, Crash, ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
  return std::string(std::get<0>(info.param) ? "Named" : "Unnamed") + (std::get<1>(info.param) ? "Exclusive" : "Replace");
});

}  // namespace
}  // namespace tarvinex::base
