#include "cli/terminal.h"

#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <iterator>
#include <streambuf>

#include "base/text.h"
#include "cli/runtime.h"

namespace tarvinex::cli {
namespace {

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A Linux terminal keeps at most this many bytes of a line in its canonical mode and silently
// drops what is typed beyond them, so a line that long may have been cut: it counts as too long.
constexpr size_t kTerminalLineBytes = 4095;
static_assert(kTerminalLineBytes <= kMaxSecretBytes);

// What the signal handler needs to give the terminal back; one hidden read at a time. The
// settings are written before the handlers go in and echoIsOff is set only while they apply.
int savedFd = -1;
termios savedSettings{};
volatile sig_atomic_t echoIsOff = 0;

void setTerminal(int fd, const termios& settings) {
  while (::tcsetattr(fd, TCSANOW, &settings) != 0 && errno == EINTR) {
  }
}

// Runs on whichever thread took the signal: only async-signal-safe calls.
void restoreThenEnd(int sig) {
  const int saved = errno;
  if (echoIsOff != 0) ::tcsetattr(savedFd, TCSANOW, &savedSettings);
  // SA_RESETHAND put the default action back: raised again, the signal ends the program once
  // this handler returns.
  ::raise(sig);
  errno = saved;
}

// Echo off at a terminal for one scope, with handlers that give the settings back when a signal
// would end the program meanwhile; the settings and the old handlers come back at End.
class echoOffScope {
 public:
  echoOffScope() = default;
  echoOffScope(const echoOffScope&) = delete;
  echoOffScope& operator=(const echoOffScope&) = delete;
  ~echoOffScope() { End(); }

  base::Status Begin(int fd) {
    termios current{};
    if (::tcgetattr(fd, &current) != 0) return base::Fail("terminal: " + base::ErrnoText(errno));
    savedFd = fd;
    savedSettings = current;
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      struct sigaction before {};
      // A signal ignored by whoever started the program stays ignored.
      if (::sigaction(kRestoreSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = restoreThenEnd;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      installed_[i] = ::sigaction(kRestoreSignals[i], &sa, &old_[i]) == 0;
    }
    termios hidden = current;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ICANON | ISIG;
    hidden.c_iflag |= ICRNL;
    // Set first: a signal between the two calls restores settings that are still the same.
    echoIsOff = 1;
    if (::tcsetattr(fd, TCSANOW, &hidden) != 0) {
      const int err = errno;
      End();
      return base::Fail("terminal: " + base::ErrnoText(err));
    }
    return {};
  }

  void End() {
    if (echoIsOff != 0) {
      setTerminal(savedFd, savedSettings);
      echoIsOff = 0;
    }
    for (size_t i = 0; i < std::size(kRestoreSignals); ++i) {
      if (installed_[i]) ::sigaction(kRestoreSignals[i], &old_[i], nullptr);
      installed_[i] = false;
    }
  }

 private:
  struct sigaction old_[std::size(kRestoreSignals)] = {};
  bool installed_[std::size(kRestoreSignals)] = {};
};

}  // namespace

bool IsTerminalReader(std::istream& in) {
  const int fd = InputDescriptor(in);
  return fd >= 0 && ::isatty(fd) == 1;
}

base::Expected<bool> ReadInputByte(const base::Context& ctx, std::istream& in, char* out) {
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return false;
  const int fd = InputDescriptor(in);
  if (fd < 0 || buf->in_avail() > 0) {
    const auto c = buf->sbumpc();
    if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      return false;
    }
    *out = std::streambuf::traits_type::to_char_type(c);
    return true;
  }
  const ssize_t n = ReadInputOrEnd(ctx, fd, out, 1);
  if (n == 1) return true;
  if (n == 0) return false;
  if (n == kInputEnded) return base::Fail(*ctx.Err());
  return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
}

base::Expected<provider::SecretBytes> ReadHiddenLine(const base::Context& ctx, std::istream& in) {
  const int fd = InputDescriptor(in);
  if (fd < 0 || ::isatty(fd) != 1) return base::Fail("interactive terminal is unavailable");
  std::array<char, kMaxSecretBytes> line;
  char c = 0;
  struct wiper {
    std::array<char, kMaxSecretBytes>& line;
    char& c;
    ~wiper() {
      sodium_memzero(line.data(), line.size());
      sodium_memzero(&c, 1);
    }
  } wipe{line, c};
  echoOffScope scope;
  TX_TRY_STATUS(scope.Begin(fd));
  size_t n = 0;
  bool tooLong = false;
  while (true) {
    TX_TRY(bool got, ReadInputByte(ctx, in, &c));
    if (!got) {
      if (n == 0 && !tooLong) return base::Fail("EOF");
      break;
    }
    if (c == '\n') break;
    if (c == '\r') continue;
    if (n < line.size()) {
      line[n++] = c;
    } else {
      tooLong = true;
    }
  }
  scope.End();
  if (tooLong || n >= kTerminalLineBytes) {
    return base::Fail(base::Errorf("secret is longer than {} bytes", kMaxSecretBytes).WithCode(std::string(kSecretTooLongCode)));
  }
  return provider::SecretBytes(std::string_view(line.data(), n));
}

}  // namespace tarvinex::cli
