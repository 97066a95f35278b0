// The connection commands against a real gnome-keyring in a private D-Bus session (the program
// runs under src/provider/testdata/keyring-session.sh), cross-read with secret-tool: login typed
// at a real pseudo-terminal, the signals that may arrive at the key prompt, a locked keyring and
// no bus at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/digest.h"
#include "cli/provider_testing.h"
#include "provider/credential.h"
#include "testsupport/keyring_session.h"

namespace tarvinex::cli {
namespace {

using namespace provider_testing;
using namespace std::chrono_literals;

const testsupport::InKeyringSession reexec;

// What secret-tool finds for a connection name: its exit code and the secret.
struct Lookup {
  int code = -1;
  std::string secret;  // compared, never printed
};
Lookup lookup(const std::string& name) {
  base::ProcessOptions o;
  o.path = "/usr/bin/secret-tool";
  o.argv = {"secret-tool", "lookup", "service", "tarvinex-cli-provider", "username",
            "connection-" + base::HexEncode(base::Sha256(name))};
  o.timeout = 20s;
  auto r = base::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r || !r->exitCode) return {};
  return {*r->exitCode, r->stdoutData};
}

// The built program on a fresh pseudo-terminal, as a person runs it: standard input and error on
// the terminal, standard output on a pipe of its own.
class TerminalRun {
 public:
  TerminalRun(const World& w, std::vector<std::string> args) {
    std::vector<std::string> argv = {kProgram, "--capability-store-dir", w.Packs().string(), "--signing-key",
                                     w.Key().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> env = {"HOME=" + w.Root().string(), "PATH=/usr/bin:/bin",
                                    std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")};
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string dir = w.Project().string();
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      if (::chdir(dir.c_str()) == 0) ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    EXPECT_GT(pid_, 0);
  }
  ~TerminalRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(out_);
  }

  // Reads until the terminal has shown `marker`; false when the program ended without it or at
  // the time limit.
  bool WaitFor(std::string_view marker) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (transcript.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (pump(100)) continue;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        while (pump(0)) {
        }
        return transcript.find(marker) != std::string::npos;
      }
    }
    return true;
  }
  // Waits until the program has switched echo on or off.
  bool WaitEcho(bool on) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (Echo() != on) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump(5);
    }
    return true;
  }
  bool Echo() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(master_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  void Type(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), std::min<size_t>(bytes.size(), 512));
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  pid_t Pid() const { return pid_; }
  // The wait status once the program has ended, everything it wrote read.
  int Wait() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (true) {
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the program did not end";
        return -1;
      }
      pump(20);
    }
    reaped_ = true;
    while (pump(0)) {
    }
    return status;
  }

  std::string transcript;
  std::string out;

 private:
  // One round of reading both descriptors; false when neither had anything.
  bool pump(int timeoutMs) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return false;
    bool any = false;
    char buf[4096];
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) transcript.append(buf, static_cast<size_t>(n)), any = true;
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<size_t>(n)), any = true;
    }
    return any;
  }

  int master_ = -1;
  int out_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

json::Value documentOf(const std::string& out) {
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto v = json::Parse(out);
  EXPECT_TRUE(v) << out;
  return v ? *v : json::Value{};
}

