#pragma once
// For tests: a fake of the platform's media service over plain HTTP on 127.0.0.1 (cpp-httplib;
// the platform allows http for loopback bases). It logs method, raw path, headers and body of
// every request and answers each "METHOD raw-path" from a script of replies set by the test (the
// last reply of a script repeats), so a sequence of job states drives a --wait. Beside the
// scripted paths it streams zeros at /zeros/<n> (n bytes) and, at /stall/<n>, n zero bytes of a
// longer body, then holds the reply until Release.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_account.h"

namespace tarvinex::testsupport {

using platform::testing::Envelope;
using platform::testing::LoggedRequest;
using platform::testing::Reply;

// A job as the service writes it.
inline std::string JobData(const std::string& id, const std::string& state, const std::string& extra = "") {
  return "{\"jobId\":\"" + id + "\",\"state\":\"" + state + "\"" + extra + "}";
}

class FakeMedia {
 public:
  FakeMedia() {
    using namespace std::chrono_literals;
    srv_.Get(R"(/zeros/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const size_t n = std::stoull(req.matches[1]);
      res.set_content_provider(n, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(1 << 16, '\0');
                                 (void)offset;
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    });
    srv_.Get(R"(/stall/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const size_t n = std::stoull(req.matches[1]);
      res.set_content_provider(n + 1, "application/octet-stream",
                               [this, n](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < n) {
                                   const std::string zeros(n - offset, '\0');
                                   return sink.write(zeros.data(), zeros.size());
                                 }
                                 hold();
                                 return false;
                               });
    });
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::string key = req.method + " " + rawPath(req.target);
      Reply r{404, "{\"error\":{\"code\":\"fake_not_scripted\",\"message\":\"" + key + "\"}}"};
      {
        std::lock_guard lock(mu_);
        auto it = scripts_.find(key);
        if (it != scripts_.end() && !it->second.empty()) {
          r = it->second.front();
          if (it->second.size() > 1) it->second.erase(it->second.begin());
        }
      }
      res.status = r.status;
      if (!r.body.empty()) res.set_content(r.body, r.contentType.c_str());
    };
    srv_.Get(".*", any).Post(".*", any).Put(".*", any).Delete(".*", any);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeMedia() {
    Release();
    srv_.stop();
    thread_.join();
  }
  FakeMedia(const FakeMedia&) = delete;
  FakeMedia& operator=(const FakeMedia&) = delete;

  std::string URL(std::string_view rest = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(rest);
  }

  // Replies to "METHOD raw-path" in turn; the last one repeats.
  void Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    scripts_[method + " " + path] = std::move(replies);
  }
  // An envelope with this data, 200.
  void Set(const std::string& method, const std::string& path, const std::string& data, int status = 200) {
    Script(method, path, {{status, "{\"data\":" + data + ",\"error\":null}"}});
  }

  std::vector<LoggedRequest> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The requests whose raw path (without query) is `path`.
  std::vector<LoggedRequest> Requests(const std::string& path) {
    std::vector<LoggedRequest> out;
    for (auto& r : Log()) {
      if (rawPath(r.target) == path) out.push_back(r);
    }
    return out;
  }

  // Waits until a /stall reply holds (10 s at most).
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static std::string rawPath(const std::string& target) { return target.substr(0, target.find('?')); }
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
  void hold() {
    std::unique_lock lock(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Reply>> scripts_;
  std::vector<LoggedRequest> log_;
  size_t held_ = 0;
  bool released_ = false;
};

}  // namespace tarvinex::testsupport
