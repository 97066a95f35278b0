// The mutation lock between processes: a holder killed with SIGKILL leaves a lock the next change
// takes over, a stopped holder keeps it (busy at once), and a lock directory made by hand stays
// busy while reads go on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "capabilitypack/store.h"
#include "capabilitypack/store_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::capabilitypack {
namespace {

namespace fs = std::filesystem;
using packtest::CodeOf;
using packtest::RefOf;

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "store";
    auto m = NewManager(root_.string());
    ASSERT_TRUE(m);
    manager_.emplace(std::move(*m));
    pack_ = packtest::ProviderPack(tmp_.Path() / "src");
    ASSERT_TRUE(M().Install(packtest::InstallOf(tmp_.Path() / "src", pack_, true)));
  }
  const Manager& M() const { return *manager_; }

  // A child process in the middle of a change: it holds the lock and waits in the clock (which
  // the change reads only once the lock is taken) until it is killed.
  pid_t StartHolder() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const int ready = fds[1];
      auto m = NewManager(root_.string(), [ready] {
        (void)!::write(ready, "x", 1);
        while (true) ::pause();
        return base::Time();
      });
      if (m) (void)m->Disable(RefOf(pack_));
      ::_exit(1);
    }
    ::close(fds[1]);
    char c = 0;
    EXPECT_EQ(::read(fds[0], &c, 1), 1) << "the holder never took the lock";
    ::close(fds[0]);
    return pid;
  }
  static void Reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::optional<Manager> manager_;
  Manifest pack_;
};

TEST_F(Lock, KilledHolderIsTakenOver) {
  const pid_t holder = StartHolder();
  EXPECT_EQ(CodeOf(M().Enable(RefOf(pack_))), "capability_store_busy");
  Reap(holder);
  ASSERT_TRUE(fs::exists(root_ / "registry.lock/owner"));
  auto r = M().Enable(RefOf(pack_));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(root_ / "registry.lock"));
  EXPECT_TRUE(M().Disable(RefOf(pack_)));
}

TEST_F(Lock, StoppedHolderIsBusy) {
  const pid_t holder = StartHolder();
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CodeOf(M().Revoke(RefOf(pack_))), "capability_store_busy");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Reads never wait for the lock.
  EXPECT_TRUE(M().List());
  EXPECT_TRUE(M().ResolveEnabled(RefOf(pack_)));
  Reap(holder);
  EXPECT_TRUE(M().Revoke(RefOf(pack_)));
}

TEST_F(Lock, HandMadeLockStaysBusy) {
  fs::create_directory(root_ / "registry.lock");
  auto m = packtest::ProviderPack(tmp_.Path() / "v2", "example.speech", "3.0.0");
  const std::vector<std::function<base::Expected<Record>()>> changes = {
      [&] { return M().Install(packtest::InstallOf(tmp_.Path() / "v2", m, false)); },
      [&] { return M().Update(packtest::UpdateOf(tmp_.Path() / "v2", m, RefOf(pack_))); },
      [&] { return M().Enable(RefOf(pack_)); },
      [&] { return M().Disable(RefOf(pack_)); },
      [&] { return M().Revoke(RefOf(pack_)); },
  };
  for (const auto& change : changes) {
    auto r = change();
    ASSERT_FALSE(r);
    EXPECT_EQ(ErrorDetails(r.error()).code, "capability_store_busy");
    EXPECT_EQ(r.error().Message(), "another capability-pack lifecycle change is in progress");
  }
  EXPECT_TRUE(M().List());
  EXPECT_TRUE(M().Catalog());
  EXPECT_TRUE(M().ResolveEnabled(RefOf(pack_)));
  EXPECT_TRUE(fs::exists(root_ / "registry.lock"));
  fs::remove(root_ / "registry.lock");
  EXPECT_TRUE(M().Enable(RefOf(pack_)));
}

}  // namespace
}  // namespace tarvinex::capabilitypack
