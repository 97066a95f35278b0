#include "httpclient/client.h"

#include "httpclient/curl_library.h"
#include "testsupport/peers.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/unique_fd.h"

// The process environment, copied by runChild so that a child sees everything this process sees
// plus its mode.
extern char** environ;

namespace tarvinex::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Context;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace testsupport;

// The program ignores SIGPIPE process-wide; so does the test, whose servers write to aborted clients.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  // With SIGPIPE ignored, writing to a socket the peer has closed returns EPIPE instead of ending
  // the test process.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Bytes that a lossy transfer would change: NUL, CR LF, high bytes, in a pattern that shows reordering.
std::string Pattern(size_t n) {
  // Starts all NUL and is overwritten position by position, so the result always has exactly n
  // bytes.
  std::string s(n, '\0');
  // Because 31 is odd, i*31 mod 256 visits every byte value once per 256 positions, including NUL,
  // CR, LF and bytes above 0x7f. The i/251 term shifts that cycle by one every 251 bytes: i=0
  // gives 0 but i=256 gives 1, so a body shifted by a whole 256-byte period still compares
  // unequal.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return s;
}

// A bodyReader handing out data in uneven pieces.
std::function<size_t(char*, size_t)> UnevenReader(std::string data) {
  // The data and read offset live behind a shared_ptr because std::function needs a copyable
  // callable; every copy of the returned reader shares one offset instead of starting over.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state](char* buf, size_t max) {
    auto& [bytes, off] = *state;
    // Pieces are capped at 7001 bytes whatever the buffer size. For 20000 bytes read into
    // 16384-byte buffers the reader returns 7001, 7001, 5998 and then 0 at the end, which signals
    // end of data.
    size_t n = std::min({max, size_t{7001}, bytes.size() - off});
    std::memcpy(buf, bytes.data() + off, n);
    off += n;
    return n;
  };
}

// A copy of the last request /echo received, taken under the server's mutex.
struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;

  // The header's value, or `absent`.
  std::string Header(const std::string& name, const std::string& absent = "") const {
    // The `absent` argument lets a caller tell a missing header from one sent empty; callers pass
    // "-" when an empty value is itself a valid expectation.
    auto it = headers.find(name);
    return it == headers.end() ? absent : it->second;
  }
};

// An HTTPS server on 127.0.0.1: /echo records and echoes the request, /slow holds a request until
// Release, /redirect and /fail answer 307 and 503, /bytes?n= answers n bytes.
class FakeServer {
 public:
  // Loads the certificate and key from their paths, registers every route, binds to a free
  // loopback port and serves on its own thread. It returns only once the server is running, so
  // URL() can be used immediately.
  FakeServer(const Cert& c) : srv_(c.cert.c_str(), c.key.c_str()) {
    // Runs for each request the server has parsed, before routing, and counts it. A connection
    // whose TLS handshake fails, or that never sends a request, is not counted. Returning
    // Unhandled passes the request on to the routes below.
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        // Handlers run on server threads while the test thread calls Last(), so the copy is taken
        // under mu_.
        seen_ = Seen{req.method, req.body, req.headers};
      }
      res.set_content(req.body, "application/octet-stream");
    };
    // There is no Head route. A HEAD request is answered through the Get handlers, which is how
    // the HEAD case in ReturnsEveryStatusAsTheReply gets a 200 with an empty body.
    srv_.Get("/echo", echo).Put("/echo", echo).Post("/echo", echo).Delete("/echo", echo);
    // The 307 and 503 routes carry bodies so that a test can check the client returns them as
    // ordinary replies.
    srv_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/elsewhere");
      res.set_content("moved", "text/plain");
    });
    srv_.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("unavailable", "text/plain");
    });
    srv_.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // Answers with Pattern(n), so the client side can rebuild the expected bytes with the same
      // function.
      res.set_content(Pattern(std::stoul(req.get_param_value("n"))), "application/octet-stream");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks this handler's server thread until the next Release, or for at most 10 s.
      Hold();
      res.set_content("late", "text/plain");
    });
    // bind_to_any_port picks a free port and returns it; listen_after_bind then serves on the
    // socket already bound, so the port is known before the thread starts.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Release comes first: a /slow handler still held would otherwise keep stop() and join() waiting
  // for up to 10 s.
  ~FakeServer() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string URL(std::string_view rest) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Waits until more than `n` /slow requests have arrived.
  bool WaitHeld(size_t n) {
    // Callers pass a count read earlier from Held(). held_ only grows, so "more than n" means a
    // new /slow request has arrived since that read. The result is false if none arrives within 10
    // s.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ > n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    // A generation counter instead of a flag releases only the handlers already waiting; a /slow
    // request arriving later waits anew.
    ++generation_;
    cv_.notify_all();
  }

 private:
  // Bounded, so a request that arrives after the last Release cannot keep the server from stopping.
  void Hold() {
    std::unique_lock lock(mu_);
    // The generation is read before held_ is raised and under the same lock, so a Release that
    // follows WaitHeld always changes it for this handler.
    uint64_t gen = generation_;
    ++held_;
    // Wakes any WaitHeld caller to recheck held_.
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return generation_ != gen; });
  }

  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the pre-routing handler raises it on server threads while tests read it without
  // the mutex.
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  // Counts every /slow arrival since the server started; it is never decreased.
  size_t held_ = 0;
  uint64_t generation_ = 0;
};

