#pragma once
// The one-time HTTP server of the sign-in callback: HTTP/1.1 on 127.0.0.1 at a port the system
// picks, one request per connection, every path to one handler. A connection has 10 seconds to
// send its request head. Shutdown stops accepting at once (the port then refuses connections),
// drops connections that have not sent a whole request head, gives requests being answered a
// grace period, then cancels the Context their handler runs under and joins every thread, so
// nothing of the server outlives it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::platform {

struct CallbackRequest {
  std::string method;
  std::string host;      // the Host header (or the host of an absolute request target)
  std::string path;      // decoded
  std::string rawQuery;  // as sent
  // The first value of the query parameter, decoded as a form value; empty when absent.
  std::string Query(std::string_view name) const;
};

struct CallbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs on the connection's thread; ctx ends when the server is shut down past its grace.
using CallbackHandler = std::function<CallbackResponse(const base::Context& ctx, const CallbackRequest& req)>;

class CallbackServer {
 public:
  // Listens on 127.0.0.1:0.
  static base::Expected<std::unique_ptr<CallbackServer>> Listen();
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const { return port_; }
  // Starts serving on a background thread; handlers run under a child of parent.
  base::Status Serve(const base::Context& parent, CallbackHandler handler,
                     std::chrono::milliseconds headerTimeout = std::chrono::seconds(10));
  // Idempotent; see the file comment.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  CallbackServer() = default;
  void acceptLoop();
  void serveConnection(base::UniqueFd conn);

  base::UniqueFd listener_;
  base::UniqueFd stopping_;  // eventfd, readable once Shutdown began
  int port_ = 0;
  std::chrono::milliseconds headerTimeout_{10000};
  CallbackHandler handler_;
  std::optional<base::Context> ctx_;
  std::function<void()> cancel_;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<std::thread> connections_;
  int answering_ = 0;
  bool shutDown_ = false;
};

}  // namespace tarvinex::platform
