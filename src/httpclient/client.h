#pragma once
// The project's one HTTP client, over libcurl. Redirects are never followed (a 3xx is the final
// reply), proxies are never used for loopback hosts, paths are sent as given, certificate and host
// checks are always on (CA from SSL_CERT_FILE / SSL_CERT_DIR when set), and only http and https are
// spoken. Error texts name the method and the URL without its query, fragment or password, e.g.
// `Put "https://127.0.0.1:8443/a/b": connection refused`.
//
// libcurl (libcurl.so.4) is loaded by the first request that is sent, not at program start, so
// commands that speak no HTTP never pay for it; when it cannot be loaded, each request fails with
// the loader's words ("loading libcurl: libcurl.so.4: cannot open shared object file: ...").
// A transfer waits on its sockets and on the Context's descriptor, so cancellation and the
// deadline end it at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvinex::httpclient {

// A bodyReader returns this to abort the request with an error (say, when reading its file failed).
inline constexpr size_t kReadFailed = static_cast<size_t>(-1);

// The code of errors for requests refused before anything was sent: a method or header name that
// is not a token, a header value with a control character other than HTAB, a URL with a control
// character or space or another scheme than http and https.
inline constexpr const char* kInvalidRequestCode = "http_invalid_request";
// The code of the error for an exchange that outlived the client's own time limit
// ("client timeout exceeded"), so callers can tell a timeout from other transport failures.
inline constexpr const char* kTimeoutCode = "http_client_timeout";

struct Request {
  std::string method;  // empty: GET
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Used instead of body when set: fills buf with up to max bytes and returns how many; 0 ends the body.
  std::function<size_t(char* buf, size_t max)> bodyReader;
  // Content-Length for bodyReader; the reader must then give exactly this many bytes.
  // Without it the body is sent chunked.
  std::optional<int64_t> bodySize;
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The reply body went past the cap (or the streaming consumer stopped it): the transfer was cut
  // short and body holds the first cap bytes. A reply over the cap is still a reply, so a caller
  // tells "too large" apart from a network error, which is an error value.
  bool bodyTruncated = false;

  // The first header of that name, ASCII case-insensitively; empty when absent.
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};  // the whole exchange; 0 = none
  size_t maxBodyBytes = 16 << 20;            // reply body cap; 0 = none
  // Where to connect instead, as "HOST:PORT:CONNECT-HOST:CONNECT-PORT" (libcurl's connect-to):
  // the URL's name still decides SNI, the Host header and the certificate check. Set by code
  // only (tests and benchmarks reach a fake by its name); nothing a user writes fills it.
  std::vector<std::string> connectTo;
};

// Copyable; each Do builds its own transfer, so concurrent Do calls on one Client are safe.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // One exchange. Ends early with the Context: the error then wraps the Context's own
  // ("context canceled", "context deadline exceeded"); the client's own limit gives
  // "client timeout exceeded". maxBody 0 takes the options' cap.
  base::Expected<Response> Do(const base::Context& ctx, const Request& req, size_t maxBody = 0) const;

  // The same, but the reply body goes to onBody in chunks, uncapped, whatever the status; the
  // returned Response has no body. onBody returning false stops the transfer and sets bodyTruncated.
  base::Expected<Response> Do(const base::Context& ctx, const Request& req,
                              const std::function<bool(std::string_view chunk)>& onBody) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace tarvinex::httpclient
