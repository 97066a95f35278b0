// The default transport: MCP as JSON-RPC posted over HTTPS with a fresh session per operation,
// and REST over HTTPS. Replies are capped at 8 MiB. Secrets go only into the credential headers,
// whose copies are wiped when the exchange is over; a secret the HTTP client refuses as a header
// value (CR, LF, NUL) is never sent and never echoed.

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "base/text.h"
#include "base/url.h"
#include "json/reader.h"
#include "json/writer.h"
#include "provider/runtime.h"

namespace tarvinex::provider {
namespace {

using capabilitypack::ProviderManifest;

// 8 << 20 is 8,388,608 bytes. send asks the client for one byte more, so a body of 8,388,609 bytes
// reveals the overflow and cappedBody rejects it, while exactly 8,388,608 passes.
constexpr size_t kMaxReplyBytes = 8 << 20;
// Sent as clientInfo.version in the initialize request, beside the name "tarvinex".
constexpr std::string_view kClientVersion = "v0.8";

// A request whose header values may hold secrets: wiped on every way out.
struct wipedRequest {
  httpclient::Request req;
  wipedRequest() = default;
  wipedRequest(const wipedRequest&) = delete;
  wipedRequest& operator=(const wipedRequest&) = delete;
  // Copying is deleted, so the header values live only in this object; each is zeroed in place
  // before its string frees the buffer.
  ~wipedRequest() {
    for (auto& [name, value] : req.headers) sodium_memzero(value.data(), value.size());
  }
};

// The value of the header `name`, emptied (and wiped) when it was set before, else a new one:
// the caller writes the secret straight into it, so no other copy is left behind.
std::string& headerSlot(httpclient::Request& req, std::string_view name) {
  // Names match case-insensitively, so a credential named "content-type" reuses the fixed
  // Content-Type entry rather than adding a second. Only the first match is reused.
  for (auto& [n, v] : req.headers) {
    if (base::EqualFoldASCII(n, name)) {
      sodium_memzero(v.data(), v.size());
      v.clear();
      return v;
    }
  }
  // The returned reference stays valid only while the vector does not reallocate;
  // credentialHeaders reserves room first for that reason.
  return req.headers.emplace_back(std::string(name), std::string()).second;
}

// After the fixed headers, so they win over them.
void credentialHeaders(httpclient::Request& req, const ProviderManifest& provider, const Secrets& secrets) {
  // Room for all of them at once: a growing list would move earlier values and leave copies.
  req.headers.reserve(req.headers.size() + provider.credentials.size());
  // A credential not placed in a header, or one with no secret supplied, is skipped without error.
  for (const auto& cred : provider.credentials) {
    if (cred.placement != "header") continue;
    auto it = secrets.find(cred.id);
    if (it == secrets.end()) continue;
    std::string& value = headerSlot(req, cred.name);
    // The exact size is reserved, so the appends below never reallocate and leave a stray copy of
    // the secret. With scheme "Bearer" and a 3-byte secret: 6 + 1 + 3 = 10 bytes, giving "Bearer "
    // followed by the secret; an empty scheme gives the bare secret.
    value.reserve(cred.scheme.size() + 1 + it->second.Size());
    if (!cred.scheme.empty()) value.append(cred.scheme).append(" ");
    value.append(it->second.View());
  }
}

// The body, or "provider response exceeds limit".
base::Expected<std::string> cappedBody(httpclient::Response& resp) {
  // A body the client stopped reading at the cap and a body larger than the cap give the same
  // error. The body is moved out, so resp.body is left unspecified.
  if (resp.bodyTruncated || resp.body.size() > kMaxReplyBytes) return base::Fail("provider response exceeds limit");
  return std::move(resp.body);
}

base::Expected<httpclient::Response> send(const httpclient::Client& client, const base::Context& ctx,
                                          const httpclient::Request& req) {
  return client.Do(ctx, req, kMaxReplyBytes + 1);
}

// The value's bytes inside `source`.
std::string rawOf(std::string_view source, const json::Value& v) { return std::string(source.substr(v.begin, v.end - v.begin)); }

// The first data line of an event stream that is not a notification: an SDK server that logs
// during a call sends its notifications/message events before the result.
base::Expected<std::string> eventStreamPayload(std::string_view body) {
  // The loop runs while start <= size, so a last line without a newline is still read. For a
  // notification line "data: {"method":"notifications/message",...}" followed by "data:
  // {"id":1,"result":{}}", the first is skipped and the second returned. Data that is not JSON is
  // returned as is, for rpcResult to reject.
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = base::TrimSpace(body.substr(start, end - start));
    start = end + 1;
    if (!line.starts_with("data:")) continue;
    // Text after "data:" is trimmed; an empty data line is skipped rather than ending the search.
    std::string_view data = base::TrimSpace(line.substr(5));
    if (data.empty()) continue;
    if (auto v = json::Parse(data); v && v->IsObject() && v->Find("method") != nullptr) continue;
    return std::string(data);
  }
  return base::Fail("provider event stream has no JSON data");
}

// A JSON-RPC answer's raw result.
base::Expected<std::string> rpcResult(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !(v->IsObject() || v->IsNull())) return base::Fail("provider JSON-RPC response is invalid");
  // Any non-null "error" member fails, even beside a result, and its contents are not passed on.
  if (const json::Value* err = v->Find("error"); err != nullptr && !err->IsNull()) {
    return base::Fail("provider JSON-RPC response is invalid");
  }
  const json::Value* result = v->Find("result");
  if (result == nullptr) return base::Fail("provider JSON-RPC response is invalid");
  // The result's bytes are copied from the payload as sent, not re-serialised.
  return rawOf(payload, *result);
}

