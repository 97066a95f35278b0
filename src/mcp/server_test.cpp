// The session as a client meets it, line by line: replies, ids, the handshake, the gate in front of
// the tools, and the line limit. Governed engines are fakes behind their seams; verification is the
// real action engine over a temporary directory.

#include "mcp/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json/reader.h"
#include "mcp/unavailable.h"
#include "testsupport/peers.h"

namespace tarvinex::mcp {
namespace {

// The identity every case runs under. Its name and version reach the initialize reply's
// serverInfo, and NewServer needs both to be non-blank. The build may be empty, as the
// Construction table shows.
const localaction::Tool kTool{.name = "tarvinex", .version = "0.8.4", .build = "c@d"};

// The verification engine is the real action engine, answering for the "mcp" interface.
// EXPECT_TRUE only records a failed construction, so a failure still reaches the dereference
// below. The artifact directory defaults to blank.
localaction::Engine verificationEngine(const std::string& artifactDir = "") {
  auto e = localaction::NewEngine({.tool = kTool, .interface = "mcp", .artifactDir = artifactDir});
  EXPECT_TRUE(e) << e.error().Message();
  return *e;
}

// Records what the governed engines were handed.
struct Calls {
  // Entries are appended in call order. An entry is added before the unavailable engine answers,
  // so a call that reached an engine is recorded even though that engine refuses it.
  std::vector<std::pair<std::string, std::string>> seen;  // tool, argument bytes
};

// The workspace and runbook engines are the unavailable ones, wrapped so that each call is logged
// and then passed on. The lambdas capture the shared Calls, so the log outlives the options. No
// media provider is set, so every media tool name is unknown to this server.
ServerOptions fakeOptions(std::shared_ptr<Calls> calls) {
  auto ws = UnavailableWorkspaceEngine(kTool, "mcp");
  // The old function is copied out before it is replaced. The wrapper then calls the copy, not
  // itself.
  auto inner = ws.executeJSON;
  ws.executeJSON = [calls, inner](const base::Context& ctx, std::string_view args, const std::string& tool) {
    calls->seen.emplace_back(tool, std::string(args));
    return inner(ctx, args, tool);
  };
  auto rb = UnavailableRunbookEngine(kTool, "mcp");
  auto rbInner = rb.executeJSON;
  rb.executeJSON = [calls, rbInner](const base::Context& ctx, std::string_view args, const std::string& tool) {
    calls->seen.emplace_back(tool, std::string(args));
    return rbInner(ctx, args, tool);
  };
  // One registered runbook, so that the capability document has a non-empty runbooks list.
  rb.registeredDefinitions = [] {
    return std::vector<mcpserver::RunbookDefinition>{
        {"local.file.replace", "1.0.0", "runbook.apply", "runbook.rollback", {{"survey", "file.inspect@v1"}}}};
  };
  // The clock, media and artifactDir are left unset. The header says an absent clock means the
  // system clock and absent media means no media tools.
  return {.tool = kTool, .verification = verificationEngine(), .workspace = ws, .runbook = rb};
}

// EXPECT_TRUE only records a failed NewServer, so a failure still reaches the dereference below.
Server makeServer(ServerOptions opts) {
  auto s = NewServer(std::move(opts));
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

struct Served {
  base::Status status;
  std::string out;
};

// Each call is a fresh session on the same Server. Handshake state does not carry from one call to
// the next, so every case replays its own `before` lines.
Served serve(const Server& s, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto st = s.Serve(base::Context::Background(), in, out);
  return {std::move(st), out.str()};
}

// The initialize request, with id 0 and its line feed. Cases that send it as the line under test
// strip the feed with substr, because the loop adds one.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"t","version":"1"}}})"
    "\n";
// A notification carries no id, so it gets no reply. It only opens the gate to tools/list and
// tools/call.
const std::string kReady = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
const std::string kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
// The reply to kPing. It ends every expected output, which shows that the session went on past the
// line under test.
const std::string kPong = R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n";

// The members of result appear in ascending key order: capabilities, instructions,
// protocolVersion, serverInfo. `version` is the protocol the server settled on. For example, a
// request for "2024-11-05" is answered with "2025-11-25", and " 2025-06-18 " is answered with
// "2025-06-18", its blanks trimmed.
std::string initReply(std::string_view version) {
  return R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
         std::string(kInstructions) + R"(","protocolVersion":")" + std::string(version) +
         R"(","serverInfo":{"name":"tarvinex","title":"Tarvinex CLI MCP","version":"0.8.4"}}})" "\n";
}

// The id is spliced in as raw JSON, so callers pass a literal such as "null", "2" or "\"a\"".
std::string err(std::string_view id, int code, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + std::string(message) + "\"}}\n";
}

