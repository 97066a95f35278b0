// The bwrap runner with the real bwrap (as root, as nobody, without user or network namespaces)
// and with a stand-in that records the arguments it was given.

#include "workspace/sandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "testsupport/peers.h"

namespace tarvinex::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Read as a link to find this test binary's own path, which the wrapped re-runs execute.
const std::string kSelf = "/proc/self/exe";

class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary root is canonicalized so the expected paths match what the sandbox reports,
    // for example the output of pwd.
    root_ = fs::canonical(tmp_.Path()).string();
    project_ = root_ + "/project";
    out_ = root_ + "/out";
    fs::create_directories(project_);
    fs::create_directories(out_);
  }

  // A /bin/sh -c run with the project as its only read root and as its working directory; the
  // default budget is 1 << 20, that is 1048576 bytes.
  SandboxRequest Shell(const std::string& script, int64_t budget = 1 << 20) const {
    SandboxRequest r;
    r.executable = "/bin/sh";
    r.args = {"-c", script};
    r.cwd = project_;
    r.readRoots = {project_};
    r.outputDir = out_;
    r.maxOutputBytes = budget;
    return r;
  }

  // The context is cancelled right after the run. A failed Run is recorded as a test failure and
  // yields an empty result, so the later expectations fail instead of crashing.
  SandboxResult Run(const SandboxRequest& r, base::Clock::duration limit = 30s) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    auto res = runner_->Run(ctx, r);
    cancel();
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : SandboxResult{};
  }

  testsupport::TempDir tmp_;
  std::string root_, project_, out_;
  // The bwrap found on PATH; these tests expect it to be present and working.
  std::shared_ptr<SandboxRunner> runner_ = NewDefaultBwrapRunner();
};

TEST_F(Sandbox, AvailableAndNamed) {
  EXPECT_EQ(runner_->Name(), "linux-bwrap-v1");
  EXPECT_TRUE(runner_->Available());
  // An empty program gives false without a probe; /bin/false starts but exits non-zero, so its
  // probe fails.
  EXPECT_FALSE(NewBwrapRunner("")->Available());
  EXPECT_FALSE(NewBwrapRunner("/bin/false")->Available());
}