// Suite-wide state is held through raw static pointers created in SetUpTestSuite and deleted in
// reverse order in TearDownTestSuite. Both servers outlive single tests, so tests compare counts
// before and after a request rather than absolute values.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path& d = dir_->Path();
    Cert main = MakeCert(d, "server", "127.0.0.1", "IP:127.0.0.1");
    Cert otherHost = MakeCert(d, "localhost", "localhost", "DNS:localhost");
    Cert stranger = MakeCert(d, "stranger", "127.0.0.1", "IP:127.0.0.1");
    trusted_ = new std::string((d / "trusted.pem").string());
    // The trust file holds both servers' certificates and not the stranger's.
    std::ofstream(*trusted_) << ReadFile(main.cert) << ReadFile(otherHost.cert);
    strangerCert_ = new std::string(stranger.cert);
    server_ = new FakeServer(main);
    otherHost_ = new FakeServer(otherHost);
  }
  static void TearDownTestSuite() {
    delete otherHost_;
    delete server_;
    delete strangerCert_;
    delete trusted_;
    delete dir_;
  }
  // Set per test so a test may override or unset SSL_CERT_FILE in a narrower scope; resetting the
  // optional in TearDown restores the previous value.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", trusted_->c_str()); }
  void TearDown() override {
    // Frees any /slow request a failing test left held, so the shared server is not tied up for
    // the next test.
    server_->Release();
    trust_.reset();
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* trusted_ = nullptr;
  static inline std::string* strangerCert_ = nullptr;
  static inline FakeServer* server_ = nullptr;
  static inline FakeServer* otherHost_ = nullptr;
  std::optional<ScopedEnv> trust_;
};

