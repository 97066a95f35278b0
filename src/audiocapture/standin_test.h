#pragma once
// Stand-in recorder scripts on a test PATH: each logs its argv, environment, standard input,
// process group and signals into the test's directory, then behaves as the test asks.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audiocapture/session.h"
#include "testsupport/peers.h"

namespace tarvinex::audiocapture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to 10 s for the condition, looking every 2 ms.
template <class F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

// The lines of a file; empty when it is missing.
inline std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True once no child of this process runs `comm` (the session's waiter has reaped it).
inline bool NoChildRuns(const std::string& comm) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (line.substr(open + 1, close - open - 1) == comm && rest >> state >> ppid && ppid == getpid()) return false;
  }
  return true;
}

// What a stand-in does after logging. $D is the log directory, $out the output path (the last
// argument); every stand-in logs an interrupt and sets stop=1 on one, from its first line on.
namespace behaviour {
// Records until interrupted, then exits 1 as arecord does.
inline constexpr const char* kUntilInterrupt = R"(head -c 1044 /dev/zero > "$out"
: > "$D/$N.ready"
while [ $stop = 0 ]; do sleep 0.01; done
exit 1
)";
// Records until "q" arrives on standard input, as ffmpeg does.
inline constexpr const char* kUntilQuit = R"(head -c 1044 /dev/zero > "$out"
: > "$D/$N.ready"
IFS= read -r line
printf '%s\n' "$line" >> "$D/$N.input"
exit 0
)";
// Ignores every stop request.
inline constexpr const char* kIgnoresStop = R"(head -c 1044 /dev/zero > "$out"
: > "$D/$N.ready"
while :; do sleep 0.01; done
)";
}  // namespace behaviour

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the program, a write to a recorder that is gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    bin_ = dir_.Path() / "bin";
    fs::create_directories(bin_);
    path_ = std::make_unique<testsupport::ScopedEnv>("PATH", bin_.c_str());
  }

  // A stand-in named `name` on the test PATH; its log files are Log(name, "argv") and so on.
  void Install(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "D='" << dir_.Path().string() << "'\nN=" << name << "\n"
                     << "stop=0\ntrap 'echo INT >> \"$D/$N.signals\"; stop=1' INT\n"
                     << "PATH=/usr/bin:/bin\n"
                     << "tr '\\0' '\\n' < /proc/$$/environ > \"$D/$N.env\"\n"
                     << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$D/$N.argv\"\n"
                     << "readlink /proc/$$/fd/0 > \"$D/$N.stdin\"\n"
                     << "cut -d' ' -f5 /proc/$$/stat > \"$D/$N.pgid\"\n"
                     << "echo $$ > \"$D/$N.pid\"\n"
                     << "for a in \"$@\"; do out=$a; done\n"
                     << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  fs::path Log(const std::string& name, const std::string& what) const { return dir_.Path() / (name + "." + what); }
  bool Ready(const std::string& name) const {
    return Eventually([&] { return fs::exists(Log(name, "ready")); });
  }
  std::string Dir() const { return (dir_.Path() / "rec").string(); }
  std::string Out() const { return (dir_.Path() / "rec" / "sample-1.wav").string(); }

  Options Opts(const std::string& recorder) const {
    return Options{.outputPath = Out(), .sampleRateHz = 16000, .channels = 1, .recorderID = recorder};
  }

  Session Started(const Options& o) {
    auto s = Start(base::Context::Background(), o);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : Session();
  }

  testsupport::TempDir dir_;
  fs::path bin_;
  std::unique_ptr<testsupport::ScopedEnv> path_;
};

// The audiocapture detail of an error, or a failure.
inline const Error& Detail(const base::Error& e) {
  static const Error none;
  const Error* d = e.Find<Error>();
  EXPECT_NE(d, nullptr) << e.Message();
  return d != nullptr ? *d : none;
}

}  // namespace tarvinex::audiocapture