// No file below the machine's root holds the key (the keyring keeps its own files elsewhere).
void expectKeyInNoFile(const World& w, const std::string& key) {
  for (const auto& e : fs::recursive_directory_iterator(w.Root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(ReadFile(e.path()).find(key), std::string::npos) << e.path();
  }
}

base::ProcessResult program(const World& w, std::vector<std::string> args) {
  base::ProcessOptions o;
  o.path = kProgram;
  o.argv = {kProgram, "--capability-store-dir", w.Packs().string(), "--signing-key", w.Key().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = w.Project().string();
  o.timeout = 60s;
  auto r = base::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

TEST(ProviderKeyring, LoginThroughTerminal) {
  World w;
  const std::string key = std::string(kMiniMaxKeyPrefix) + "pty-7f3a9c";
  {
    TerminalRun t(w, {"provider", "login", "--using", "my.plan_2-a"});
    ASSERT_TRUE(t.WaitFor("输入 1 或 minimax：")) << t.transcript;
    // The choice is typed with echo on; the key only after the program has switched it off.
    ASSERT_TRUE(t.Echo());
    t.Type("1\n");
    ASSERT_TRUE(t.WaitFor("（输入不回显）：")) << t.transcript;
    ASSERT_TRUE(t.WaitEcho(false));
    t.Type("  " + key + " \n");
    const int status = t.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << t.transcript;
    EXPECT_TRUE(t.Echo());
    EXPECT_NE(t.transcript.find("MiniMax 国内站 · 个人订阅；连接名 my.plan_2-a"), std::string::npos);
    EXPECT_NE(t.transcript.find("已连接。"), std::string::npos);
    EXPECT_EQ(t.transcript.find(key), std::string::npos) << "the key was echoed";
    const json::Value doc = documentOf(t.out);
    EXPECT_EQ(Text(doc, "outcome"), "passed");
    EXPECT_EQ(Text(doc, "connected"), "true");
    EXPECT_EQ(Text(doc, "changed"), "true");
    EXPECT_EQ(Text(doc, "localAuthorization"), "true");
    ASSERT_NE(doc.Find("pack"), nullptr);
    EXPECT_EQ(Text(*doc.Find("pack"), "id"), "reference.minimax-audio");
    EXPECT_EQ(Text(*doc.Find("pack"), "digest"), w.EnabledPack().value_or(capabilitypack::Ref{}).digest);
    EXPECT_EQ(t.out.find(key), std::string::npos);
  }
  Lookup found = lookup("my.plan_2-a");
  EXPECT_EQ(found.code, 0);
  EXPECT_TRUE(found.secret == key) << "secret-tool read another secret";
  struct stat st {};
  ASSERT_EQ(::stat(w.Key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(w.Trusted());
  EXPECT_EQ(w.Ceilings(), std::vector<std::string>{w.Project().string()});

  // The second login, named on the command line: the key replaced, nothing else written.
  const std::string policy = ReadFile(w.Policy());
  ASSERT_EQ(::stat(w.Policy().c_str(), &st), 0);
  const timespec mtime = st.st_mtim;
  const std::string second = std::string(kMiniMaxKeyPrefix) + "second";
  {
    TerminalRun t(w, {"provider", "login", "minimax", "--using", "my.plan_2-a"});
    ASSERT_TRUE(t.WaitFor("（输入不回显）：")) << t.transcript;
    ASSERT_TRUE(t.WaitEcho(false));
    t.Type(second + "\n");
    const int status = t.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << t.transcript;
    EXPECT_EQ(Text(documentOf(t.out), "changed"), "true");
    EXPECT_EQ(t.transcript.find(second), std::string::npos);
  }
  EXPECT_TRUE(lookup("my.plan_2-a").secret == second);
  EXPECT_EQ(ReadFile(w.Policy()), policy);
  ASSERT_EQ(::stat(w.Policy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);
  expectKeyInNoFile(w, key);
  expectKeyInNoFile(w, second);

  // A key longer than the terminal carries: the terminal cuts it, so it is refused, not stored cut.
  {
    TerminalRun t(w, {"provider", "login", "minimax", "--using", "long"});
    ASSERT_TRUE(t.WaitFor("（输入不回显）：")) << t.transcript;
    ASSERT_TRUE(t.WaitEcho(false));
    t.Type(std::string(kMiniMaxKeyPrefix) + std::string(5000, 'k') + "\n");
    const int status = t.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(Diagnostic(documentOf(t.out), "code"), "minimax_subscription_key_invalid");
    EXPECT_TRUE(t.Echo());
  }
  EXPECT_EQ(lookup("long").code, 1);

  // status, logout twice, status: the real store's answers.
  auto r = program(w, {"provider", "status", "--using", "my.plan_2-a"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrData, "");
  EXPECT_EQ(Text(documentOf(r.stdoutData), "connected"), "true");
  for (const std::string changed : {"true", "(absent)"}) {
    r = program(w, {"provider", "logout", "--using", "my.plan_2-a"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stderrData, "已删除这台机器上的连接；这不代表 MiniMax 厂商侧 key 已撤销。\n");
    EXPECT_EQ(Text(documentOf(r.stdoutData), "changed"), changed);
  }
  EXPECT_EQ(lookup("my.plan_2-a").code, 1);
  r = program(w, {"provider", "status", "--using", "my.plan_2-a"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrData, "");
  const json::Value doc = documentOf(r.stdoutData);
  EXPECT_EQ(Text(doc, "connected"), "false");
  EXPECT_NE(doc.Find("pack"), nullptr);
  EXPECT_EQ(Text(doc, "localAuthorization"), "true");
}

// A signal at the key prompt: the terminal gets its echo back, nothing is stored, and the program
// ends by that signal.
TEST(ProviderKeyring, SignalsAtKeyPrompt) {
  struct Case {
    std::string name;
    int signal;
    std::string typed;  // the terminal's own key for the signal, or empty: sent with kill
  };
  const std::vector<Case> cases = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"Ctrl-\\", SIGQUIT, "\x1c"},
      {"SIGTERM", SIGTERM, ""},
      {"SIGHUP", SIGHUP, ""},
  };
  World w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun t(w, {"provider", "login", "minimax"});
    ASSERT_TRUE(t.WaitFor("（输入不回显）：")) << t.transcript;
    ASSERT_TRUE(t.WaitEcho(false));
    t.Type(std::string(kMiniMaxKeyPrefix) + "half-typed");
    if (c.typed.empty()) {
      ASSERT_EQ(::kill(t.Pid(), c.signal), 0);
    } else {
      t.Type(c.typed);
    }
    const int status = t.Wait();
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal);
    EXPECT_TRUE(t.Echo());
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(lookup("minimax-plan").code, 1);
  }
}

// A store that cannot serve (locked, or no bus at all): every command says so, and login changes
// nothing before it would read the key.
void expectStoreUnavailable() {
  World w;
  w.realStore = provider::NewSystemCredentialStore(nullptr);
  const auto before = w.Snapshot();
  CommandRun r = w.Exec({"provider", "login", "minimax"}, kKey + "\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Diagnostic(r.doc, "code"), "system_credential_store_unavailable");
  EXPECT_EQ(Diagnostic(r.doc, "message"), "操作系统安全存储不可用，未读取 key，也没有降级写明文文件");
  EXPECT_FALSE(r.askedForKey);
  EXPECT_EQ(w.Snapshot(), before);
  r = w.Exec({"provider", "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Diagnostic(r.doc, "message"), "操作系统安全存储不可用");
  r = w.Exec({"provider", "logout"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(Diagnostic(r.doc, "message"), "操作系统安全存储不可用，连接状态没有被伪造为已删除");
}

TEST(ProviderKeyring, LockedStoreIsUnavailable) { expectStoreUnavailable(); }

TEST(ProviderKeyring, NoStoreIsUnavailable) { expectStoreUnavailable(); }

}  // namespace
}  // namespace tarvinex::cli
