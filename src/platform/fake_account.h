#pragma once
// For tests: a fake of the platform's account service over HTTPS on 127.0.0.1 (cpp-httplib),
// speaking the platform's wire: JSON bodies, envelope replies with camel-case members. It logs
// every request, answers authorize with a 302 to the redirect address carrying a code and the
// state, checks the code exchange (JSON content type, the exact sorted body, no Authorization
// header, the authorize call's redirect_uri, S256 of the verifier equal to the challenge) and
// lets a test choose the reply of each token endpoint. Trust its certificate with SSL_CERT_FILE.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/signin.h"
#include "testsupport/peers.h"

namespace tarvinex::platform::testing {

using namespace std::chrono_literals;

// One loopback certificate for a whole test suite, trusted through SSL_CERT_FILE while the suite
// runs: Start() from SetUpTestSuite, Stop() from TearDownTestSuite.
class SuiteCert {
 public:
  void Start() {
    dir_.emplace();
    cert_.emplace(testsupport::MakeCert(dir_->Path(), "fake", "127.0.0.1", "IP:127.0.0.1"));
    trust_.emplace("SSL_CERT_FILE", cert_->cert.c_str());
  }
  void Stop() {
    trust_.reset();
    cert_.reset();
    dir_.reset();
  }
  const testsupport::Cert& Get() const { return *cert_; }

 private:
  std::optional<testsupport::TempDir> dir_;
  std::optional<testsupport::Cert> cert_;
  std::optional<testsupport::ScopedEnv> trust_;
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and raw query as sent
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

inline std::string TokenData(const std::string& access, const std::string& refresh, int64_t expiresIn = 3600,
                             const std::string& extra = "") {
  std::string d = "{\"accessToken\":\"" + access + "\",\"tokenType\":\"Bearer\",\"expiresIn\":" +
                  std::to_string(expiresIn);
  if (!refresh.empty()) d += ",\"refreshToken\":\"" + refresh + "\",\"refreshExpiresIn\":86400";
  return d + extra + "}";
}
inline Reply Envelope(const std::string& data) { return {200, "{\"data\":" + data + ",\"error\":null}"}; }

class FakeAccount {
 public:
  // Called for each token request after the fake's own checks; the default replies issue tokens.
  using Handler = std::function<Reply(const LoggedRequest&)>;

  explicit FakeAccount(const testsupport::Cert& c) : srv_(c.cert.c_str(), c.key.c_str()) {
    exchange = [](const LoggedRequest&) {
      return Envelope(TokenData("fake-access-A1b2C3", "fake-refresh-D4e5F6", 3600,
                                ",\"scope\":\"media.generate media.voice.clone\","
                                "\"subject\":{\"userId\":\"u1\",\"displayName\":\" 林小满 \"}"));
    };
    refresh = [](const LoggedRequest&) { return Envelope(TokenData("fake-access-R7s8T9", "", 3600)); };
    revoke = [](const LoggedRequest&) { return Envelope("{\"revoked\":true}"); };
    srv_.Get("/v1/auth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      {
        std::lock_guard lock(mu_);
        redirect_ = req.get_param_value("redirect_uri");
        challenge_ = req.get_param_value("code_challenge");
      }
      if (authorize) {
        send(res, authorize(last()));
        return;
      }
      res.status = 302;
      res.set_header("Location", req.get_param_value("redirect_uri") + "?code=" + httplib::detail::encode_query_param(code) +
                                     "&state=" + httplib::detail::encode_query_param(req.get_param_value("state")));
    });
    srv_.Post("/v1/auth/token/exchange", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      LoggedRequest r = last();
      if (std::string why = checkExchange(req); !why.empty()) {
        {
          std::lock_guard lock(mu_);
          checkFailures_.push_back(why);
        }
        send(res, {400, "{\"error\":{\"code\":\"fake_check_failed\",\"message\":\"" + why + "\"}}"});
        return;
      }
      send(res, exchange(r));
    });
    srv_.Post("/v1/auth/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      ++refreshes_;
      send(res, refresh(last()));
    });
    srv_.Post("/v1/auth/token/revoke", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      send(res, revoke(last()));
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (other) {
        send(res, other(last()));
      } else {
        res.status = 404;
      }
    };
    srv_.Get(".*", any).Post(".*", any).Put(".*", any).Delete(".*", any);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeAccount() {
    Release();
    srv_.stop();
    thread_.join();
  }

  std::string URL(std::string_view rest = "") const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }
  int Port() const { return port_; }
  std::vector<LoggedRequest> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<LoggedRequest> Requests(const std::string& path) {
    std::vector<LoggedRequest> out;
    for (auto& r : Log())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::vector<std::string> CheckFailures() {
    std::lock_guard lock(mu_);
    return checkFailures_;
  }
  int Refreshes() const { return refreshes_; }

  // Holds the calling handler until Release (or 10 s), for stalled replies.
  void Hold() {
    std::unique_lock lock(mu_);
    uint64_t gen = generation_;
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return generation_ != gen; });
  }
  bool WaitHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ > n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++generation_;
    cv_.notify_all();
  }

  std::string code = "fake-code-123";
  Handler exchange;
  Handler refresh;
  Handler revoke;
  Handler authorize;  // replaces the 302 when set
  Handler other;      // every other path

 private:
  // The request is logged as the route sees it (httplib reads the body after pre-routing).
  void record(const httplib::Request& req) {
    LoggedRequest r{req.method, req.target, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[lower] = v;
    }
    std::lock_guard lock(mu_);
    log_.push_back(std::move(r));
  }
  static void send(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    if (!r.body.empty()) res.set_content(r.body, r.contentType.c_str());
  }
  LoggedRequest last() {
    std::lock_guard lock(mu_);
    return log_.back();
  }
  std::string checkExchange(const httplib::Request& req) {
    std::string redirect, challenge;
    {
      std::lock_guard lock(mu_);
      redirect = redirect_;
      challenge = challenge_;
    }
    if (req.get_header_value("Content-Type") != "application/json") return "content type";
    if (req.has_header("Authorization")) return "authorization header";
    // The exact body: sorted members, compact, as the client must send it.
    std::string verifier;
    const std::string prefix = "{\"client_id\":\"tarvinex-cli\",\"code\":\"" + code + "\",\"code_verifier\":\"";
    if (!req.body.starts_with(prefix)) return "body prefix";
    size_t end = req.body.find('"', prefix.size());
    if (end == std::string::npos) return "body verifier";
    verifier = req.body.substr(prefix.size(), end - prefix.size());
    const std::string want = prefix + verifier + "\",\"grant_type\":\"authorization_code\",\"redirect_uri\":\"" +
                             redirect + "\"}";
    if (req.body != want) return "body";
    if (S256(verifier) != challenge) return "pkce";
    return {};
  }

  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<LoggedRequest> log_;
  std::vector<std::string> checkFailures_;
  std::string redirect_;
  std::string challenge_;
  std::atomic<int> refreshes_{0};
  size_t held_ = 0;
  uint64_t generation_ = 0;
};

}  // namespace tarvinex::platform::testing
