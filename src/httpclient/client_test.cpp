#include "httpclient/client.h"

#include <arpa/inet.h>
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
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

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

// The program ignores SIGPIPE process-wide; so does the test, whose servers write to aborted clients.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};
::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "httpclient-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Cert {
  std::string cert;
  std::string key;
};

// A self-signed P-256 certificate for the given subject alternative name.
Cert MakeCert(const fs::path& dir, const std::string& name, const std::string& cn, const std::string& san) {
  Cert c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + cn +
                    " -addext subjectAltName=" + san + " -keyout '" + c.key + "' -out '" + c.cert + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return c;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Bytes that a lossy transfer would change: NUL, CR LF, high bytes, in a pattern that shows reordering.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return s;
}

// A bodyReader handing out data in uneven pieces.
std::function<size_t(char*, size_t)> UnevenReader(std::string data) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state](char* buf, size_t max) {
    auto& [bytes, off] = *state;
    size_t n = std::min({max, size_t{7001}, bytes.size() - off});
    std::memcpy(buf, bytes.data() + off, n);
    off += n;
    return n;
  };
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;

  // The header's value, or `absent`.
  std::string Header(const std::string& name, const std::string& absent = "") const {
    auto it = headers.find(name);
    return it == headers.end() ? absent : it->second;
  }
};

// An HTTPS server on 127.0.0.1: /echo records and echoes the request, /slow holds a request until
// Release, /redirect and /fail answer 307 and 503, /bytes?n= answers n bytes.
class FakeServer {
 public:
  FakeServer(const Cert& c) : srv_(c.cert.c_str(), c.key.c_str()) {
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_ = Seen{req.method, req.body, req.headers};
      }
      res.set_content(req.body, "application/octet-stream");
    };
    srv_.Get("/echo", echo).Put("/echo", echo).Post("/echo", echo).Delete("/echo", echo);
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
      res.set_content(Pattern(std::stoul(req.get_param_value("n"))), "application/octet-stream");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      Hold();
      res.set_content("late", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeServer() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string URL(std::string_view rest) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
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
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ > n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }

 private:
  // Bounded, so a request that arrives after the last Release cannot keep the server from stopping.
  void Hold() {
    std::unique_lock lock(mu_);
    uint64_t gen = generation_;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return generation_ != gen; });
  }

  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  size_t held_ = 0;
  uint64_t generation_ = 0;
};

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path& d = dir_->Path();
    Cert main = MakeCert(d, "server", "127.0.0.1", "IP:127.0.0.1");
    Cert otherHost = MakeCert(d, "localhost", "localhost", "DNS:localhost");
    Cert stranger = MakeCert(d, "stranger", "127.0.0.1", "IP:127.0.0.1");
    trusted_ = new std::string((d / "trusted.pem").string());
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
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", trusted_->c_str()); }
  void TearDown() override {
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
  const std::string big = Pattern(3 << 20);
  struct Case {
    std::string name;
    std::string method;
    std::string body;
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
    Request req{.method = c.method, .url = server_->URL("/echo"), .headers = c.headers};
    if (c.reader) {
      req.bodyReader = UnevenReader(c.body);
      if (c.sized) req.bodySize = static_cast<int64_t>(c.body.size());
    } else {
      req.body = c.body;
    }
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_FALSE(resp->bodyTruncated);
    EXPECT_EQ(resp->Header("content-type"), "application/octet-stream");
    Seen seen = server_->Last();
    EXPECT_EQ(seen.method, c.method.empty() ? "GET" : c.method);
    EXPECT_TRUE(seen.body == c.body) << "server got " << seen.body.size() << " bytes";
    EXPECT_EQ(seen.headers.count("Expect"), 0u);
    EXPECT_EQ(seen.Header("Content-Type"), c.wantContentType);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.Header(name, "-"), value);
    if (!c.reader && (c.method == "PUT" || c.method == "POST")) {
      EXPECT_EQ(seen.Header("Content-Length"), std::to_string(c.body.size()));
    }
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
  Client client(ClientOptions{5s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = client.Do(Context::Background(), Request{.method = c.method, .url = server_->URL(c.path)});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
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
    EXPECT_TRUE(resp->body == Pattern(c.size).substr(0, c.kept));
  }
}

TEST_F(HttpsTest, StreamsReplyBodies) {
  const size_t size = 1 << 20;
  Request req{"GET", server_->URL("/bytes?n=" + std::to_string(size)), {}, {}, {}, {}};
  Client client(ClientOptions{30s, 4096});

  std::string all;
  auto whole = client.Do(Context::Background(), req, [&](std::string_view chunk) {
    all += chunk;
    return true;
  });
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_FALSE(whole->bodyTruncated);
  EXPECT_TRUE(whole->body.empty());
  EXPECT_TRUE(all == Pattern(size));

  auto stopped = client.Do(Context::Background(), req, [](std::string_view) { return false; });
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->status, 200);
  EXPECT_TRUE(stopped->bodyTruncated);
}