TEST_F(Sandbox, OutputBudget) {
  struct Case {
    std::string name;
    std::string script;
    int64_t budget;
    bool exceeded;
    size_t kept;
  };
  // 1000 bytes fit the budget exactly. With 1001 bytes the trailing sleep shows that the run is
  // killed rather than left to finish. 614400 bytes on each stream total 1228800, above the
  // 1048576 budget, which shows that the two streams share one budget.
  const std::vector<Case> cases = {
      {"exactly the budget", "head -c 1000 /dev/zero", 1000, false, 1000},
      {"one byte more", "head -c 1001 /dev/zero; sleep 30", 1000, true, 1000},
      {"shared by both streams", "head -c 614400 /dev/zero; head -c 614400 /dev/zero >&2; sleep 30", 1 << 20, true,
       1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxResult r = Run(Shell(c.script, c.budget));
    EXPECT_EQ(r.outputLimitExceeded, c.exceeded);
    EXPECT_EQ(r.outputTruncated, c.exceeded);
    // Exactly the budget is kept, summed over both streams.
    EXPECT_EQ(r.stdoutText.size() + r.stderrText.size(), c.kept);
    EXPECT_FALSE(r.timedOut);
    if (c.exceeded) {
      // A run over budget is killed, so it reports -1 and "killed" while timedOut stays false.
      EXPECT_EQ(r.exitCode, -1);
      EXPECT_EQ(r.signal, "killed");
    } else {
      EXPECT_EQ(r.exitCode, 0);
    }
  }
}

TEST_F(Sandbox, DeadlineKillsTheRun) {
  const auto limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The sleep far outlasts the 300 ms deadline; the elapsed-time check allows 3 s of slack for
  // teardown.
  SandboxResult r = Run(Shell("sleep 30"), limit);
  // The pipes the inner processes hold are drained and abandoned at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 3s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.signal, "killed");
}

TEST_F(Sandbox, EnvironmentAndPaths) {
  SandboxRequest r = Shell("echo \"$PATH $HOME $LANG $TARVINEX_OUTPUT_DIR $EXTRA\"; pwd; touch \"$TARVINEX_OUTPUT_DIR/w\"");
  // The caller's PATH replaces the fixed one because its --setenv comes later; "x y" shows that a
  // value with a space passes through unsplit.
  r.env = {{"PATH", "/custom:/usr/bin"}, {"EXTRA", "x y"}};
  SandboxResult res = Run(r);
  EXPECT_EQ(res.exitCode, 0) << res.stderrText;
  // HOME and LANG keep their fixed values, the output-directory variable is set, and pwd prints
  // the project as the working directory.
  EXPECT_EQ(res.stdoutText, "/custom:/usr/bin /nonexistent C.UTF-8 " + out_ + " x y\n" + project_ + "\n");
  EXPECT_TRUE(fs::exists(out_ + "/w"));

  // The read root is read-only, and a program outside every bound path cannot start.
  res = Run(Shell("touch x"));
  EXPECT_NE(res.exitCode, 0);
  const std::string outside = root_ + "/elsewhere/tool";
  fs::create_directories(root_ + "/elsewhere");
  std::ofstream(outside) << "#!/bin/sh\necho ran\n";
  // The script is executable but lies outside every bind, so it does not exist inside the sandbox
  // and the run fails with no output.
  fs::permissions(outside, fs::perms::owner_all);
  SandboxRequest o = Shell("");
  o.executable = outside;
  o.args = {};
  res = Run(o);
  EXPECT_NE(res.exitCode, 0);
  EXPECT_EQ(res.stdoutText, "");
}

TEST_F(Sandbox, EscapesRefused) {
  // A descriptor the caller holds open is not inherited.
  base::UniqueFd secret(::open((project_ + "/..").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(secret.Valid());
  // The duplicate sits at 40 or above, well clear of the pinned numbers that start at 3; the child
  // must not see it.
  const int n = ::fcntl(secret.Get(), F_DUPFD, 40);
  ASSERT_GE(n, 40);
  // ls succeeds, and "open" is printed, only if the descriptor exists in the child.
  SandboxResult fd = Run(Shell("ls /proc/self/fd/" + std::to_string(n) + " 2>/dev/null && echo open; echo done"));
  ::close(n);
  EXPECT_EQ(fd.stdoutText, "done\n");

  // No network but loopback.
  SandboxResult net = Run(Shell("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '"));
  EXPECT_EQ(net.stdoutText, "lo\n");

  // As root, the capabilities are dropped: a read root cannot be remounted writable.
  if (::geteuid() == 0) {
    std::ofstream(project_ + "/f") << "host";
    // The remount and the write may fail quietly; the final true keeps exit code 0, so only the
    // file's content decides the outcome.
    SandboxResult m = Run(Shell("mount -o remount,bind,rw " + project_ + " 2>/dev/null; echo changed > f 2>/dev/null; true"));
    EXPECT_EQ(m.exitCode, 0);
    EXPECT_EQ(testsupport::ReadFile(project_ + "/f"), "host");
  }
}

TEST_F(Sandbox, NulRefused) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  // The unary plus turns both lambdas into function pointers so they share one type in the list.
  // An embedded NUL in an argument or an environment value must make Run return an error.
  for (auto mutate : {+[](SandboxRequest& r) { r.args[1] = std::string("true\0x", 6); },
                      +[](SandboxRequest& r) { r.env["K"] = std::string("a\0b", 3); }}) {
    SandboxRequest r = Shell("true");
    mutate(r);
    EXPECT_FALSE(runner_->Run(ctx, r));
  }
  cancel();
}

// A bwrap that records its arguments, one per line, and the pinned bytes it was handed.
TEST_F(Sandbox, StandInRecordsArguments) {
  const std::string record = root_ + "/args";
  const std::string standin = root_ + "/bwrap";
  std::ofstream(standin) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record
                         << "\ncat <&3 > " << record << ".pinned\n";
  fs::permissions(standin, fs::perms::owner_all);
  auto runner = NewBwrapRunner(standin);

  fs::create_directories(project_ + "/private");
  std::ofstream(project_ + "/key.json") << "k";
  // After the write the memfd's offset sits at its end, so reading the pinned bytes back relies on
  // Run rewinding the descriptor.
  auto pinned = std::make_shared<base::UniqueFd>(::memfd_create("t", MFD_CLOEXEC));
  ASSERT_EQ(::write(pinned->Get(), "pinned bytes", 12), 12);
  SandboxRequest r = Shell("true");
  r.readRoots = {project_};
  r.env = {{"ZED", "1"}, {"ALPHA", "2"}};
  // /bin/sh lies under a runtime root and is accepted; root_/elsewhere lies under no bound path
  // and is dropped.
  r.pinned = {{"/bin/sh", pinned, 0555}, {root_ + "/elsewhere", pinned, 0444}};
  // The private directory and key.json lie under the read root and are masked. The missing path
  // does not exist, and out_ is neither under nor above the project, so both are skipped.
  r.privatePaths = {project_ + "/private", project_ + "/key.json", root_ + "/missing", out_};
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto res = runner->Run(ctx, r);
  cancel();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exitCode, 0);

  std::vector<std::string> want = {"--die-with-parent", "--new-session", "--unshare-all", "--proc", "/proc", "--dev",
                                   "/dev", "--tmpfs", "/tmp", "--cap-drop", "ALL"};
  for (const char* rt : {"/usr", "/bin", "/lib", "/lib64"}) {
    if (fs::exists(rt)) want.insert(want.end(), {"--ro-bind", rt, rt});
  }
  want.insert(want.end(), {"--dir", "/etc"});
  if (fs::exists("/etc/ld.so.cache")) want.insert(want.end(), {"--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache"});
  if (fs::exists("/etc/alternatives")) want.insert(want.end(), {"--ro-bind", "/etc/alternatives", "/etc/alternatives"});
  // The parents come from the same function, so this part checks their position rather than their
  // values.
  for (const auto& d : SandboxParentDirs({project_}, out_)) want.insert(want.end(), {"--dir", d});
  want.insert(want.end(), {"--ro-bind", project_, project_});
  // Only the pinned file under a bound root; the private paths a read root shows.
  want.insert(want.end(), {"--perms", "0555", "--ro-bind-data", "3", "/bin/sh"});
  want.insert(want.end(), {"--tmpfs", project_ + "/private", "--ro-bind", "/dev/null", project_ + "/key.json"});
  want.insert(want.end(), {"--bind", out_, out_, "--chdir", project_, "--clearenv", "--setenv", "PATH",
                           "/usr/bin:/bin", "--setenv", "LANG", "C.UTF-8", "--setenv", "HOME", "/nonexistent",
                           "--setenv", "TARVINEX_OUTPUT_DIR", out_, "--setenv", "ALPHA", "2", "--setenv", "ZED", "1",
                           "--", "/bin/sh", "-c", "true"});
  std::string expected;
  for (const auto& a : want) expected += a + "\n";
  EXPECT_EQ(testsupport::ReadFile(record), expected);
  EXPECT_EQ(testsupport::ReadFile(record + ".pinned"), "pinned bytes");
}

// Ancestors that are runtime roots or under /usr are dropped, "/" ends each walk, and shallower
// directories come first with name order among equals; /lib/x and /bin/o are kept.
TEST(SandboxParentDirs, Table) {
  struct Case {
    std::vector<std::string> roots;
    std::string out;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"/usr/share/doc"}, "/o", {}},
      {{"/home/dev/project"}, "/o", {"/home", "/home/dev"}},
      {{"/b/x/y", "/a/x"}, "/var/st/out/h", {"/a", "/b", "/var", "/b/x", "/var/st", "/var/st/out"}},
      {{"/lib/x/y"}, "/bin/o/p", {"/bin/o", "/lib/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SandboxParentDirs(c.roots, c.out), c.want) << c.roots[0];
}

// The real bwrap in conditions the test program cannot make for itself: the test re-runs itself
// inside them and one test checks what the runner makes of them there.
TEST(SandboxElsewhere, InnerCheck) {
  const char* want = std::getenv("TARVINEX_SANDBOX_EXPECT");
  // Set only by the re-running tests below, to available, unavailable or consistent.
  if (want == nullptr) GTEST_SKIP() << "run by SandboxElsewhere.Conditions";
  auto runner = NewDefaultBwrapRunner();
  const bool available = runner->Available();
  // "consistent": whatever the probe says, a run must agree with it.
  if (std::string(want) != "consistent") {
    EXPECT_EQ(available, std::string(want) == "available");
  }
  // When the probe says unavailable no run is tried; under "consistent" this is the only way a
  // failed probe passes.
  if (!available) return;
  testsupport::TempDir tmp;
  const std::string dir = fs::canonical(tmp.Path()).string();
  SandboxRequest r;
  r.executable = "/bin/sh";
  r.args = {"-c", "id -u; echo x > \"$TARVINEX_OUTPUT_DIR/f\""};
  r.cwd = dir;
  r.readRoots = {dir};
  // The output directory equals the read root, so its writable bind, placed later, covers the
  // read-only one and the write must succeed.
  r.outputDir = dir;
  r.maxOutputBytes = 1000;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto res = runner->Run(ctx, r);
  cancel();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exitCode, 0) << res->stderrText;
  EXPECT_TRUE(fs::exists(dir + "/f"));
}

TEST(SandboxElsewhere, Conditions) {
  // Root is needed to drop to nobody with setpriv and to lower the namespace limits inside a new
  // user namespace.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user and namespaces";
  auto self = fs::read_symlink(kSelf).string();
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;
    std::string expect;
  };
  // The test binary is passed after the -c script, so it becomes $0 and exec replaces the shell
  // with the inner check.
  const std::string inner = "exec \"$0\" --gtest_filter=SandboxElsewhere.InnerCheck";
  const std::vector<Case> cases = {
      {"as nobody", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, "available"},
      {"no user namespaces",
       {"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c", "echo 0 > /proc/sys/user/max_user_namespaces; " + inner},
       "consistent"},
      {"no network namespaces",
       {"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c", "echo 0 > /proc/sys/user/max_net_namespaces; " + inner},
       "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ProcessOptions ps;
    ps.path = c.wrapper[0];
    ps.argv = c.wrapper;
    // setpriv takes the binary and the filter as its command; the unshare cases pass only the
    // binary, which inner uses as $0.
    if (c.wrapper[0] == "/usr/bin/setpriv") {
      ps.argv.insert(ps.argv.end(), {self, "--gtest_filter=SandboxElsewhere.InnerCheck"});
    } else {
      ps.argv.push_back(self);
    }
    // A minimal environment keeps the host's variables out; ASAN_OPTIONS is passed on so sanitizer
    // builds behave the same inside.
    std::vector<std::string> env = {"TARVINEX_SANDBOX_EXPECT=" + c.expect, "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
    ps.env = env;
    ps.timeout = 60s;
    auto r = base::RunProcess(base::Context::Background(), ps);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exitCode, 0) << r->stdoutData << r->stderrData;
    // A skipped inner test would also exit 0; the PASSED line proves that the check actually ran.
    EXPECT_NE(r->stdoutData.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdoutData;
  }
}

// Without user namespaces for an unprivileged user: a new user namespace whose whole id range maps
// to the host's (so nobody exists in it) and whose own limit of user namespaces is 0; the host's
// limit is left alone. There bwrap cannot make its namespace, so the probe must say unavailable.
TEST(SandboxElsewhere, NoUserNamespacesForNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to map a user namespace";
  const std::string self = fs::read_symlink(kSelf).string();
  // unshare execs the shell in the new namespace, which waits for its id maps and then execs again
  // to gain its capabilities there (an exec without a mapped root drops them).
  const std::string inner =
      "read go; exec /bin/sh -c 'echo 0 > /proc/sys/user/max_user_namespaces && exec /usr/bin/setpriv --reuid=65534 "
      "--regid=65534 --clear-groups -- \"$0\" --gtest_filter=SandboxElsewhere.InnerCheck' \"$0\"";
  std::vector<std::string> env = {"TARVINEX_SANDBOX_EXPECT=unavailable", "PATH=/usr/bin:/bin", "TMPDIR=/tmp"};
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
  // The stdin pipe lets the parent hold the shell at its read until the id maps are written.
  auto child = base::StartProcess(base::Context::Background(),
                                  {.path = "/usr/bin/unshare",
                                   .argv = {"unshare", "-U", "/bin/sh", "-c", inner, self},
                                   .env = env,
                                   .timeout = 60s,
                                   .stdinPipe = true});
  ASSERT_TRUE(child) << child.error().Message();
  // The namespace exists once the child's uid_map reads empty.
  const std::string proc = "/proc/" + std::to_string(child->Pid());
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Polls every 5 ms and gives up after 20 s, so a stuck child cannot hang the test.
  while (testsupport::ReadFile(proc + "/uid_map").find("4294967295") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // "0 0 65536" maps ids 0 through 65535 onto the same host ids, covering 65534 used by setpriv.
  for (const char* map : {"/uid_map", "/gid_map"}) std::ofstream(proc + map) << "0 0 65536\n";
  base::UniqueFd in = child->TakeStdin();
  ASSERT_EQ(::write(in.Get(), "go\n", 3), 3);
  in = base::UniqueFd();
  base::ProcessResult r = child->Wait(base::Context::Background());
  // The exit code covers the whole chain: unshare, both shells, setpriv and the inner check.
  EXPECT_EQ(r.exitCode, 0) << r.stdoutData << r.stderrData;
  EXPECT_NE(r.stdoutData.find("[  PASSED  ] 1 test"), std::string::npos) << r.stdoutData << r.stderrData;
}

}  // namespace
}  // namespace tarvinex::workspace