TEST_F(HttpsTest, SendsRequestsExactly) {
  // 3 << 20 is 3 MiB, large enough to need many reads and many writes on each side.
  const std::string big = Pattern(3 << 20);
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    // reader sends the body through bodyReader instead of body; sized also gives bodySize, so
    // without it the client does not know the length in advance.
    bool reader = false;
    bool sized = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string wantContentType;  // empty: none sent
  };
  const std::vector<Case> cases = {
      {.name = "get", .method = "GET"},
      {.name = "empty method is get"},
      {.name = "put binary", .method = "PUT", .body = std::string("a\0b\r\n\xff\x7f", 7)},
      {.name = "put empty", .method = "PUT"},
      {.name = "post keeps its content type",
       .method = "POST",
       .body = R"({"a":1})",
       .headers = {{"Content-Type", "application/json"}},
       .wantContentType = "application/json"},
      {.name = "post without content type gets none", .method = "POST", .body = "x=1"},
      {.name = "put sized reader", .method = "PUT", .body = big, .reader = true, .sized = true},
      {.name = "put chunked reader", .method = "PUT", .body = big, .reader = true},
      {.name = "delete", .method = "DELETE", .headers = {{"X-Request-Id", "r-1"}}},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The headers are copied into the request exactly as the case lists them; the server side
    // checks each one afterwards.
    Request req{.method = c.method, .url = server_->URL("/echo"), .headers = c.headers};
    if (c.reader) {
      req.bodyReader = UnevenReader(c.body);
      if (c.sized) req.bodySize = static_cast<int64_t>(c.body.size());
    } else {
      req.body = c.body;
    }
    // One Client serves every case in turn, so the cases also check that one request leaves
    // nothing behind that changes the next.
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_FALSE(resp->bodyTruncated);
    EXPECT_EQ(resp->Header("content-type"), "application/octet-stream");
    Seen seen = server_->Last();
    // A request with an empty method goes out as GET.
    EXPECT_EQ(seen.method, c.method.empty() ? "GET" : c.method);
    EXPECT_TRUE(seen.body == c.body) << "server got " << seen.body.size() << " bytes";
    // No Expect header may go out, not even for the 3 MiB bodies.
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    // The client sends a Content-Type only when the caller gave one; Seen::Header returns "" when
    // it is absent, matching wantContentType.
    EXPECT_EQ(seen.Header("Content-Type"), c.wantContentType);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.Header(name, "-"), value);
    // Content-Length is checked only for in-memory PUT and POST bodies, including the empty PUT,
    // where it must be "0".
    if (!c.reader && (c.method == "PUT" || c.method == "POST")) {
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

// A connect-to entry reaches the server by another address, while the URL's name still decides
// the Host header and the certificate check.
TEST_F(HttpsTest, ConnectsToTheMappedAddress) {
  // Entries have the form name:port:address:port. Both map localhost:443, to otherHost's port and
  // to main's port respectively.
  const std::string toLocalhostCert = "localhost:443:127.0.0.1:" + std::to_string(otherHost_->Port());
  const std::string toIPCert = "localhost:443:127.0.0.1:" + std::to_string(server_->Port());
  struct Case {
    std::string name;
    std::vector<std::string> connectTo;
    std::string url;
    std::string wantError;  // a part of it; empty: answered
  };
  // First case: the other.test entry does not apply, localhost:443 leads to otherHost, whose
  // certificate names localhost, so the request succeeds. Second: the same name leads to main,
  // whose certificate names only the IP, so TLS fails. Third: the URL's port 1 matches no entry,
  // so the client dials localhost:1 and is refused.
  const std::vector<Case> cases = {
      {"name mapped to its server", {"other.test:443:127.0.0.1:1", toLocalhostCert}, "https://localhost/echo", ""},
      {"name mapped to a server whose certificate names another",
       {toIPCert},
       "https://localhost/echo",
       "tls: "},
      {"entry for another port is not used", {toLocalhostCert}, "https://localhost:1/echo", "connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ClientOptions{.connectTo = c.connectTo});
    auto resp = client.Do(Context::Background(), Request{.method = "POST", .url = c.url, .body = "mapped"});
    if (!c.wantError.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().Message(), HasSubstr(c.wantError));
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "mapped");
    // Only the successful case reaches here. The Host header carries the URL's name without the
    // default port 443, not the mapped address.
    EXPECT_EQ(otherHost_->Last().Header("Host"), "localhost");
  }
}

TEST_F(HttpsTest, ReturnsEveryStatusAsTheReply) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/redirect", 307, "moved", "/elsewhere"},
      {"GET", "/fail", 503, "unavailable", ""},
      {"HEAD", "/bytes?n=10", 200, "", ""},
  };
  // Redirects are not followed and error statuses are not failures: each status comes back as a
  // successful reply with its body.
  Client client(ClientOptions{5s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = client.Do(Context::Background(), Request{.method = c.method, .url = server_->URL(c.path)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    // The lookup is written in capitals while the server sends "Location", so Response::Header
    // must ignore case; a missing header gives "".
    EXPECT_EQ(resp->Header("LOCATION"), c.location);
  }
}

TEST_F(HttpsTest, CapsReplyBodies) {
  struct Case {
    std::string name;
    size_t size;
    size_t optionsCap;
    size_t maxBody;
    bool truncated;
    size_t kept;
  };
  // A nonzero maxBody argument replaces the options' cap, a zero argument falls back to it, and a
  // cap of 0 means none. For example, "argument overrides the options" reads 1 MiB under an
  // options cap of 4096 but an argument of 8192, so it keeps the first 8192 bytes and marks the
  // reply truncated.
  const std::vector<Case> cases = {
      {"at the cap", 4096, 16 << 20, 4096, false, 4096},
      {"one past the cap", 4097, 16 << 20, 4096, true, 4096},
      {"under the options' cap", 4095, 4096, 0, false, 4095},
      {"far past the options' cap", 1 << 20, 4096, 0, true, 4096},
      {"argument overrides the options", 1 << 20, 4096, 8192, true, 8192},
      {"no cap", 1 << 20, 0, 0, false, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ClientOptions{30s, c.optionsCap});
    auto resp =
        client.Do(Context::Background(),
                  Request{.method = "GET", .url = server_->URL("/bytes?n=" + std::to_string(c.size))}, c.maxBody);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->bodyTruncated, c.truncated);
    // The bytes kept must be the prefix of what was sent, not merely the right count.
    EXPECT_TRUE(resp->body == Pattern(c.size).substr(0, c.kept));
  }
}

TEST_F(HttpsTest, StreamsReplyBodies) {
  const size_t size = 1 << 20;
  // Aggregate initialization by position: method and URL, then the four remaining members left
  // empty.
  Request req{"GET", server_->URL("/bytes?n=" + std::to_string(size)), {}, {}, {}, {}};
  // The options cap of 4096 does not limit streamed data: all 1 MiB still reaches the callback.
  Client client(ClientOptions{30s, 4096});

  std::string all;
  auto whole = client.Do(Context::Background(), req, [&](std::string_view chunk) {
    all += chunk;
    return true;
  });
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_FALSE(whole->bodyTruncated);
  // With a callback the reply's body stays empty, because each piece has already been handed out.
  EXPECT_TRUE(whole->body.empty());
  EXPECT_TRUE(all == Pattern(size));

  // A callback returning false stops the transfer, yet the call still succeeds with the status and
  // bodyTruncated set.
  auto stopped = client.Do(Context::Background(), req, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_TRUE(stopped->bodyTruncated);
}

TEST_F(HttpsTest, IgnoresProxiesForLoopback) {
  // Proxy variables point at a port that refuses, so any attempt to use a proxy fails the request.
  RefusingPort proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  // no_proxy unset, naming another host and "*" are all tried; the loopback request must go direct
  // in every case.
  const std::vector<const char*> noProxies = {nullptr, "example.com", "*"};
  Client client;
  for (const char* noProxy : noProxies) {
    SCOPED_TRACE(noProxy != nullptr ? noProxy : "unset");
    ScopedEnv https("https_proxy", proxyURL.c_str());
    ScopedEnv all("ALL_PROXY", proxyURL.c_str());
    ScopedEnv lower("no_proxy", noProxy);
    // NO_PROXY is unset so that only the lowercase variable set just above is in effect.
    ScopedEnv upper("NO_PROXY", nullptr);
    auto resp = client.Do(Context::Background(), Request{.method = "GET", .url = server_->URL("/echo")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
}

TEST_F(HttpsTest, FailsWithTheMethodAndURLButNoSecrets) {
  RefusingPort refusing;
  const std::string closed = "https://127.0.0.1:" + std::to_string(refusing.Port());
  // Appended to most URLs. The message must show the URL without its query, and never the word
  // SECRET anywhere.
  const std::string secret = "?X-Signature=SECRET&expires=1";
  const std::string base = server_->URL("");
  enum class Ctx { live, canceled, shortDeadline };
  struct Case {
    std::string name;
    Request req;
    ::testing::Matcher<std::string> message;
    bool sentNothing = false;
    std::chrono::milliseconds timeout = 30s;
    Ctx ctx = Ctx::live;
    std::optional<std::string> certFile;  // SSL_CERT_FILE for this case
    bool trustNone = false;               // SSL_CERT_FILE unset
    std::string code;
  };
  // Messages start with the method in title case and the quoted URL with its query removed and any
  // password shown as ***; control characters in the URL appear escaped, as \r, \n and \x00.
  const std::vector<Case> cases = {
      {.name = "connection refused",
       .req = {.method = "PUT", .url = closed + "/a/b" + secret, .body = "x"},
       .message = Eq("Put \"" + closed + "/a/b\": connection refused")},
      {.name = "password in the URL",
       .req = {.method = "GET", .url = "https://user:pw-SECRET@" + closed.substr(8) + "/a" + secret},
       .message = Eq("Get \"https://user:***@" + closed.substr(8) + "/a\": connection refused")},
      {.name = "client timeout",
       .req = {.method = "GET", .url = base + "/slow" + secret},
       .message = Eq("Get \"" + base + "/slow\": client timeout exceeded"),
       .timeout = 300ms,
       .code = kTimeoutCode},
      {.name = "context deadline",
       .req = {.method = "GET", .url = base + "/slow" + secret},
       .message = Eq("Get \"" + base + "/slow\": context deadline exceeded"),
       .ctx = Ctx::shortDeadline,
       .code = base::kContextDeadlineExceeded},
      {.name = "context canceled before sending",
       .req = {.method = "POST", .url = base + "/echo" + secret, .body = "x"},
       .message = Eq("Post \"" + base + "/echo\": context canceled"),
       .sentNothing = true,
       .ctx = Ctx::canceled,
       .code = base::kContextCanceled},
      {.name = "certificate from a stranger",
       .req = {.method = "GET", .url = base + "/echo" + secret},
       .message = AllOf(StartsWith("Get \"" + base + "/echo\": tls: "), HasSubstr("certificate")),
       .sentNothing = true,
       .certFile = *strangerCert_},
      {.name = "no trust configured",
       .req = {.method = "GET", .url = base + "/echo" + secret},
       .message = AllOf(StartsWith("Get \"" + base + "/echo\": tls: "), HasSubstr("certificate")),
       .sentNothing = true,
       .trustNone = true},
      {.name = "certificate for another host",
       .req = {.method = "GET", .url = otherHost_->URL("/echo") + secret},
       .message = AllOf(StartsWith("Get \"" + otherHost_->URL("/echo") + "\": tls: "), HasSubstr("certificate")),
       .sentNothing = true},
      {.name = "CR LF in a header value",
       .req = {.method = "PUT", .url = base + "/echo" + secret, .headers = {{"X-Name", "SECRET\r\nX-Evil: 1"}}},
       .message = Eq("Put \"" + base + "/echo\": net/http: invalid header field value for \"X-Name\""),
       .sentNothing = true},
      {.name = "LF in a header value",
       .req = {.method = "GET", .url = base + "/echo", .headers = {{"Authorization", "Bearer SECRET\nX: y"}}},
       .message = Eq("Get \"" + base + "/echo\": net/http: invalid header field value for \"Authorization\""),
       .sentNothing = true},
      {.name = "NUL in a header value",
       .req = {.method = "GET", .url = base + "/echo", .headers = {{"X-Name", std::string("SECRET\0x", 8)}}},
       .message = Eq("Get \"" + base + "/echo\": net/http: invalid header field value for \"X-Name\""),
       .sentNothing = true},
      {.name = "CR in a header name",
       .req = {.method = "GET", .url = base + "/echo", .headers = {{"X-\rName", "v"}}},
       .message = Eq("Get \"" + base + "/echo\": net/http: invalid header field name \"X-\\rName\""),
       .sentNothing = true},
      {.name = "colon in a header name",
       .req = {.method = "GET", .url = base + "/echo", .headers = {{"X-Evil: 1\nX", "v"}}},
       .message = Eq("Get \"" + base + "/echo\": net/http: invalid header field name \"X-Evil: 1\\nX\""),
       .sentNothing = true},
      {.name = "space in the URL",
       .req = {.method = "GET", .url = base + "/a b" + secret},
       .message = Eq("Get \"" + base + "/a b\": invalid URL: control character or space"),
       .sentNothing = true},
      {.name = "CR LF in the URL",
       .req = {.method = "GET", .url = base + "/a\r\nHost: x" + secret},
       .message = Eq("Get \"" + base + "/a\\r\\nHost: x\": invalid URL: control character or space"),
       .sentNothing = true},
      {.name = "NUL in the URL",
       .req = {.method = "GET", .url = base + std::string("/a\0b", 4) + secret},
       .message = Eq("Get \"" + base + "/a\\x00b\": invalid URL: control character or space"),
       .sentNothing = true},
      {.name = "another scheme",
       .req = {.method = "GET", .url = "ftp://127.0.0.1/x" + secret},
       .message = Eq("Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"")},
      {.name = "a reader giving less than its size",
       .req = {.method = "PUT", .url = base + "/echo" + secret, .bodyReader = UnevenReader("abc"), .bodySize = 4},
       .message = Eq("Put \"" + base + "/echo\": request body shorter than its size")},
      {.name = "a reader failing",
       .req = {.method = "PUT", .url = base + "/echo", .bodyReader = [](char*, size_t) { return kReadFailed; }},
       .message = Eq("Put \"" + base + "/echo\": reading the request body failed")},
  };
  // Each case builds its own Client with the case's timeout and a 16 MiB cap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> certFile;
    if (c.certFile) certFile.emplace("SSL_CERT_FILE", c.certFile->c_str());
    // Unsetting SSL_CERT_FILE, together with SSL_CERT_DIR unset below, leaves the client with no
    // trust anchors from the environment.
    if (c.trustNone) certFile.emplace("SSL_CERT_FILE", nullptr);
    ScopedEnv certDir("SSL_CERT_DIR", nullptr);
    // Both branches give a context and its cancel function; shortDeadline ends after 300 ms, while
    // /slow holds the request for up to 10 s.
    auto [ctx, cancel] = c.ctx == Ctx::shortDeadline ? Context::WithTimeout(Context::Background(), 300ms)
                                                     : Context::WithCancel(Context::Background());
    // Cancelled before Do, so the request must fail without reaching the server.
    if (c.ctx == Ctx::canceled) cancel();
    const int before = server_->Requests() + otherHost_->Requests();
    auto resp = Client(ClientOptions{c.timeout, 16 << 20}).Do(ctx, c.req);
    // Releases the context in every case, whether it was already cancelled or not.
    cancel();
    ASSERT_FALSE(resp) << "status " << resp->status;
    EXPECT_THAT(resp.error().Message(), c.message);
    // Guards the header values too: several cases put SECRET in the header that is refused.
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("SECRET")));
    if (!c.code.empty()) {
      EXPECT_TRUE(resp.error().HasCode(c.code));
    }
    // Counts both servers, since the "certificate for another host" case targets otherHost.
    if (c.sentNothing) {
      EXPECT_EQ(server_->Requests() + otherHost_->Requests(), before);
    }
  }
}

TEST_F(HttpsTest, CancelsFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The held count from before this request; WaitHeld returns once the count goes past it, meaning
  // this request is being held by the server.
  const size_t held = server_->Held();
  // cancel is captured by copy under its own name because a structured binding cannot be captured
  // before C++20. After 10 s without a hold, WaitHeld gives up and the cancel still comes.
  std::thread canceller([&, cancel = cancel] {
    server_->WaitHeld(held);
    cancel();
  });
  auto resp = Client().Do(ctx, Request{.method = "GET", .url = server_->URL("/slow")});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"" + server_->URL("/slow") + "\": context canceled");
  // The error must be recognizable as a cancellation through Context, not only by its wording.
  EXPECT_TRUE(Context::IsCanceled(resp.error()));
}


// Header bytes as RFC 9110 allows them: every control character but HTAB is refused before
// anything is sent, in names (which must be tokens) and in values (VT and DEL were seen reaching
// the wire in a Content-Type); HTAB, space and bytes 0x80-0xff in a value go out as given.
TEST_F(HttpsTest, RefusesControlCharactersInHeaders) {
  // Header bytes under RFC 9110: every control character except HTAB, and also DEL, is refused in
  // values; in names, every control character including HTAB, DEL and space is refused. That makes
  // 68 refused cases and 3 sent ones.
  struct Case {
    std::string name;
    std::string header;
    std::string value;
    bool sent;
  };
  std::vector<Case> cases;
  auto control = [](int c) { return fmt::format("0x{:02x}", c); };
  for (int c = 0; c < 0x20; ++c) {
    // HTAB is allowed inside a value, so it appears only among the cases that are sent.
    if (c == '\t') continue;
    cases.push_back({"value with " + control(c), "X-Name", "a" + std::string(1, static_cast<char>(c)) + "b", false});
  }
  for (int c : {0x7f}) {
    cases.push_back({"value with " + control(c), "X-Name", "a" + std::string(1, static_cast<char>(c)) + "b", false});
  }
  // Tab is not skipped here: a name must be a token, which excludes HTAB too.
  for (int c = 0; c < 0x20; ++c) {
    cases.push_back({"name with " + control(c), "X-" + std::string(1, static_cast<char>(c)) + "N", "v", false});
  }
  cases.push_back({"name with 0x7f", "X-\x7fN", "v", false});
  cases.push_back({"name with a space", "X- N", "v", false});
  cases.push_back({"content type ending in VT", "Content-Type", "text/plain\x0b", false});
  cases.push_back({"content type ending in DEL", "Content-Type", "text/plain\x7f", false});
  cases.push_back({"value with HTAB and spaces inside", "X-Name", "a \t b", true});
  cases.push_back({"value with bytes 0x80-0xff", "X-Name", "caf\xc3\xa9 \x80\xff", true});
  cases.push_back({"value with every visible byte", "X-Name", "!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", true});

  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = server_->Requests();
    auto resp = client.Do(Context::Background(),
                          Request{.method = "GET", .url = server_->URL("/echo"), .headers = {{c.header, c.value}}});
    if (c.sent) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(server_->Last().Header(c.header, "-"), c.value);
      continue;
    }
    ASSERT_FALSE(resp) << "status " << resp->status;
    EXPECT_TRUE(resp.error().HasCode(kInvalidRequestCode)) << resp.error().Message();
    // Only the name cases use a header other than X-Name or Content-Type, which selects the
    // expected wording; refused names are compared only as far as "X-".
    const bool badName = c.header != "X-Name" && c.header != "Content-Type";
    const std::string why = badName ? "net/http: invalid header field name \"X-"
                                    : "net/http: invalid header field value for \"" + c.header + "\"";
    EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + server_->URL("/echo") + "\": " + why));
    // Refused before sending: the server's request count must not move.
    EXPECT_EQ(server_->Requests(), before);
  }
}