// Each case's line is followed by a ping, so that "no reply" shows as the ping's answer alone.
TEST(Session, WireTable) {
  // One server serves every case, each in its own session.
  const Server s = makeServer(fakeOptions(std::make_shared<Calls>()));
  struct Case {
    std::string name;
    std::string before;  // sent first (handshake)
    std::string line;
    std::string want;  // the reply to line, "" for none
  };
  // Both handshake lines: initialize, then the initialized notification.
  const std::string ready = kInit + kReady;
  const std::string init = initReply("2025-11-25");
  // In these cases a line that fails to parse, or that is a batch, a response, or not one object,
  // is answered with id null and -32700. An invalid request keeps a string or number id and gets
  // null for any other kind. A line with no id gets no reply, even when invalid.
  const std::vector<Case> cases = {
      {"empty line", "", "", err("null", -32700, "Parse error")},
      {"blank line", "", " \t", err("null", -32700, "Parse error")},
      {"batch", "", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", err("null", -32700, "Parse error")},
      {"result member", "", R"({"jsonrpc":"2.0","id":1,"result":{}})", err("null", -32700, "Parse error")},
      {"error member", "", R"({"jsonrpc":"2.0","id":1,"error":{}})", err("null", -32700, "Parse error")},
      {"two objects", "", R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0"})",
       err("null", -32700, "Parse error")},
      {"not json", "", "ping", err("null", -32700, "Parse error")},
      {"method not text", "", R"({"jsonrpc":"2.0","id":1,"method":7})", err("null", -32700, "Parse error")},
      {"ping notification", "", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"ping", "", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
      {"ping when ready", ready, R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
      {"null id", "", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", err("null", -32600, "Invalid Request")},
      {"true id", "", R"({"jsonrpc":"2.0","id":true,"method":"ping"})", err("null", -32600, "Invalid Request")},
      {"array id", "", R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", err("null", -32600, "Invalid Request")},
      {"old version, string id", "", R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       err("\"a\"", -32600, "Invalid Request")},
      {"old version, object id", "", R"({"jsonrpc":"1.0","id":{},"method":"ping"})",
       err("null", -32600, "Invalid Request")},
      {"old version, no id", "", R"({"jsonrpc":"1.0","method":"ping"})", ""},
      {"blank method", "", R"({"jsonrpc":"2.0","id":2,"method":"  "})", err("2", -32600, "Invalid Request")},
      {"spaced ping", "", R"({"jsonrpc":"2.0","id":2,"method":" ping"})", err("2", -32601, "Method not found")},
      {"unknown method", "", R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})",
       err("2", -32601, "Method not found")},
      {"capital member names", "", R"({"JSONRPC":"2.0","ID":3,"METHOD":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"},
      // Ids come back as the request's own literal, compacted, <>& escaped.
      {"fraction id", "", R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":1.50,\"result\":{}}\n"},
      {"negative zero id", "", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":-0,\"result\":{}}\n"},
      {"exponent id", "", R"({"jsonrpc":"2.0","id":1E+2,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":1E+2,\"result\":{}}\n"},
      {"huge id", "", R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":12345678901234567890,\"result\":{}}\n"},
      {"escaped id", "", R"({"jsonrpc":"2.0","id":"\u0041","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\\u0041\",\"result\":{}}\n"},
      {"html id", "", R"({"jsonrpc":"2.0","id":"<&>","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"\\u003c\\u0026\\u003e\",\"result\":{}}\n"},
      {"empty string id", "", R"({"jsonrpc":"2.0","id":"","method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":\"\",\"result\":{}}\n"},
      // The handshake.
      {"initialize", "", kInit.substr(0, kInit.size() - 1), init},
      {"old protocol", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{}}})",
       initReply("2025-11-25")},
      {"spaced protocol", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":" 2025-06-18 ","capabilities":{},"clientInfo":{}}})",
       initReply("2025-06-18")},
      {"meta object", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{},"_meta":{"k":1}}})",
       initReply("2025-03-26")},
      {"meta null", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{},"_meta":null}})",
       initReply("2025-03-26")},
      {"meta string", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","clientInfo":{},"_meta":"x"}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"no clientInfo", "", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"null clientInfo", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":null}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"extra member", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{},"x":1}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"blank protocol", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"  ","clientInfo":{}}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"numeric protocol", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":20251125,"clientInfo":{}}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"capabilities list", "",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":[],"clientInfo":{}}})",
       err("0", -32602, "Invalid initialize parameters")},
      {"no params", "", R"({"jsonrpc":"2.0","id":0,"method":"initialize"})",
       err("0", -32602, "Invalid initialize parameters")},
      {"second initialize", kInit, kInit.substr(0, kInit.size() - 1),
       err("0", -32600, "Server is already initialized")},
      // The gate.
      {"list before initialize", "", R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
       err("4", -32002, "Server is not initialized")},
      {"list before initialized", kInit, R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})",
       err("4", -32002, "Server is not initialized")},
      {"initialized before initialize", kReady + kInit, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})",
       err("4", -32002, "Server is not initialized")},
      {"initialized with an id", kInit + R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})" "\n",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})", err("4", -32602, "Unknown tool")},
      {"call extra member", ready, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x","y":1}})",
       err("4", -32602, "Invalid tool call parameters")},
      {"call empty name", ready, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":""}})",
       err("4", -32602, "Invalid tool call parameters")},
      {"call meta string", ready,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"system.capabilities","_meta":"x"}})",
       err("4", -32602, "Invalid tool call parameters")},
      {"call blank name", ready, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":" "}})",
       err("4", -32602, "Unknown tool")},
      {"media without provider", ready,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"media.job.status"}})",
       err("4", -32602, "Unknown tool")},
      {"capabilities list args", ready,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"system.capabilities","arguments":[]}})",
       err("4", -32602, "Invalid system.capabilities arguments")},
      {"capabilities member", ready,
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"system.capabilities","arguments":{"x":1}}})",
       err("4", -32602, "Invalid system.capabilities arguments")},
  };
  // `prefix` is what the `before` lines alone produce, in their own session, so `want` holds only
  // the reply to `line`. When `want` is empty, the expected output is prefix plus the pong, so any
  // stray reply to `line` fails the case.
  for (const auto& c : cases) {
    const std::string prefix = serve(s, c.before).out;
    const Served r = serve(s, c.before + c.line + "\n" + kPing);
    // Even malformed lines must leave the session running until the input ends, with no error.
    ASSERT_TRUE(r.status) << c.name << ": " << r.status.error().Message();
    EXPECT_EQ(r.out, prefix + c.want + kPong) << c.name;
  }
}

