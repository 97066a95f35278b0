#pragma once
// The transport every platform request goes through, and the request core of the JSON
// operations: headers, bearer token, idempotency key, the reply size limit, the envelope, the
// rule for 202 and the classification of transport failures.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "json/bind.h"
#include "platform/error.h"

namespace tarvinex::platform {

inline constexpr size_t kMaxReplyBytes = 8 << 20;

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange; the reply body is cut at maxBody bytes (bodyTruncated set). Cancellation and
  // the deadline come from ctx.
  virtual base::Expected<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req,
                                                  size_t maxBody) const = 0;
  // The same exchange with the reply body handed to onBody in chunks, whatever the status;
  // onBody returning false stops the transfer (bodyTruncated set). This default reads the body
  // whole, up to maxBody bytes, and hands it over in one chunk.
  virtual base::Expected<httpclient::Response> Stream(const base::Context& ctx, const httpclient::Request& req,
                                                      size_t maxBody,
                                                      const std::function<bool(std::string_view)>& onBody) const;
};

// Over a copy of the given client (which never follows a redirect, keeping its own time limit),
// or over a fresh one with a limit of 30 seconds for the whole exchange.
std::shared_ptr<const Transport> NewTransport(const httpclient::Client* client = nullptr);

struct CallOptions {
  std::string method;
  std::string address;              // empty: no address could be formed
  std::optional<std::string> body;  // encoded JSON (EncodeBody)
  std::string bearer;               // sent as "Authorization: Bearer ..." when non-empty
  std::string idempotencyKey;       // sent as "Idempotency-Key" when non-empty
  bool acceptPending = false;       // a 202 reply is a result, not "not final"
};

// A request body: compact JSON, members of maps in key order, <, > and & escaped. A value that
// cannot be encoded is invalid "platform_request_invalid".
base::Expected<std::string> EncodedBodyOrError(base::Expected<std::string> encoded);
template <class T>
base::Expected<std::string> EncodeBody(const T& value) {
  return EncodedBodyOrError(json::Marshal(value, json::WriteOptions{.escapeHTML = true, .indent = false}));
}

// One JSON request: the reply's data, or a platform Error. *status (when given) is the reply's
// status whenever a reply arrived, error or not, and 0 otherwise.
base::Expected<std::string> Call(const base::Context& ctx, const Transport& transport, const CallOptions& opts,
                                 int* status = nullptr);

}  // namespace tarvinex::platform
