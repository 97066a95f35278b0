/*
 * Serves JSON-RPC 2.0 with one message per line: Serve reads lines from the input stream and
 * writes each reply as a single flushed line. Each line is strictly decoded as an rpcMessage and
 * checked for version, method and id, and requests that carry an id go to dispatch, which builds
 * the answer through the reply class. Per-connection session state enforces the handshake order:
 * initialize sets initialized, a later notifications/initialized sets ready, and tools/list and
 * tools/call need ready. Messages without an id get no reply, except lines that fail to decode or
 * that have an id of the wrong kind. WriteSorted writes a Value with object keys sorted and
 * duplicates collapsed.
 */
#include "mcp/server.h"

#include <algorithm>

#include "base/text.h"
#include "json/bind.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvinex::mcp {
namespace {

// id and params stay as raw bytes. Empty bytes mean the member was absent, which is how Serve
// tells notifications from requests.
struct rpcMessage {
  std::string jsonrpc;
  json::Raw id;
  std::string method;
  json::Raw params;
  static constexpr std::string_view kJsonName = "rpcMessage";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("jsonrpc", &rpcMessage::jsonrpc), json::Field("id", &rpcMessage::id),
                           json::Field("method", &rpcMessage::method), json::Field("params", &rpcMessage::params));
  }
};

// Clients put "_meta" into params (progress tokens); it is accepted when it is an object or null
// and otherwise ignored.
bool metaAcceptable(const json::Raw& meta) {
  // An absent _meta is accepted. A present one must parse as an object or null.
  if (meta.bytes.empty()) return true;
  auto v = json::Parse(meta.bytes);
  return v && (v->IsObject() || v->IsNull());
}

// capabilities and clientInfo are bound as generic values, and dispatch checks their kinds after
// decoding.
struct initializeParams {
  std::string protocolVersion;
  json::Value capabilities;
  json::Value clientInfo;
  json::Raw _meta;
  static constexpr std::string_view kJsonName = "initializeParams";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("protocolVersion", &initializeParams::protocolVersion),
                           json::Field("capabilities", &initializeParams::capabilities),
                           json::Field("clientInfo", &initializeParams::clientInfo),
                           json::Field("_meta", &initializeParams::_meta));
  }
};

struct toolCallParams {
  std::string name;
  json::Raw arguments;
  json::Raw _meta;
  static constexpr std::string_view kJsonName = "toolCallParams";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &toolCallParams::name), json::Field("arguments", &toolCallParams::arguments),
                           json::Field("_meta", &toolCallParams::_meta));
  }
};

// Only string and number ids pass. "7" and "\"a\"" pass, while "null", blank text and "[1]" do
// not.
bool validRequestID(std::string_view raw) {
  const auto t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return false;
  auto v = json::Parse(t);
  return v && (v->IsString() || v->IsNumber());
}

// A reply under construction: "jsonrpc", "id", then the result or the error.
class reply {
 public:
  // An invalid or absent id is answered with null, so the reply is always well-formed JSON-RPC.
  explicit reply(std::string_view id) {
    w_.BeginObject();
    w_.Key("jsonrpc");
    w_.String("2.0");
    w_.Key("id");
    // The request's own literal, compacted and <>& escaped; never through a number or a string.
    if (validRequestID(id)) {
      w_.Raw(id);
    } else {
      w_.Null();
    }
  }
  // The caller must write exactly one value to the returned writer and then call Done().
  json::Writer& Result() {
    w_.Key("result");
    return w_;
  }
  std::string Error(int64_t code, std::string_view message) {
    w_.Key("error");
    w_.BeginObject();
    w_.Key("code");
    w_.Int(code);
    w_.Key("message");
    w_.String(message);
    w_.EndObject();
    return Done();
  }
  // The trailing line feed is the framing that clients read replies by.
  std::string Done() {
    w_.EndObject();
    std::string line = w_.Take();
    line += '\n';
    return line;
  }
  // The reply with a result this package wrote itself (compact, escaped), appended as it is.
  std::string Done(std::string_view result) {
    w_.Key("result");
    std::string line = w_.Take();
    line.reserve(line.size() + result.size() + 2);
    line += result;
    line += "}\n";
    return line;
  }

 private:
  // escapeHTML applies to every reply this class writes.
  json::Writer w_{json::WriteOptions{.escapeHTML = true, .indent = false}};
};

// The structured content is already compact and escaped (this package wrote it), so it is
// appended as it is.
std::string encodeToolResult(const CallToolResult& r) {
  // Produces a single text content item. structuredContent is then spliced in as raw text, and
  // isError is written only when true.
  json::Writer w(json::WriteOptions{.escapeHTML = true, .indent = false});
  w.BeginObject();
  w.Key("content");
  w.BeginArray();
  w.BeginObject();
  w.Key("type");
  w.String("text");
  w.Key("text");
  w.String(r.text);
  w.EndObject();
  w.EndArray();
  w.Key("structuredContent");
  std::string out = w.Take();
  out += r.structuredContent;
  if (r.isError) out += ",\"isError\":true";
  out += '}';
  return out;
}