// Lines ending in CRLF are answered like LF lines. A last line with no line feed is still read and
// answered.
TEST(Session, LineEnds) {
  const Server s = makeServer(fakeOptions(std::make_shared<Calls>()));
  // CRLF line ends, and a last line without a line feed.
  Served r = serve(s, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  // Empty input ends the session at once: no output, no error.
  r = serve(s, "");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.out, "");
}

// The limit counts the line feed. Since kMaxLineBytes is 8 << 20 = 8388608, the longest accepted
// line holds 8388607 bytes before its feed. Trailing blanks after the JSON object are allowed.
TEST(Session, LineLimit) {
  const Server s = makeServer(fakeOptions(std::make_shared<Calls>()));
  // A ping padded with blanks to the longest line the reader takes, then one byte longer.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The ping is 40 bytes, so 8388567 blanks follow it. That makes the line exactly kMaxLineBytes -
  // 1 bytes, or kMaxLineBytes with its feed.
  std::string longest = ping + std::string(kMaxLineBytes - 1 - ping.size(), ' ');
  Served r = serve(s, longest + "\n" + kPing);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n" + kPong);
  // One blank more gives 8388608 bytes before the feed. Serve fails, and nothing is written, not
  // even a pong, because the session stops there.
  r = serve(s, longest + " \n" + kPing);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.out, "");
  // Without a line feed at the end, too.
  r = serve(s, longest + " ");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.out, "");
}

// The context is cancelled before Serve starts. Serve checks it before answering the first line,
// so the ping gets no reply and the error is the context's own.
TEST(Session, CancelledBeforeTheNextLine) {
  const Server s = makeServer(fakeOptions(std::make_shared<Calls>()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  std::istringstream in(kPing);
  std::ostringstream out;
  auto st = s.Serve(ctx, in, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(out.str(), "");
}

// Each case starts from fresh fake options and changes one thing. A whitespace-only version counts
// as blank. An empty build is accepted.
TEST(Server, Construction) {
  auto calls = std::make_shared<Calls>();
  struct Case {
    std::string name;
    std::function<void(ServerOptions&)> change;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"complete", [](ServerOptions&) {}, true},
      {"blank version", [](ServerOptions& o) { o.tool.version = " "; }, false},
      {"blank name", [](ServerOptions& o) { o.tool.name = ""; }, false},
      {"no build is fine", [](ServerOptions& o) { o.tool.build = ""; }, true},
      {"no verification", [](ServerOptions& o) { o.verification.reset(); }, false},
      {"no workspace", [](ServerOptions& o) { o.workspace = {}; }, false},
      {"no runbook", [](ServerOptions& o) { o.runbook = {}; }, false},
      {"no packs or runbooks", [](ServerOptions& o) {
         // Both hooks are optional. capabilityDocument tests each before calling it, leaving
         // capabilityPacks or runbooks empty.
         o.workspace.capabilityPacks = nullptr;
         o.runbook.registeredDefinitions = nullptr;
       }, true},
  };
  for (const auto& c : cases) {
    ServerOptions o = fakeOptions(calls);
    c.change(o);
    auto s = NewServer(std::move(o));
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    // Every failing case gets the same message, whichever requirement it broke.
    if (!s) {
      EXPECT_EQ(s.error().Message(), "MCP server requires tool, verification, workspace and runbook engines");
    }
  }
}

}  // namespace
}  // namespace tarvinex::mcp
