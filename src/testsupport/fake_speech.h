#pragma once
// For tests and benchmarks: a fake of the outside speech provider of the built-in pack, HTTPS on
// 127.0.0.1 (cpp-httplib with OpenSSL) under a certificate for the provider's host name. It
// records every request (method, path, headers, body bytes) and answers each with the reply set
// last: by default a successful synthesis in the provider's reply shape (base_resp.status_code,
// hex data.audio, extra_info, trace_id).

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvinex::testsupport {

// The endpoint host of the built-in provider manifest; a test checks the two agree.
inline constexpr const char* kSpeechHost = "api.minimax.io";
inline constexpr const char* kSpeechPath = "/v1/t2a_v2";

struct SpeechRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct SpeechReply {
  int status = 200;
  std::string body;
};

// A reply of the provider: `statusCode` in base_resp, the audio as lower-case hex, and the usage
// count unless it is negative.
inline SpeechReply SynthesisReply(const std::string& audio, int statusCode = 0, int usageCharacters = 12) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(audio.size() * 2);
  for (unsigned char c : audio) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  std::string extra = "\"audio_length\":1200,\"audio_size\":" + std::to_string(audio.size()) +
                      ",\"audio_sample_rate\":32000,\"bitrate\":128000,\"audio_format\":\"mp3\"";
  if (usageCharacters >= 0) extra = "\"usage_characters\":" + std::to_string(usageCharacters) + "," + extra;
  return {200, "{\"data\":{\"audio\":\"" + hex + "\",\"status\":2},\"extra_info\":{" + extra +
                   "},\"trace_id\":\"trace-fake-1\",\"base_resp\":{\"status_code\":" + std::to_string(statusCode) +
                   ",\"status_msg\":\"" + (statusCode == 0 ? "success" : "refused") + "\"}}"};
}

class FakeSpeech {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port) with the certificate and key at these paths.
  FakeSpeech(const std::string& certFile, const std::string& keyFile, int port = 0)
      : srv_(certFile.c_str(), keyFile.c_str()) {
    auto any = [this](const httplib::Request& req, httplib::Response& res) {
      SpeechReply reply;
      {
        std::lock_guard lock(mu_);
        SpeechRequest r{req.method, req.path, {}, req.body};
        for (const auto& [name, value] : req.headers) {
          std::string lower;
          for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
          r.headers[lower] = value;
        }
        seen_.push_back(std::move(r));
        reply = reply_;
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    srv_.Get(".*", any).Post(".*", any);
    if (port == 0) {
      port_ = srv_.bind_to_any_port("127.0.0.1");
    } else if (srv_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ <= 0) return;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeSpeech() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeSpeech(const FakeSpeech&) = delete;
  FakeSpeech& operator=(const FakeSpeech&) = delete;

  // 0 when the port could not be bound.
  int Port() const { return port_ > 0 ? port_ : 0; }
  // The connect-to entry that routes the provider's host name to this server.
  std::string ConnectTo() const { return std::string(kSpeechHost) + ":443:127.0.0.1:" + std::to_string(Port()); }

  void Set(SpeechReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::vector<SpeechRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  httplib::SSLServer srv_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  SpeechReply reply_ = SynthesisReply("ID3-fake-audio");
  std::vector<SpeechRequest> seen_;
};

}  // namespace tarvinex::testsupport