// With no id the message is a notification: no "id" member is written. Members go out in the order
// id, jsonrpc, method, params, and params is inserted raw, so it must already be JSON text.
std::string rpcMessage(std::optional<int64_t> id, std::string_view method, std::string_view params) {
  json::Writer w;
  w.BeginObject();
  if (id) {
    w.Key("id");
    w.Int(*id);
  }
  w.Key("jsonrpc");
  w.String("2.0");
  w.Key("method");
  w.String(method);
  w.Key("params");
  w.Raw(params);
  w.EndObject();
  return w.Take();
}

// {"tools":[{"name","inputSchema"}]}, read tolerantly.
base::Expected<std::vector<RemoteTool>> toolList(std::string_view bytes) {
  auto v = json::Parse(bytes);
  // These failures carry an empty message; both callers replace it with their own.
  if (!v || !(v->IsObject() || v->IsNull())) return base::Fail("");
  std::vector<RemoteTool> tools;
  const json::Value* list = v->Find("tools");
  // A missing or null "tools" is an empty list, not a failure.
  if (list == nullptr || list->IsNull()) return tools;
  if (!list->IsArray()) return base::Fail("");
  for (const auto& item : list->items) {
    if (item.IsNull()) {
      // A null entry keeps its place as a RemoteTool with no name and no schema.
      tools.push_back({});
      continue;
    }
    if (!item.IsObject()) return base::Fail("");
    RemoteTool t;
    if (const json::Value* name = item.Find("name"); name != nullptr && !name->IsNull()) {
      if (!name->IsString()) return base::Fail("");
      t.name = name->text;
    }
    // The schema is kept as raw bytes, whatever its JSON type, and is not checked here.
    if (const json::Value* schema = item.Find("inputSchema"); schema != nullptr) t.inputSchema.bytes = rawOf(bytes, *schema);
    tools.push_back(std::move(t));
  }
  return tools;
}

