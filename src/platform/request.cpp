/*
 * Carries one JSON request from its options to the envelope's data. Call builds the HTTP request
 * and its headers, sends it through a Transport and turns each failure into a platform error.
 * httpTransport wraps a copy of a client for both Do and Stream. transportError sorts exchange
 * failures into timeout, cancellation or an unreachable server. The default Transport::Stream lets
 * a transport that has only Do serve streaming callers.
 */
#include "platform/request.h"

#include "apienvelope/envelope.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;

class httpTransport : public Transport {
 public:
  explicit httpTransport(httpclient::Client client) : client_(std::move(client)) {}
  base::Expected<httpclient::Response> Do(const base::Context& ctx, const httpclient::Request& req,
                                          size_t maxBody) const override {
    return client_.Do(ctx, req, maxBody);
  }
  base::Expected<httpclient::Response> Stream(const base::Context& ctx, const httpclient::Request& req, size_t,
                                              const std::function<bool(std::string_view)>& onBody) const override {
    return client_.Do(ctx, req, onBody);
  }

 private:
  httpclient::Client client_;
};

// Both the exchange's error and the context's own error are tested, so a deadline or cancellation
// is still named as such when the client reported it some other way. Timeout is tested first, so
// an error that matches both predicates reads as a timeout, not a cancellation.
base::Error transportError(const base::Context& ctx, const base::Error& err) {
  auto ctxErr = ctx.Err();
  auto is = [&](auto pred) { return pred(err) || (ctxErr && pred(*ctxErr)); };
  if (is([](const base::Error& e) { return base::Context::IsDeadlineExceeded(e) || e.HasCode(httpclient::kTimeoutCode); })) {
    return Blocked("platform_request_timeout", "枢霁没有在预期时间内响应");
  }
  if (is([](const base::Error& e) { return base::Context::IsCanceled(e); })) {
    return Blocked("platform_request_cancelled", "请求在收到响应前被取消了");
  }
  return Blocked("platform_transport_unavailable", "连不上枢霁，检查网络后再试");
}

}  // namespace

base::Expected<httpclient::Response> Transport::Stream(const base::Context& ctx, const httpclient::Request& req,
                                                       size_t maxBody,
                                                       const std::function<bool(std::string_view)>& onBody) const {
  TX_TRY(httpclient::Response resp, Do(ctx, req, maxBody));
  // The whole body goes to onBody in one chunk. A refusal marks the reply truncated, as a
  // streaming transport would. The body is then cleared, so callers see it only through onBody.
  if (!resp.body.empty() && !onBody(resp.body)) resp.bodyTruncated = true;
  resp.body.clear();
  return resp;
}

std::shared_ptr<const Transport> NewTransport(const httpclient::Client* client) {
  if (client != nullptr) return std::make_shared<httpTransport>(*client);
  return std::make_shared<httpTransport>(
      httpclient::Client(httpclient::ClientOptions{.timeout = 30s, .maxBodyBytes = kMaxReplyBytes}));
}

base::Expected<std::string> EncodedBodyOrError(base::Expected<std::string> encoded) {
  if (!encoded) return base::Fail(Invalid("platform_request_invalid", "这次请求的内容无法发送"));
  return encoded;
}

base::Expected<std::string> Call(const base::Context& ctx, const Transport& transport, const CallOptions& opts,
                                 int* status) {
  // Reset first, so every return before a reply arrives leaves 0; a refused connection reports 0.
  if (status != nullptr) *status = 0;
  if (opts.address.empty() || opts.method.empty()) {
    return base::Fail(Invalid("platform_request_invalid", "这次请求无法发起"));
  }
  httpclient::Request req;
  req.method = opts.method;
  req.url = opts.address;
  req.headers.emplace_back("Accept", "application/json");
  if (opts.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *opts.body;
  }
  if (!opts.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + opts.bearer);
  if (!opts.idempotencyKey.empty()) req.headers.emplace_back("Idempotency-Key", opts.idempotencyKey);

  auto resp = transport.Do(ctx, req, kMaxReplyBytes);
  if (!resp) {
    // The client's own refusal to form the request, such as a space in the URL, a line break in a
    // header value or a bad method, is the caller's fault, not the network's, and counts as
    // invalid.
    if (resp.error().HasCode(httpclient::kInvalidRequestCode)) {
      return base::Fail(Invalid("platform_request_invalid", "这次请求无法发起"));
    }
    return base::Fail(transportError(ctx, resp.error()));
  }
  // Set before any check on the reply, so a too-large, malformed or error reply still reports its
  // status.
  if (status != nullptr) *status = resp->status;
  if (resp->bodyTruncated) return base::Fail(Blocked("platform_response_too_large", "枢霁的响应过大"));
  auto env = apienvelope::Decode(resp->status, resp->body);
  if (!env) return base::Fail(Blocked("platform_response_invalid", "枢霁的响应格式不对"));
  // The error envelope is checked before the 202 rule, so a pending reply that carries an error
  // reports that error even with acceptPending.
  if (env->err) return base::Fail(PlatformError(resp->status, *env->err));
  if (resp->status == 202 && !opts.acceptPending) {
    return base::Fail(Blocked("platform_result_not_final", "这次请求还没有结果"));
  }
  return std::move(env->data);
}

}  // namespace tarvinex::platform
