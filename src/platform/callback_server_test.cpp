/*
 * Drives CallbackServer over real loopback sockets. exchange plays a raw client and reads until
 * the server closes. The tests check request parsing, the answer format, the header timeout,
 * refusal after Shutdown, and how quickly Shutdown drops a half-sent head.
 */
#include "platform/callback_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testsupport/peers.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;

// A raw client: sends `request`, returns what came back until the server closed (or 5 s).
std::string exchange(int port, const std::string& request) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testsupport::Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "<refused>";
  // An empty request sends nothing, which leaves the server waiting for a head.
  if (!request.empty()) (void)!::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd.Get(), POLLIN, 0};
    // Five seconds of silence ends the read and marks the result, so a server that never closes
    // shows up as a mismatch rather than a hang.
    if (::poll(&p, 1, 5000) <= 0) return out + "<no end>";
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(CallbackServer, RequestsHeadsAndLimits) {
  auto server = CallbackServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  std::vector<CallbackRequest> seen;
  std::mutex mu;
  ASSERT_TRUE((*server)->Serve(
      base::Context::Background(),
      [&](const base::Context&, const CallbackRequest& r) {
        std::lock_guard lock(mu);
        seen.push_back(r);
        return CallbackResponse{.status = 200, .headers = {{"X-A", "1"}}, .body = "ok"};
      },
      300ms));
  const int port = (*server)->Port();
  EXPECT_EQ(exchange(port, "GET /any/%70ath?state=a%2Bb+c&state=second&x HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  // HTTP/1.0 passes the version check, and with no Host header the host comes from the absolute
  // target.
  EXPECT_EQ(exchange(port, "POST http://localhost:5/callback HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(exchange(port, "nonsense\r\n\r\n").substr(0, 24), "HTTP/1.1 400 Bad Request");
  // A head that never ends is dropped at the header-read limit, without an answer.
  const auto before = base::Clock::now();
  EXPECT_EQ(exchange(port, "GET /slow HTTP/1.1\r\nHost: x\r\n"), "");
  // The bound is a little under the 300 ms timeout.
  EXPECT_GE(base::Clock::now() - before, 250ms);
  {
    std::lock_guard lock(mu);
    // Two, not four: the malformed head is refused before the handler, and the unfinished head
    // never reaches it.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/any/path");
    EXPECT_EQ(seen[0].host, "127.0.0.1:9");
    EXPECT_EQ(seen[0].Query("state"), "a+b c");
    // "x" has no '=' and so an empty value, which reads the same as a missing key.
    EXPECT_EQ(seen[0].Query("x"), "");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].host, "localhost:5");
    EXPECT_EQ(seen[1].path, "/callback");
  }
  (*server)->Shutdown(2s);
  EXPECT_EQ(exchange(port, "GET / HTTP/1.1\r\n\r\n"), "<refused>");
}

// Shutdown drops a connection still sending its head at once and does not wait for it.
TEST(CallbackServer, ShutdownDropsUnfinishedHeads) {
  auto server = CallbackServer::Listen();
  ASSERT_TRUE(server);
  std::atomic<int> calls{0};
  ASSERT_TRUE((*server)->Serve(base::Context::Background(), [&](const base::Context&, const CallbackRequest&) {
    ++calls;
    return CallbackResponse{};
  }));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testsupport::Loopback((*server)->Port());
  ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Only the request line is sent. The head lacks its closing blank line, so the server keeps
  // waiting.
  ASSERT_GT(::send(fd.Get(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 0);
  std::this_thread::sleep_for(50ms);
  const auto before = base::Clock::now();
  (*server)->Shutdown(2s);
  // Well under the 2 s grace, because an unfinished head is not counted as being answered and the
  // eventfd ends its wait at once.
  EXPECT_LT(base::Clock::now() - before, 1s);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarvinex::platform