// A loopback port whose connections the kernel completes and nobody ever answers: listening,
// never accepting.
class SilentPort {
 public:
  // The kernel completes connections to a listening socket without accept, so a client connects
  // and then waits forever for a reply or a TLS ServerHello.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    // If any of bind, listen or getsockname fails, port_ stays 0, which the tests assert against.
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.Get(), 64) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      // getsockname reads back the port the kernel chose for port 0, in network byte order.
      port_ = ntohs(a.sin_port);
    }
  }
  int Port() const { return port_; }
  std::string URL(std::string_view scheme) const { return fmt::format("{}://127.0.0.1:{}/never", scheme, port_); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
};

// How often the calling thread has blocked so far (voluntary context switches).
long blockedSoFar() {
  // Linux-specific: this file describes only the calling thread, so switches made by other threads
  // are not counted.
  std::ifstream in("/proc/thread-self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  // -1 when the field is missing; the test asserts the first reading is not negative.
  return -1;
}

// The wait ends on the Context's descriptor: a cancel from another thread ends a request to a
// server that never answers at once (the bound is generous; cancellation itself wakes the
// waiter within a millisecond), over plain HTTP and during a TLS handshake. The trust store is
// one certificate: reading the system's whole bundle is work of its own that no wait interrupts.
TEST(SilentServerTest, CancellationEndsTheWaitPromptly) {
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  TempDir dir;
  // A single certificate as the trust store keeps bundle loading out of the measured wait; the
  // server never sends a certificate anyway.
  ScopedEnv trust("SSL_CERT_FILE", MakeCert(dir.Path(), "ca", "127.0.0.1", "IP:127.0.0.1").cert.c_str());
  ScopedEnv trustDir("SSL_CERT_DIR", nullptr);
  Client client;
  // 2 schemes times 5 rounds, 10 requests, each cancelled 100 ms after it starts.
  for (std::string_view scheme : {"http", "https"}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(fmt::format("{} round {}", scheme, round));
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      // Written by the canceller just before cancel and read after join, so the gap measured is
      // from cancel to return.
      std::atomic<base::Clock::time_point> cancelledAt{};
      std::thread canceller([&, cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancelledAt = base::Clock::now();
        cancel();
      });
      auto resp = client.Do(ctx, Request{.method = "GET", .url = silent.URL(scheme)});
      const auto returnedAt = base::Clock::now();
      canceller.join();
      ASSERT_FALSE(resp) << "status " << resp->status;
      EXPECT_EQ(resp.error().Message(), "Get \"" + silent.URL(scheme) + "\": context canceled");
      EXPECT_TRUE(Context::IsCanceled(resp.error()));
      // 500 ms is the bound allowed between the cancel and Do returning.
      EXPECT_LT(returnedAt - cancelledAt.load(), 500ms);
    }
  }
}

