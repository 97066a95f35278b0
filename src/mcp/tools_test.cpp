// The fixed tools: listing order, dispatch to the engines with the exact argument bytes, the
// capability document, and how results become tool results.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/digest.h"
#include "json/reader.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/unavailable.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::mcp {
namespace {

const localaction::Tool kTool{.name = "tarvinex", .version = "0.8.4", .build = ""};

// Held through a shared_ptr so the lambdas stored in the engines and the test body append to and
// read the same vector; each entry is (tool name, argument bytes as received).
struct Recorder {
  std::vector<std::pair<std::string, std::string>> seen;
};

ServerOptions options(std::shared_ptr<Recorder> rec, const std::string& artifactDir = "") {
  auto v = localaction::NewEngine({.tool = kTool, .interface = "mcp", .artifactDir = artifactDir});
  EXPECT_TRUE(v);
  auto ws = UnavailableWorkspaceEngine(kTool, "mcp");
  auto wsInner = ws.executeJSON;
  ws.executeJSON = [rec, wsInner](const base::Context& ctx, std::string_view a, const std::string& t) {
    rec->seen.emplace_back(t, std::string(a));
    return wsInner(ctx, a, t);
  };
  auto rb = UnavailableRunbookEngine(kTool, "mcp");
  auto rbInner = rb.executeJSON;
  rb.executeJSON = [rec, rbInner](const base::Context& ctx, std::string_view a, const std::string& t) {
    rec->seen.emplace_back(t, std::string(a));
    return rbInner(ctx, a, t);
  };
  return {.tool = kTool, .verification = *v, .workspace = ws, .runbook = rb};
}

// Moves the server out of the Expected after flagging a construction failure, so each test can
// hold a const Server.
Server server(ServerOptions o) {
  auto s = NewServer(std::move(o));
  EXPECT_TRUE(s);
  return std::move(*s);
}

// A protocol error is recorded as a test failure and turned into a default result, so the caller's
// later checks still run rather than throwing from std::get.
CallToolResult toolResult(const ToolAnswer& a) {
  if (const auto* e = std::get_if<RPCError>(&a)) {
    ADD_FAILURE() << "rpc error " << e->code << " " << e->message;
    return {};
  }
  return std::get<CallToolResult>(a);
}

// Writes with sorted keys, the same form as a result's structuredContent, so a parsed text item
// can be compared byte for byte with it.
std::string wire(const json::Value& v) {
  json::Writer w;
  WriteSorted(w, v);
  return w.Take();
}

// The expected names are in ascending byte order, and every descriptor must carry an output
// schema.
TEST(Tools, ListingOrderWithoutMedia) {
  const Server s = server(options(std::make_shared<Recorder>()));
  std::vector<std::string> names;
  for (const auto& d : s.Tools(base::Context::Background())) {
    names.push_back(d.name);
    EXPECT_TRUE(d.outputSchema.has_value()) << d.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"runbook.apply", "runbook.rollback", "system.capabilities",
                                             "verification.run", "workspace.adapter.call", "workspace.process.run",
                                             "workspace.provider.call", "workspace.script.run"}));
}

TEST(Tools, ArgumentsReachEnginesAsSent) {
  auto rec = std::make_shared<Recorder>();
  const Server s = server(options(rec));
  const auto ctx = base::Context::Background();
  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"workspace.process.run", "", "{}"},
      {"workspace.script.run", " \n\t", "{}"},
      {"workspace.adapter.call", "null", "null"},
      {"workspace.provider.call", "{ \"a\" : \"\\u0041\" , \"n\": 1.50 }", "{ \"a\" : \"\\u0041\" , \"n\": 1.50 }"},
      {"runbook.apply", "{\"k\":1,\"k\":2}", "{\"k\":1,\"k\":2}"},
      {"runbook.rollback", "[1]", "[1]"},
  };
  for (const auto& c : cases) {
    // Cleared per case so the size check counts only this call.
    rec->seen.clear();
    CallToolResult r = toolResult(s.CallTool(ctx, c.tool, c.args));
    // Exactly one engine call per tool call: the server neither retries nor fans out.
    ASSERT_EQ(rec->seen.size(), 1u) << c.tool;
    EXPECT_EQ(rec->seen[0].first, c.tool);
    EXPECT_EQ(rec->seen[0].second, c.want) << c.tool;
    // An engine that refuses answers a tool result flagged as an error, not a protocol error.
    EXPECT_TRUE(r.isError) << c.tool;
    auto doc = json::Parse(r.structuredContent);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Find("outcome")->text, "blocked");
  }
}