TEST_F(HttpsTest, IgnoresProxiesForLoopback) {
  RefusingPort proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.Port());
  const std::vector<const char*> noProxies = {nullptr, "example.com", "*"};
  Client client;
  for (const char* noProxy : noProxies) {
    SCOPED_TRACE(noProxy != nullptr ? noProxy : "unset");
    ScopedEnv https("https_proxy", proxyURL.c_str());
    ScopedEnv all("ALL_PROXY", proxyURL.c_str());
    ScopedEnv lower("no_proxy", noProxy);
    ScopedEnv upper("NO_PROXY", nullptr);
    auto resp = client.Do(Context::Background(), Request{.method = "GET", .url = server_->URL("/echo")});
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
  }
}

TEST_F(HttpsTest, FailsWithTheMethodAndURLButNoSecrets) {
  RefusingPort refusing;
  const std::string closed = "https://127.0.0.1:" + std::to_string(refusing.Port());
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
       .timeout = 300ms},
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> certFile;
    if (c.certFile) certFile.emplace("SSL_CERT_FILE", c.certFile->c_str());
    if (c.trustNone) certFile.emplace("SSL_CERT_FILE", nullptr);
    ScopedEnv certDir("SSL_CERT_DIR", nullptr);
    auto [ctx, cancel] = c.ctx == Ctx::shortDeadline ? Context::WithTimeout(Context::Background(), 300ms)
                                                     : Context::WithCancel(Context::Background());
    if (c.ctx == Ctx::canceled) cancel();
    const int before = server_->Requests() + otherHost_->Requests();
    auto resp = Client(ClientOptions{c.timeout, 16 << 20}).Do(ctx, c.req);
    cancel();
    ASSERT_FALSE(resp) << "status " << resp->status;
    EXPECT_THAT(resp.error().Message(), c.message);
    EXPECT_THAT(resp.error().Message(), Not(HasSubstr("SECRET")));
    if (!c.code.empty()) {
      EXPECT_TRUE(resp.error().HasCode(c.code));
    }
    if (c.sentNothing) {
      EXPECT_EQ(server_->Requests() + otherHost_->Requests(), before);
    }
  }
}

TEST_F(HttpsTest, CancelsFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  const size_t held = server_->Held();
  std::thread canceller([&, cancel = cancel] {
    server_->WaitHeld(held);
    cancel();
  });
  auto resp = Client().Do(ctx, Request{.method = "GET", .url = server_->URL("/slow")});
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"" + server_->URL("/slow") + "\": context canceled");
  EXPECT_TRUE(Context::IsCanceled(resp.error()));
}

// nginx with WebDAV PUT over TLS on 127.0.0.1, the file store uploads and downloads meet.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : port_(RefusingPort().Port()) {
    Cert c = MakeCert(dir, "nginx", "127.0.0.1", "IP:127.0.0.1");
    cert_ = c.cert;
    root_ = dir / "www";
    fs::create_directories(root_);
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "")
                                      << "daemon off; master_process off; pid " << d
                                      << "/nginx.pid; error_log stderr;\n"
                                      << "events {}\n"
                                      << "http { access_log off;\n"
                                      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d
                                      << "/proxy;\n"
                                      << "  fastcgi_temp_path " << d << "/fastcgi; uwsgi_temp_path " << d
                                      << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
                                      << "  server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate " << c.cert
                                      << "; ssl_certificate_key " << c.key << ";\n"
                                      << "    root " << root_.string()
                                      << "; client_max_body_size 0; dav_methods PUT; create_full_put_path on;\n"
                                      << "    location /redirect { return 307 /elsewhere; } } }\n";
    std::string prefix = d + "/";
    std::string conf = d + "/nginx.conf";
    std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf, "-e", "stderr"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until nginx listens; false when it exited first.
  bool Ready() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (Accepts(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& CertFile() const { return cert_; }
  const fs::path& Root() const { return root_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string cert_;
  fs::path root_;
};

TEST(NginxTest, PutsAndGetsFiles) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir dir;
  Nginx nginx(dir.Path());
  ASSERT_TRUE(nginx.Ready());
  ScopedEnv trust("SSL_CERT_FILE", nginx.CertFile().c_str());
  Client client;
  const std::string first = Pattern(3 << 20);
  const std::string second = std::string("overwritten\0\r\n", 14) + Pattern(70000);
  const std::string url = nginx.URL("/evidence/run-1/shot.png");

  struct Step {
    std::string name;
    Request req;
    int status;
    std::string stored;
  };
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
    EXPECT_TRUE(ReadFile(nginx.Root() / "evidence/run-1/shot.png") == s.stored);
  }

  auto got = client.Do(Context::Background(), Request{.method = "GET", .url = url});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == second);

  auto moved = client.Do(Context::Background(), Request{.method = "GET", .url = nginx.URL("/redirect")});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->status, 307);
  EXPECT_THAT(moved->Header("location"), testing::EndsWith("/elsewhere"));
}

}  // namespace
}  // namespace tarvinex::httpclient