// The same for the Context's deadline, and the wait wakes for nothing else: over 600 ms of
// waiting the calling thread blocks a handful of times, where a wake-up every 50 ms would make
// it block a dozen.
TEST(SilentServerTest, TheDeadlineEndsTheWaitWithoutWakingOnAClock) {
  SilentPort silent;
  ASSERT_NE(silent.Port(), 0);
  Client client;
  // Its refusal comes back at once, so the warm-up request ends quickly whatever it loads.
  RefusingPort refusing;
  // Loads libcurl first, so that its loading is not counted.
  (void)client.Do(Context::Background(),
                  Request{.method = "GET", .url = fmt::format("http://127.0.0.1:{}/", refusing.Port())});

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 600ms);
  const auto start = base::Clock::now();
  const long blockedBefore = blockedSoFar();
  auto resp = client.Do(ctx, Request{.method = "GET", .url = silent.URL("http")});
  // Counts only the voluntary blocks of this thread during the one request.
  const long blocked = blockedSoFar() - blockedBefore;
  const auto took = base::Clock::now() - start;
  cancel();
  ASSERT_FALSE(resp) << "status " << resp->status;
  EXPECT_EQ(resp.error().Message(), "Get \"" + silent.URL("http") + "\": context deadline exceeded");
  EXPECT_TRUE(Context::IsDeadlineExceeded(resp.error()));
  // The deadline must not end the wait early, nor by more than 500 ms late.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 600ms + 500ms);
  ASSERT_GE(blockedBefore, 0);
  // At most 5 blocks in about 600 ms; a periodic wake-up every 50 ms would give about 12.
  EXPECT_LE(blocked, 5) << "the request blocked " << blocked << " times in " << (took / 1ms) << " ms";
}