TEST(Tools, VerificationResults) {
  testsupport::TempDir dir;
  const std::string root = dir.Path().string();
  {
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // the engine reads it.
    std::ofstream(root + "/a.txt") << "alpha <&>\n";
  }
  const Server s = server(options(std::make_shared<Recorder>(), root + "/artifacts"));
  const auto ctx = base::Context::Background();

  // No arguments: the engine gets {} and answers invalid.
  CallToolResult r = toolResult(s.CallTool(ctx, "verification.run", ""));
  EXPECT_TRUE(r.isError);
  auto doc = json::Parse(r.structuredContent);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("outcome")->text, "invalid");

  // Spaced arguments with an escape: the spec digest is over exactly those bytes.
  const std::string spec =
      R"({ "apiVersion" : "tarvinex.localaction/v1", "kind":"ActionSpec", "metadata":{"id":"m\u0041","version":"1.0.0"},)"
      R"( "action":{"id":"files.manifest","version":"v1"}, "target":{"workspace":")" + root +
      R"("}, "inputs":{"files":[{"id":"a","path":"a.txt","kind":"text","mime":"text/plain"}]} })";
  r = toolResult(s.CallTool(ctx, "verification.run", spec));
  EXPECT_FALSE(r.isError) << r.text;
  doc = json::Parse(r.structuredContent);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("outcome")->text, "passed");
  EXPECT_EQ(doc->Find("provenance")->Find("specDigest")->text, base::DigestBytes(spec));
  // The manifest's recorded hash for a.txt must match an independent sha256 of the file on disk.
  EXPECT_EQ(doc->Find("artifacts")->items.at(0).Find("sha256")->text,
            testsupport::Sha256sum(root + "/a.txt"));
  // The text item is the document in its declared order; structured content has sorted keys; both
  // escape <, >, &.
  EXPECT_TRUE(r.text.starts_with("{\"runId\":")) << r.text;
  EXPECT_TRUE(r.structuredContent.starts_with("{\"artifacts\":")) << r.structuredContent;
  auto text = json::Parse(r.text);
  ASSERT_TRUE(text);
  // Parsing the text item and rewriting it with sorted keys gives exactly structuredContent, so
  // the two forms differ only in member order.
  EXPECT_EQ(wire(*text), r.structuredContent);
}

