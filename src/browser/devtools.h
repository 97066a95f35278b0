#pragma once
// The DevTools client over the browser's private pipe: JSON messages terminated by a NUL byte,
// written to the browser's fd 3 and read from its fd 4. One connection per browser; sessions
// (attached targets) ride on it by their session id. Replies are matched by message id; events
// are buffered in arrival order until a caller looks at them. Single-threaded: the connection
// reads only while a caller waits for a reply or an event.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "json/value.h"

namespace tarvinex::browser {

// The code of an error the browser answered a command with (as opposed to a connection that
// failed or a context that ended).
inline constexpr std::string_view kReplyErrorCode = "devtools_reply_error";

struct Event {
  std::string method;
  std::string sessionId;
  json::Value params;
};

class Connection {
 public:
  // toBrowser is the write end of the pipe the browser reads as fd 3, fromBrowser the read end of
  // the one it writes as fd 4; both are made non-blocking.
  Connection(base::UniqueFd toBrowser, base::UniqueFd fromBrowser);

  // Sends one command and waits for its reply: the reply's "result" object, or an error naming
  // the method and the protocol's message ("devtools Page.navigate: ..."), the context's error,
  // or the end of the connection. params is a complete JSON object ("" for none).
  base::Expected<json::Value> Call(const base::Context& ctx, std::string_view sessionId, std::string_view method,
                                   std::string_view params = "");

  // Takes buffered events in arrival order, reading more until `handle` returns true for one of
  // them (every event before it, and that one, are consumed) or the context ends.
  base::Status WaitEvent(const base::Context& ctx, const std::function<bool(const Event&)>& handle);

  // Drops the events buffered so far.
  void DropEvents() { events_.clear(); }

 private:
  base::Status send(const base::Context& ctx, std::string_view message);
  base::Status readMore(const base::Context& ctx);
  void dispatch(std::string_view message);

  base::UniqueFd to_;
  base::UniqueFd from_;
  int64_t nextId_ = 1;
  std::string inbox_;  // bytes read after the last complete message
  std::map<int64_t, json::Value> replies_;
  std::deque<Event> events_;
  std::string broken_;  // why the connection can no longer be read, once it cannot
};

}  // namespace tarvinex::browser
