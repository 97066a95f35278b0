#include "platform/callback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/url.h"

namespace tarvinex::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Caps the buffered head at 1 MiB. The check runs after each read, so the head may pass the cap by
// up to one 4096-byte read before the 431 answer.
constexpr size_t kMaxHeadBytes = 1 << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a space in form values. False for a malformed escape.
bool unescape(std::string_view s, bool form, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow a '%', so a trailing "%4" or "%" fails the whole string.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For example, "%2B" gives 2*16+11 = 43, the '+' character, which is kept as is rather than
      // read as a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (form && c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Status";
  }
}

// The socket is non-blocking: a full send buffer is waited out, for a while.
bool sendAll(int fd, std::string_view data) {
  constexpr int kSendWaitMillis = 10000;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      // Each stall waits up to 10 s for room; a timeout or a poll error gives up on the rest of
      // the data.
      if (::poll(&p, 1, kSendWaitMillis) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void respond(int fd, const CallbackResponse& r) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
  for (const auto& [name, value] : r.headers) out += fmt::format("{}: {}\r\n", name, value);
  // The length and Connection: close are added after the handler's headers, whatever those
  // contain.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
  out += r.body;
  (void)sendAll(fd, out);
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The request line and headers; false when they are not a request.
bool parseHead(std::string_view head, CallbackRequest& req) {
  size_t eol = head.find('\n');
  std::string_view line = trimOWS(head.substr(0, eol));
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // sp1 == 0 means the line starts with a space and the method would be empty. A missing second
  // space means there is no version part.
  if (sp1 == 0 || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.")) return false;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  bool haveHost = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view h = trimOWS(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (h.empty()) break;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    if (equalFold(trimOWS(h.substr(0, colon)), "host")) {
      if (haveHost) return false;  // two Host headers
      haveHost = true;
      req.host = std::string(trimOWS(h.substr(colon + 1)));
    }
  }
  // An absolute-form target names its own authority, which replaces any Host header value. The
  // target is then cut back to its path and query, or to "/" when nothing follows the authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto u = base::ParseURL(target);
    if (!u) return false;
    req.host = u->host;
    target = target.substr(target.find("://") + 3);
    size_t slash = target.find_first_of("/?");
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (!target.starts_with('/')) return false;
  size_t q = target.find('?');
  // The query stays raw and is decoded pair by pair in Query. Only the path is decoded here, and
  // '+' does not become a space.
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  return unescape(target.substr(0, q), /*form=*/false, req.path);
}

}  // namespace

std::string CallbackRequest::Query(std::string_view name) const {
  std::string_view rest = rawQuery;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A pair with a semicolon or a broken escape is skipped, as form readers do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    if (!unescape(pair.substr(0, eq), true, key)) continue;
    if (!unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true, value)) continue;
    // The first pair whose decoded key equals name wins, so "state=a&state=b" gives "a". A pair
    // without '=' has an empty value, the same as an absent one.
    if (key == name) return value;
  }
  return {};
}

base::Expected<std::unique_ptr<CallbackServer>> CallbackServer::Listen() {
  std::unique_ptr<CallbackServer> s(new CallbackServer());
  // Non-blocking, so an accept4 with nothing pending returns at once and acceptLoop goes back to
  // poll.
  s->listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s->listener_.Valid()) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the choice back into port_.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s->listener_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener_.Get(), 16) != 0 ||
      ::getsockname(s->listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Fail(base::Errorf("listen 127.0.0.1:0: {}", std::strerror(errno)));
  }
  s->port_ = ntohs(addr.sin_port);
  s->stopping_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->stopping_.Valid()) return base::Fail(base::Errorf("eventfd: {}", std::strerror(errno)));
  return s;
}

// Shuts down with the default grace, so destroying the server joins every thread it started.
CallbackServer::~CallbackServer() { Shutdown(); }

base::Status CallbackServer::Serve(const base::Context& parent, CallbackHandler handler,
                                   std::chrono::milliseconds headerTimeout) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  handler_ = std::move(handler);
  headerTimeout_ = headerTimeout;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void CallbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {stopping_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A stop wins over a pending connection: once Shutdown has written the eventfd, nothing more
    // is accepted.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    base::UniqueFd conn(fd);
    std::lock_guard lock(mu_);
    // Checked under mu_, so no connection thread is added after Shutdown has set the flag.
    if (shutDown_) return;
    connections_.emplace_back([this, c = std::move(conn)]() mutable { serveConnection(std::move(c)); });
  }
}

void CallbackServer::serveConnection(base::UniqueFd conn) {
  // The deadline covers the whole head, not each read, so a client trickling bytes is still
  // dropped when time runs out.
  const auto deadline = Clock::now() + headerTimeout_;
  std::string head;
  char buf[4096];
  for (;;) {
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) end = head.find("\n\n");
    if (end != std::string::npos) break;
    if (head.size() > kMaxHeadBytes) {
      respond(conn.Get(), {.status = 431});
      return;
    }
    // Rounding up keeps a wait of under a millisecond from becoming a zero timeout.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // The server's stop and its Context end a wait for a request head at once.
    pollfd fds[3] = {{conn.Get(), POLLIN, 0}, {stopping_.Get(), POLLIN, 0}, {ctx_->WaitFd(), POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0 || fds[2].revents != 0) return;
    ssize_t got = ::recv(conn.Get(), buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return;
    head.append(buf, static_cast<size_t>(got));
  }
  {
    std::lock_guard lock(mu_);
    // A head finished after Shutdown began is dropped unanswered and never counted in answering_,
    // so Shutdown does not wait for it.
    if (shutDown_) return;
    ++answering_;
  }
  CallbackRequest req;
  // A head that does not parse gets a 400 without reaching the handler.
  CallbackResponse resp = parseHead(head, req) ? handler_(*ctx_, req) : CallbackResponse{.status = 400};
  respond(conn.Get(), resp);
  // Half-close, so the client reads the whole answer before the connection goes.
  ::shutdown(conn.Get(), SHUT_WR);
  std::lock_guard lock(mu_);
  --answering_;
  idle_.notify_all();
}

void CallbackServer::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  uint64_t one = 1;
  (void)!::write(stopping_.Get(), &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  // The listener closes only after the acceptor has stopped, and from then on the port refuses
  // connections.
  listener_.Reset();
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    // Returns early once every request being answered is done, otherwise after grace.
    idle_.wait_for(lock, grace, [this] { return answering_ == 0; });
    // Moved out under mu_. With the acceptor joined and shutDown_ set, no thread can be added
    // afterwards.
    threads = std::move(connections_);
  }
  // Past the grace, a handler still at work (an exchange waiting on the account service) is
  // cancelled through its Context.
  if (cancel_) cancel_();
  for (auto& t : threads) t.join();
}

}  // namespace tarvinex::platform