TEST(Tools, EscapedTextItem) {
  const Server s = server(options(std::make_shared<Recorder>()));
  // The engine's message quotes the bad member name, "<x>".
  CallToolResult r = toolResult(s.CallTool(base::Context::Background(), "verification.run", R"({"<x>":1})"));
  EXPECT_NE(r.text.find("\\u003cx\\u003e"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find('<'), std::string::npos);
  EXPECT_EQ(r.structuredContent.find('<'), std::string::npos);
}

TEST(Tools, CapabilityDocument) {
  testsupport::TempDir dir;
  auto rec = std::make_shared<Recorder>();
  const auto ctx = base::Context::Background();
  // Four spellings of "no arguments"; each must yield the same document from a freshly built
  // server.
  for (const std::string args : {"", "{}", "null", " {} "}) {
    ServerOptions o = options(rec);
    const Server s = server(o);
    CallToolResult r = toolResult(s.CallTool(ctx, "system.capabilities", args));
    EXPECT_FALSE(r.isError);
    // The document's keys are already in ascending order, so the declared-order text item and the
    // sorted structured content are identical here.
    EXPECT_EQ(r.text, r.structuredContent);
    auto doc = json::Parse(r.text);
    ASSERT_TRUE(doc) << args;
    std::vector<std::string> keys, ids;
    for (const auto& m : doc->members) keys.push_back(m.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "capabilityPacks", "interface", "networkListener",
                                              "profile", "runbooks", "tool", "transport"}));
    for (const auto& row : doc->Find("capabilities")->items) ids.push_back(row.Find("id")->text);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // 17 rows from the verification, workspace and runbook engines together; sorting by id mixes
    // the engines, so runbook.apply lands at index 10.
    EXPECT_EQ(ids.size(), 17u);
    // Rows of the three engines interleave by id.
    EXPECT_EQ(ids[10], "runbook.apply");
    EXPECT_EQ(ids.back(), "workspace.snapshot");
    EXPECT_EQ(doc->Find("capabilityPacks")->items.size(), 0u);
    EXPECT_TRUE(doc->Find("capabilityPacks")->IsArray());
    EXPECT_TRUE(doc->Find("runbooks")->IsArray());
    EXPECT_EQ(doc->Find("profile")->text, "neutral");
    EXPECT_EQ(doc->Find("transport")->text, "stdio");
    EXPECT_FALSE(doc->Find("networkListener")->boolean);
    // kTool's build is empty, and the document then leaves the member out rather than writing an
    // empty string.
    EXPECT_EQ(doc->Find("tool")->Find("build"), nullptr);
  }
  // A pack catalogue that cannot be read is a protocol error; the cause stays inside.
  ServerOptions o = options(rec);
  // Replaces the catalogue callable with one that always fails, to check how the server reports a
  // failed read.
  o.workspace.capabilityPacks = [] {
    return base::Expected<std::vector<capabilitypack::CatalogItem>>(base::Fail("secret cause"));
  };
  const Server broken = server(o);
  ToolAnswer a = broken.CallTool(ctx, "system.capabilities", "{}");
  ASSERT_TRUE(std::holds_alternative<RPCError>(a));
  // -32603 is the JSON-RPC internal-error code; the message is fixed and does not carry "secret
  // cause".
  EXPECT_EQ(std::get<RPCError>(a).code, -32603);
  EXPECT_EQ(std::get<RPCError>(a).message, "Capability-pack catalog unavailable");
}

TEST(Schemas, MemberOrderOnTheWire) {
  // Members given as b then a come out sorted. additionalProperties is false, and required keeps
  // the listed order.
  const std::string closed = wire(ObjectSchema({{"b", schema::Type("string")}, {"a", schema::Type("string")}}, {"b"}));
  EXPECT_EQ(closed,
            R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["b"],"type":"object"})");
  // Invocation schemas carry the draft $schema as their first key; the result and runbook
  // invocation schemas checked below carry none.
  EXPECT_TRUE(wire(InvocationSchema("workspace.process.run")).starts_with(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"));
  EXPECT_TRUE(wire(VerificationSchema()).starts_with(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","oneOf":[)"));
  EXPECT_TRUE(wire(VerificationSchema()).ends_with(R"(],"type":"object"})"));
  const std::string result = wire(ActionResultSchema());
  EXPECT_TRUE(result.starts_with(R"({"additionalProperties":false,"properties":{"artifacts":)")) << result;
  EXPECT_EQ(result.find("$schema"), std::string::npos);
  EXPECT_EQ(wire(RunbookInvocationSchema("runbook.apply")).find("$schema"), std::string::npos);
  // Every listing is built afresh: two listings write the same bytes.
  EXPECT_EQ(wire(VerificationSchema()), wire(VerificationSchema()));
}

}  // namespace
}  // namespace tarvinex::mcp