// The reply of tools/call: structuredContent when given, else the content reduced to type and text.
base::Expected<CallReply> toolCallReply(std::string_view result) {
  auto fail = [] { return base::Fail("provider tool response is invalid"); };
  auto v = json::Parse(result);
  if (!v || !(v->IsObject() || v->IsNull())) return fail();
  CallReply reply;
  // isError must be a boolean when present and not null; a null or absent flag leaves the reply's
  // default.
  if (const json::Value* flag = v->Find("isError"); flag != nullptr && !flag->IsNull()) {
    if (!flag->IsBool()) return fail();
    reply.isError = flag->boolean;
  }
  const json::Value* content = v->Find("content");
  json::Writer w;
  w.BeginObject();
  w.Key("content");
  if (content == nullptr || content->IsNull()) {
    w.Null();
  } else {
    if (!content->IsArray()) return fail();
    w.BeginArray();
    for (const auto& item : content->items) {
      if (!item.IsObject() && !item.IsNull()) return fail();
      // Each item is cut down to type and text, with a missing or null field written as an empty
      // string and other members dropped: {"type":"text","text":"hi","x":1} becomes
      // {"type":"text","text":"hi"}, and a null item gets both fields empty.
      std::string fields[2];
      const char* names[2] = {"type", "text"};
      for (int i = 0; i < 2; ++i) {
        const json::Value* f = item.IsObject() ? item.Find(names[i]) : nullptr;
        if (f == nullptr || f->IsNull()) continue;
        if (!f->IsString()) return fail();
        fields[i] = f->text;
      }
      w.BeginObject();
      w.Key("type");
      w.String(fields[0]);
      w.Key("text");
      w.String(fields[1]);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  const json::Value* structured = v->Find("structuredContent");
  // A non-null structuredContent is returned raw and the rebuilt content is discarded, but content
  // has already been validated, so a malformed content array fails even then.
  reply.body = structured != nullptr && !structured->IsNull() ? rawOf(result, *structured) : w.Take();
  return reply;
}

// Go's shortest 'g' text of a float64: plain decimal for exponents -4 to 5, else 1e+06, 1e-05.
std::string queryNumber(std::string_view literal) {
  double d = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  // Text that does not parse as a number is sent unchanged.
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::string(literal);
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double;
  // its exponent decides the form below.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  const size_t e = text.find('e');
  int exp = 0;
  // Skips a "+" after the "e" but keeps a "-": "1e+06" gives 6 and "1e-05" gives -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // Traced: "1000000" becomes "1e+06", exponent 6, returned as is; "123.5" becomes "1.235e+02",
  // exponent 2, so the fixed "123.5" is used; "0.0001" has exponent -4 and gives "0.0001".
  if (exp < -4 || exp >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

// Form encoding: unreserved bytes as they are, space as "+", every other byte %XX.
std::string formEscape(std::string_view s) {
  // Hex digits are uppercase: "a b/c" becomes "a+b%2Fc".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A "%" needs two more characters: in "a%4" (size 3) at i = 1, 1 + 2 >= 3, so the text is
      // rejected.
      if (i + 2 >= s.size()) return std::nullopt;
      unsigned value = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
      // Both characters must be hex digits: with "%4g" parsing stops after one digit, p falls
      // short and nullopt is returned.
      if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The URL's query as parameters (pairs with a bad escape or a ";" dropped), then the
// arguments' members in their place, written sorted by name.
base::Expected<std::string> restQuery(std::string_view rawQuery, std::string_view arguments) {
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  while (start < rawQuery.size()) {
    size_t end = rawQuery.find('&', start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, end - start);
    start = end + 1;
    // Empty pairs, such as the one "&&" produces, and pairs containing ";" are skipped. A pair
    // with no "=" gets an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // A repeated key keeps every value in arrival order.
    params[*key].push_back(*value);
  }
  // Arguments that are not JSON fail with the parser's error.
  TX_TRY(json::Value args, json::Parse(arguments));
  if (!args.IsObject()) return base::Fail("provider GET arguments are not an object");
  std::map<std::string, std::string> members;
  for (const auto& m : args.members) {
    switch (m.value.type) {
      case json::Type::String:
        members[m.key] = m.value.text;
        break;
      case json::Type::Bool:
        members[m.key] = m.value.boolean ? "true" : "false";
        break;
      case json::Type::Number:
        // Numbers pass through queryNumber, so 1000000 is sent as 1e+06; arrays, objects and null
        // fall to the default and are written as compact JSON.
        members[m.key] = queryNumber(m.value.text);
        break;
      default:
        members[m.key] = json::Compact(m.value);
    }
  }
  // An argument replaces every URL value with the same key. Traced: query "b=1&a=x&a=y" with
  // arguments {"b":2} gives "a=x&a=y&b=2", the keys in the map's byte order.
  for (auto& [key, value] : members) params[key] = {std::move(value)};
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += formEscape(key) + "=" + formEscape(value);
    }
  }
  return out;
}

base::Unexpected<base::Error> stdioRefused() {
  // Reported as blocked rather than as a plain failure.
  return base::Fail(NewRuntimeError(kErrorBlocked, "provider_stdio_requires_enforced_transport"));
}

struct restReply {
  std::string body;
  bool isError = false;
};

base::Expected<restReply> restCall(const httpclient::Client& client, const base::Context& ctx,
                                   const ProviderManifest& provider, std::string_view method, std::string_view path,
                                   std::string_view arguments, const Secrets& secrets, std::string_view idempotencyKey) {
  TX_TRY(base::URL endpoint, base::ParseURL(provider.transport.endpoint));
  TX_TRY(base::URL ref, base::ParseURL(path));
  base::URL url = base::ResolveReference(endpoint, ref);
  wipedRequest w;
  w.req.method = std::string(method);
  // Only POST carries the arguments as its body; every other method folds them into the query and
  // sends no body.
  if (method == "POST") {
    w.req.body = std::string(arguments);
  } else {
    TX_TRY(std::string query, restQuery(url.hasQuery ? url.rawQuery : "", arguments));
    url.rawQuery = std::move(query);
    // hasQuery follows the result, so no bare "?" is written when the query ends up empty.
    url.hasQuery = !url.rawQuery.empty();
  }
  w.req.url = url.String();
  w.req.headers = {{"Content-Type", "application/json"}};
  if (!idempotencyKey.empty()) w.req.headers.emplace_back("Idempotency-Key", std::string(idempotencyKey));
  credentialHeaders(w.req, provider, secrets);
  TX_TRY(httpclient::Response resp, send(client, ctx, w.req));
  // The size cap is checked before the status, so an oversized error page fails as over the limit.
  TX_TRY(std::string body, cappedBody(resp));
  // 402 and 429 become a blocked quota error and any status of 500 or more a plain failure; any
  // other status outside 200–299, such as 404, still returns its body, flagged isError.
  if (resp.status == 402 || resp.status == 429) return base::Fail(NewRuntimeError(kErrorBlocked, "provider_quota_unavailable"));
  if (resp.status >= 500) return base::Fail("provider service unavailable");
  return restReply{std::move(body), resp.status < 200 || resp.status > 299};
}

}  // namespace

struct DefaultTransport::mcpSession {
  std::string id;
};

// Copies of this transport share next_ through the shared pointer, so JSON-RPC ids keep rising
// across all of them.
DefaultTransport::DefaultTransport(std::optional<httpclient::Client> client)
    : client_(client ? *client : httpclient::Client()), next_(std::make_shared<std::atomic<int64_t>>(0)) {}

std::shared_ptr<DefaultTransport> NewDefaultTransport(std::optional<httpclient::Client> client) {
  return std::make_shared<DefaultTransport>(std::move(client));
}

base::Expected<std::string> DefaultTransport::mcpRequest(const base::Context& ctx, const ProviderManifest& provider,
                                                         const Secrets& secrets, mcpSession& session,
                                                         std::string_view method, std::string_view params) const {
  wipedRequest w;
  w.req.method = "POST";
  w.req.url = provider.transport.endpoint;
  // fetch_add returns the old value, so the first request through this counter gets id 1.
  w.req.body = rpcMessage(next_->fetch_add(1) + 1, method, params);
  w.req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"MCP-Protocol-Version", provider.transport.protocolVersion}};
  // No session header is sent until an earlier reply has set an id.
  if (!session.id.empty()) w.req.headers.emplace_back("Mcp-Session-Id", session.id);
  credentialHeaders(w.req, provider, secrets);
  TX_TRY(httpclient::Response resp, send(client_, ctx, w.req));
  // Unlike REST, the status is checked before the size cap, and any status outside 200–299 fails
  // without the body being read.
  if (resp.status < 200 || resp.status > 299) return base::Fail("provider HTTP status is not successful");
  TX_TRY(std::string body, cappedBody(resp));
  std::string payload;
  // The media type is compared in lower case and by prefix, so "Text/Event-Stream; charset=utf-8"
  // takes the event-stream path.
  if (base::ToLowerASCII(resp.Header("Content-Type")).starts_with("text/event-stream")) {
    TX_TRY(payload, eventStreamPayload(body));
  } else {
    payload = std::move(body);
  }
  TX_TRY(std::string result, rpcResult(payload));
  // The session id is replaced only after the result has parsed, so a failed exchange leaves the
  // session unchanged.
  session.id = resp.Header("Mcp-Session-Id");
  return result;
}