// ---- libcurl loaded at the first request ----

bool curlMapped() {
  // Looks for any mapping whose path contains "/libcurl", whatever its version suffix.
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("/libcurl") != std::string::npos) return true;
  }
  return false;
}

// The modes this test program runs in when started by the tests below, before main and instead
// of the tests: a fresh process, whose mappings show only what its own start and its requests loaded.
int childMain(std::string_view mode) {
  // Returns 1 after printing the reason on any unexpected result, 0 on success, and 2 for an
  // unknown mode.
  Client client;
  if (mode == "lazy") {
    if (curlMapped()) return std::puts("libcurl mapped at start"), 1;
    auto refused = client.Do(Context::Background(), Request{.method = "PUT",
                                                            .url = "http://127.0.0.1:1/x",
                                                            .headers = {{"Content-Type", "text/plain\x0b"}}});
    if (refused || !refused.error().HasCode(kInvalidRequestCode)) return std::puts("bad header not refused"), 1;
    if (curlMapped()) return std::puts("libcurl mapped for a refused request"), 1;
    // A refusing port gives a real network attempt that fails fast; the printed message lets the
    // parent check for "connection refused".
    RefusingPort port;
    const std::string url = fmt::format("http://127.0.0.1:{}/x", port.Port());
    auto sent = client.Do(Context::Background(), Request{.method = "GET", .url = url});
    if (sent) return std::puts("a refusing port answered"), 1;
    std::printf("%s\n", sent.error().Message().c_str());
    if (!curlMapped()) return std::puts("libcurl not mapped after a request"), 1;
    return 0;
  }
  if (mode == "broken") {
    // Two requests, so a failed load must fail the second request the same way rather than crash
    // or go ahead; the parent expects the same line twice.
    for (int i = 0; i < 2; ++i) {
      // The ?secret query must not appear in the printed message; the parent's expected text omits
      // it.
      auto resp = client.Do(Context::Background(), Request{.method = "GET", .url = "http://127.0.0.1:1/x?secret"});
      if (resp) return std::puts("a request went out"), 1;
      std::printf("%s\n", resp.error().Message().c_str());
    }
    return 0;
  }
  return 2;
}