// Lines ending at a line feed (a carriage return before it dropped; the last line may lack it),
// each at most kMaxLineBytes with its line feed. The buffer grows with what arrives.
class lineReader {
 public:
  // Next reports kTooLong when a line reaches the limit and kEnd when input is exhausted with
  // nothing pending.
  enum class Got { kLine, kEnd, kTooLong };

  explicit lineReader(std::streambuf* in) : in_(in) {}

  // The line stays valid until the next call.
  Got Next(std::string_view& line) {
    // Searching from scanned_ keeps already-examined bytes from being rescanned after each fill.
    while (true) {
      const size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line = std::string_view(buf_).substr(start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = scanned_ = nl + 1;
        return Got::kLine;
      }
      scanned_ = buf_.size();
      // fill never lets the buffer exceed kMaxLineBytes. So a line of kMaxLineBytes-1 bytes plus
      // its line feed still fits, while kMaxLineBytes bytes without a line feed are too long.
      if (buf_.size() - start_ >= kMaxLineBytes) return Got::kTooLong;
      // At end of input, unterminated pending bytes are returned as a final line. The next call
      // then reports kEnd.
      if (eof_) {
        if (start_ == buf_.size()) return Got::kEnd;
        line = std::string_view(buf_).substr(start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = scanned_ = buf_.size();
        return Got::kLine;
      }
      fill();
    }
  }

 private:
  void fill() {
    // Consumed lines are erased first so the size cap applies only to the pending line. This moves
    // the buffer, which is why a returned line is valid only until the next call.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    // sgetc waits for input (or its end); in_avail then says how much arrived without waiting again.
    if (std::char_traits<char>::eq_int_type(in_->sgetc(), std::char_traits<char>::eof())) {
      eof_ = true;
      return;
    }
    // Asking for at least one byte ensures sgetn takes the character sgetc peeked. The cap cannot
    // reach zero here, because Next returns kTooLong before fill whenever the pending bytes reach
    // the limit.
    const std::streamsize avail = std::max<std::streamsize>(in_->in_avail(), 1);
    const size_t want = std::min(static_cast<size_t>(avail), kMaxLineBytes - buf_.size());
    const size_t old = buf_.size();
    buf_.resize(old + want);
    const std::streamsize got = in_->sgetn(buf_.data() + old, static_cast<std::streamsize>(want));
    // Shrinks the buffer back to the bytes actually read, treating a negative count as none.
    buf_.resize(old + static_cast<size_t>(std::max<std::streamsize>(got, 0)));
  }

  std::streambuf* in_;
  std::string buf_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// Created fresh in each Serve call, so handshake state never carries over between streams.
struct session {
  bool initialized = false;
  bool ready = false;
};

}  // namespace

// initialized is passed by reference because a successful initialize sets it. ready is only read
// here.
std::string Server::dispatch(const base::Context& ctx, bool& initialized, bool ready, const std::string& method,
                             std::string_view id, std::string_view params) const {
  reply r(id);
  if (method == "ping") {
    json::Writer& w = r.Result();
    w.BeginObject();
    w.EndObject();
    return r.Done();
  }
  if (method == "initialize") {
    // A repeated initialize is rejected and leaves the session as it was.
    if (initialized) return r.Error(-32600, "Server is already initialized");
    initializeParams p;
    // Strict decoding plus these checks: a non-empty protocolVersion, an object clientInfo,
    // capabilities that are null or an object, and an acceptable _meta.
    if (!json::DecodeStrict(params, p) || p.protocolVersion.empty() || !p.clientInfo.IsObject() ||
        !(p.capabilities.IsNull() || p.capabilities.IsObject()) || !metaAcceptable(p._meta)) {
      return r.Error(-32602, "Invalid initialize parameters");
    }
    auto chosen = versions_.Negotiate(p.protocolVersion);
    // A version the set cannot negotiate gets the same error as malformed parameters.
    if (!chosen) return r.Error(-32602, "Invalid initialize parameters");
    json::Writer& w = r.Result();
    w.BeginObject();
    w.Key("capabilities");
    w.BeginObject();
    w.Key("tools");
    w.BeginObject();
    w.Key("listChanged");
    w.Bool(false);
    w.EndObject();
    w.EndObject();
    w.Key("instructions");
    w.String(kInstructions);
    w.Key("protocolVersion");
    w.String(chosen->selected);
    w.Key("serverInfo");
    w.BeginObject();
    w.Key("name");
    w.String(opts_.tool.name);
    w.Key("title");
    w.String(kServerTitle);
    w.Key("version");
    w.String(opts_.tool.version);
    w.EndObject();
    w.EndObject();
    // Set only once the full result has been written.
    initialized = true;
    return r.Done();
  }
  if (method == "tools/list") {
    // Requests sent after initialize but before notifications/initialized still get -32002.
    if (!ready) return r.Error(-32002, "Server is not initialized");
    return r.Done(listingJSON(ctx));
  }
  if (method == "tools/call") {
    if (!ready) return r.Error(-32002, "Server is not initialized");
    toolCallParams p;
    if (!json::DecodeStrict(params, p) || p.name.empty() || !metaAcceptable(p._meta)) {
      return r.Error(-32602, "Invalid tool call parameters");
    }
    // The arguments are passed as raw bytes, which are empty when the member was absent.
    ToolAnswer answer = CallTool(ctx, p.name, p.arguments.bytes);
    // The answer holds either an RPCError, which becomes the JSON-RPC error, or a CallToolResult,
    // which becomes the result.
    if (const auto* e = std::get_if<RPCError>(&answer)) return r.Error(e->code, e->message);
    return r.Done(encodeToolResult(std::get<CallToolResult>(answer)));
  }
  return r.Error(-32601, "Method not found");
}

void WriteSorted(json::Writer& w, const json::Value& v) {
  switch (v.type) {
    case json::Type::Object: {
      std::vector<const json::Member*> members;
      members.reserve(v.members.size());
      for (const auto& m : v.members) members.push_back(&m);
      // Stable, so among repeated keys the last stays last; only that one is written.
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      w.BeginObject();
      for (size_t i = 0; i < members.size(); i++) {
        // Within a run of equal keys, all but the last are skipped. Keys b, a, b2 (where b2 is the
        // second b) are written as a then b2.
        if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
        w.Key(members[i]->key);
        WriteSorted(w, members[i]->value);
      }
      w.EndObject();
      return;
    }
    case json::Type::Array:
      w.BeginArray();
      for (const auto& item : v.items) WriteSorted(w, item);
      w.EndArray();
      return;
    default:
      json::WriteValue(w, v);
  }
}

// Fails unless the name, version and all three engines are present, and defaults the clock when
// none is given. The caches are shared_ptrs, so copies of the Server share them.
base::Expected<Server> NewServer(ServerOptions opts) {
  if (base::IsBlank(opts.tool.name) || base::IsBlank(opts.tool.version) || !opts.verification ||
      !opts.workspace.Present() || !opts.runbook.Present()) {
    return base::Fail("MCP server requires tool, verification, workspace and runbook engines");
  }
  if (!opts.clock) opts.clock = base::Time::Now;
  Server s;
  s.opts_ = std::move(opts);
  s.versions_ = mcpserver::DefaultVersionSet();
  s.catalog_ = std::make_shared<Server::catalogCache>();
  s.encoded_ = std::make_shared<Server::encodedTools>();
  return s;
}

base::Status Server::Serve(const base::Context& ctx, std::istream& in, std::ostream& out) const {
  lineReader lines(in.rdbuf());
  session state;
  std::string_view line;
  while (true) {
    const auto got = lines.Next(line);
    // Cancellation is checked after every read, before the line is handled, so a cancelled context
    // ends serving even when a line arrived.
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (got == lineReader::Got::kEnd) return {};
    if (got == lineReader::Got::kTooLong) {
      // The reported limit excludes the line feed, matching the largest line lineReader accepts.
      return base::Fail(base::Errorf("mcp: message line exceeds {} bytes", kMaxLineBytes - 1));
    }

    std::string answer;
    rpcMessage msg;
    if (!json::DecodeStrict(line, msg)) {
      // An undecodable line has no usable id, so the error goes out with a null id.
      answer = reply("null").Error(-32700, "Parse error");
    } else {
      const bool hasID = !msg.id.bytes.empty();
      if (msg.jsonrpc != "2.0" || base::IsBlank(msg.method)) {
        // An invalid envelope is answered only when it carries an id, and the reply echoes that id
        // if it is valid.
        if (hasID) answer = reply(msg.id.bytes).Error(-32600, "Invalid Request");
      } else if (hasID && !validRequestID(msg.id.bytes)) {
        answer = reply("null").Error(-32600, "Invalid Request");
      } else if (msg.method == "notifications/initialized") {
        // A notifications/initialized that arrives before initialize is ignored. It never gets a
        // reply, even when it carries an id.
        if (state.initialized) state.ready = true;
      } else if (hasID) {
        answer = dispatch(ctx, state.initialized, state.ready, msg.method, msg.id.bytes, msg.params.bytes);
      }
    }
    if (answer.empty()) continue;
    out.write(answer.data(), static_cast<std::streamsize>(answer.size()));
    out.flush();
    // A failed write ends the session with an error rather than dropping replies silently.
    if (!out) return base::Fail("mcp: writing the reply failed");
  }
}

}  // namespace tarvinex::mcp