base::Expected<DefaultTransport::mcpSession> DefaultTransport::initialize(const base::Context& ctx,
                                                                          const ProviderManifest& provider,
                                                                          const Secrets& secrets) const {
  mcpSession session;
  json::Writer params;
  params.BeginObject();
  params.Key("capabilities");
  params.BeginObject();
  params.EndObject();
  params.Key("clientInfo");
  params.BeginObject();
  params.Key("name");
  params.String("tarvinex");
  params.Key("version");
  params.String(kClientVersion);
  params.EndObject();
  params.Key("protocolVersion");
  params.String(provider.transport.protocolVersion);
  params.EndObject();
  auto result = mcpRequest(ctx, provider, secrets, session, "initialize", params.Out());
  // Every failure here, including a JSON-RPC error from the server, collapses into this one
  // message.
  if (!result || result->empty()) return base::Fail("provider initialize failed");

  // The initialized notification has no id and its reply body is never read: only a 2xx status
  // counts. It reuses the session id from initialize.
  wipedRequest w;
  w.req.method = "POST";
  w.req.url = provider.transport.endpoint;
  w.req.body = rpcMessage(std::nullopt, "notifications/initialized", "{}");
  w.req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"},
                   {"MCP-Protocol-Version", provider.transport.protocolVersion}};
  if (!session.id.empty()) w.req.headers.emplace_back("Mcp-Session-Id", session.id);
  credentialHeaders(w.req, provider, secrets);
  auto resp = send(client_, ctx, w.req);
  if (!resp || resp->status < 200 || resp->status > 299) return base::Fail("provider initialize notification failed");
  return session;
}