// A namespace-scope initializer, so it runs before main; in a child it never returns and the tests
// never start. [[maybe_unused]] because only its side effect matters.
[[maybe_unused]] const bool kChild = [] {
  const char* mode = std::getenv("TARVINEX_HTTPCLIENT_TEST_CHILD");
  if (mode == nullptr) return false;
  int code = childMain(mode);
  // _Exit skips stdio flushing and exit handlers, so output is flushed by hand for the parent to
  // read.
  std::fflush(stdout);
  std::_Exit(code);
}();

base::ProcessResult runChild(const std::string& mode, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env;
  // The child gets this whole environment, then the mode, then any extra entries.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("TARVINEX_HTTPCLIENT_TEST_CHILD=" + mode);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // Re-executes this same test binary through /proc/self/exe, with a 60 s limit.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = base::RunProcess(Context::Background(),
                            base::ProcessOptions{.path = self, .argv = {self}, .env = env, .timeout = 60s});
  EXPECT_TRUE(r) << r.error().Message();
  // A failed start is recorded as a test failure, and an empty ProcessResult is returned so
  // callers can keep going.
  return r ? *r : base::ProcessResult{};
}

// A library's path, found through one of its functions.
std::string libraryPath(const char* soname, const char* symbol) {
  // dlsym finds the symbol and dladdr reports the file holding it, which is the loaded path. The
  // result is empty if any step fails.
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  Dl_info info{};
  if (h == nullptr || dladdr(dlsym(h, symbol), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(CurlLibraryTest, SaysWhatTheLoaderMissed) {
  const std::string zlib = libraryPath("libz.so.1", "zlibVersion");
  ASSERT_FALSE(zlib.empty());
  struct Case {
    std::string soname;
    ::testing::Matcher<std::string> error;  // empty: loads
  };
  // A missing file, a real library that lacks curl_global_init, and curl's own soname, which must
  // load with no error.
  const std::vector<Case> cases = {
      {"libtarvinex-absent.so.0", Eq("libtarvinex-absent.so.0: cannot open shared object file: No such file or directory")},
      {zlib, Eq(zlib + ": undefined symbol: curl_global_init")},
      {internal::kCurlSoname, Eq("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = internal::OpenCurlLibrary(c.soname.c_str());
    EXPECT_THAT(lib ? std::string() : lib.error().Message(), c.error);
  }
}

// Neither start-up nor constructing a Client nor a request refused before sending loads libcurl.
// This also fails when anything that this test program links pulls in -lcurl again.
TEST(CurlLibraryTest, LoadsOnlyForARequestThatGoesOut) {
  // The child does all of its checking itself; an empty FailureText means it ended without
  // failure.
  auto r = runChild("lazy");
  EXPECT_EQ(r.FailureText(), "") << r.stdoutData << r.stderrData;
  EXPECT_THAT(r.stdoutData, HasSubstr("connection refused"));
}

// A libcurl.so.4 that lacks curl's functions (a copy of zlib, found first through
// LD_LIBRARY_PATH) fails each request with the loader's words, and nothing crashes.
TEST(CurlLibraryTest, ABrokenLibraryFailsTheRequestClearly) {
  TempDir dir;
  const std::string zlib = libraryPath("libz.so.1", "zlibVersion");
  ASSERT_FALSE(zlib.empty());
  // A copy of zlib named with curl's soname, in a directory that LD_LIBRARY_PATH puts ahead of the
  // system's.
  const fs::path fake = dir.Path() / internal::kCurlSoname;
  fs::copy_file(zlib, fake);
  auto r = runChild("broken", {"LD_LIBRARY_PATH=" + dir.Path().string()});
  EXPECT_EQ(r.FailureText(), "") << r.stdoutData << r.stderrData;
  const std::string want = "Get \"http://127.0.0.1:1/x\": loading libcurl: " + fake.string() +
                           ": undefined symbol: curl_global_init\n";
  // The message names the fake file's full path and the missing symbol, and both requests must
  // print it.
  EXPECT_EQ(r.stdoutData, want + want);
}

TEST(NginxTest, PutsAndGetsFiles) {
  // Skipped rather than failed where nginx is absent.
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  Nginx nginx(dir.Path());
  ASSERT_TRUE(nginx.Ready());
  ScopedEnv trust("SSL_CERT_FILE", nginx.CertFile().c_str());
  Client client;
  const std::string first = Pattern(3 << 20);
  // 14 bytes: "overwritten" plus NUL, CR and LF, followed by 70000 pattern bytes.
  const std::string second = std::string("overwritten\0\r\n", 14) + Pattern(70000);
  const std::string url = nginx.URL("/evidence/run-1/shot.png");

  struct Step {
    std::string name;
    Request req;
    int status;
    std::string stored;
  };
  // The first PUT streams 3 MiB with a known size and must create the file (201); the second sends
  // an in-memory body over it and must replace it (204).
  const std::vector<Step> steps = {
      {"create",
       Request{.method = "PUT",
               .url = url,
               .bodyReader = UnevenReader(first),
               .bodySize = static_cast<int64_t>(first.size())},
       201, first},
      {"overwrite", Request{.method = "PUT", .url = url, .headers = {{"Content-Type", "image/png"}}, .body = second},
       204, second},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto resp = client.Do(Context::Background(), s.req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, s.status);
    // The file on disk must match byte for byte after each step.
    EXPECT_TRUE(ReadFile(nginx.Root() / "evidence/run-1/shot.png") == s.stored);
  }

  auto got = client.Do(Context::Background(), Request{.method = "GET", .url = url});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == second);

  auto moved = client.Do(Context::Background(), Request{.method = "GET", .url = nginx.URL("/redirect")});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 307);
  // Only the ending is checked, so a Location given as an absolute URL also passes.
  EXPECT_THAT(moved->Header("location"), testing::EndsWith("/elsewhere"));
}

}  // namespace
}  // namespace tarvinex::httpclient