base::Expected<CallReply> DefaultTransport::Call(const base::Context& ctx, const capabilitypack::Resolved& pack,
                                                 const capabilitypack::ProviderTool&,
                                                 const capabilitypack::ProviderOperation& operation,
                                                 std::string_view arguments, const Secrets& secrets,
                                                 const CallMetadata& meta, std::string_view) const {
  if (!pack.provider) return base::Fail("provider manifest is missing");
  const ProviderManifest& provider = *pack.provider;
  // stdio is refused first, rest-https goes straight to restCall, and any other kind is spoken as
  // MCP over HTTPS.
  if (provider.transport.kind == capabilitypack::kTransportMCPStdio) return stdioRefused();
  if (provider.transport.kind == capabilitypack::kTransportRESTHTTPS) {
    TX_TRY(restReply reply, restCall(client_, ctx, provider, operation.method, operation.path, arguments, secrets,
                                     meta.IdempotencyKey));
    return CallReply{std::move(reply.body), reply.isError};
  }
  // Each call opens a new session, so one MCP call costs three requests: initialize, the
  // notification, then tools/call.
  TX_TRY(mcpSession session, initialize(ctx, provider, secrets));
  json::Writer params;
  params.BeginObject();
  // _meta is written only for a non-empty idempotency key. The arguments are embedded raw, so they
  // must be valid JSON text.
  if (!meta.IdempotencyKey.empty()) {
    params.Key("_meta");
    params.BeginObject();
    params.Key("tarvinex/idempotencyKey");
    params.String(meta.IdempotencyKey);
    params.EndObject();
  }
  params.Key("arguments");
  params.Raw(arguments);
  params.Key("name");
  params.String(operation.remoteTool);
  params.EndObject();
  TX_TRY(std::string result, mcpRequest(ctx, provider, secrets, session, "tools/call", params.Out()));
  return toolCallReply(result);
}

base::Expected<std::vector<RemoteTool>> DefaultTransport::Discover(const base::Context& ctx,
                                                                   const capabilitypack::Resolved& pack,
                                                                   const Secrets& secrets, std::string_view) const {
  if (!pack.provider) return base::Fail("provider manifest is missing");
  const ProviderManifest& provider = *pack.provider;
  if (provider.transport.kind == capabilitypack::kTransportMCPStdio) return stdioRefused();
  if (provider.transport.kind == capabilitypack::kTransportRESTHTTPS) {
    // REST discovery is a GET on discoveryPath with empty arguments and no idempotency key; the
    // body is parsed even when isError is set.
    TX_TRY(restReply reply, restCall(client_, ctx, provider, "GET", provider.transport.discoveryPath, "{}", secrets, ""));
    auto tools = toolList(reply.body);
    // An empty REST list fails here, while the MCP branch below accepts an empty list.
    if (!tools || tools->empty()) return base::Fail("provider discovery response is invalid");
    return tools;
  }
  TX_TRY(mcpSession session, initialize(ctx, provider, secrets));
  TX_TRY(std::string result, mcpRequest(ctx, provider, secrets, session, "tools/list", "{}"));
  auto tools = toolList(result);
  if (!tools) return base::Fail("provider tools response is invalid");
  return tools;
}

}  // namespace tarvinex::provider
