// The MCP transport against the MCP SDK's own server (testdata/mcp-peer.mjs under node, over
// https with a test certificate), in its three modes. A missing node or SDK fails these tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "capabilitypack/canonical.h"
#include "json/reader.h"
#include "provider/runtime.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using testsupport::Cert;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// One SDK server in one mode, reached as mcp.acme.test:443.
class mcpPeer {
 public:
  // Starts node with the mode, certificate, key and log path. Stdout is piped so Port can read the
  // port, stderr is discarded, and SIGKILL is sent to the child if this process dies. On a start
  // failure the test fails, out_ stays invalid, and Port returns 0.
  mcpPeer(const fs::path& dir, const Cert& cert, const std::string& mode) : log_(dir / (mode + ".jsonl")) {
    const std::string script = std::string(TARVINEX_SOURCE_DIR) + "/src/provider/testdata/mcp-peer.mjs";
    auto started = base::StartProcess(base::Context::Background(),
                                      {.path = "/usr/bin/node",
                                       .argv = {"node", script, mode, cert.cert, cert.key, log_.string()},
                                       .stdoutTo = base::Output::kPipe,
                                       .stderrTo = base::Output::kDiscard,
                                       .parentDeathSignal = SIGKILL});
    if (!started) {
      ADD_FAILURE() << "node: " << started.error().Message();
      return;
    }
    child_ = std::move(*started);
    out_ = child_.TakeStdout();
  }
  // Waits for the peer's "listening PORT" line the first time.
  int Port() {
    // out_ is closed after the first attempt, so a failed start is not retried and the port stays
    // 0.
    if (port_ != 0 || !out_.Valid()) return port_;
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Reads until a newline arrives or 20 seconds pass. poll wakes every 100 ms, and EOF or a read
    // error stops early.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_.Get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    out_ = base::UniqueFd();
    if (!text.starts_with("listening ")) {
      ADD_FAILURE() << "the MCP peer did not start (run scripts/install-deps): " << text;
      return port_;
    }
    // substr(10) skips "listening " (10 characters), and stoi stops at the newline, e.g.
    // "listening 43121\n" gives 43121.
    port_ = std::stoi(text.substr(10));
    return port_;
  }

  struct Request {
    std::vector<std::pair<std::string, std::string>> headers;
    json::Value body;
  };
  // Rereads the whole log on each call, so earlier calls in the same mode are counted too.
  // Non-JSON lines are skipped. Headers are logged as a flat name/value array, and the body is
  // JSON text that is parsed again here.
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto v = json::Parse(line);
      if (!v) continue;
      Request r;
      const auto& raw = v->Find("headers")->items;
      for (size_t i = 0; i + 1 < raw.size(); i += 2) r.headers.emplace_back(raw[i].text, raw[i + 1].text);
      auto body = json::Parse(v->Find("body")->text);
      if (body) r.body = std::move(*body);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  fs::path log_;
  base::Child child_;
  base::UniqueFd out_;
  int port_ = 0;
};

class McpPeerTest : public ::testing::Test {
 protected:
  // One temporary directory and certificate serve the whole suite.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    cert_ = new Cert(testsupport::MakeCert(dir_->Path(), "mcp", "mcp.acme.test", "DNS:mcp.acme.test"));
  }
  static void TearDownTestSuite() {
    // Peers are destroyed before the certificate and the directory holding their logs.
    peers()->clear();
    delete cert_;
    delete dir_;
  }
  static std::map<std::string, std::unique_ptr<mcpPeer>>* peers() {
    // A function-local static, so the map exists on first use.
    static std::map<std::string, std::unique_ptr<mcpPeer>> p;
    return &p;
  }
  // Started at first use: ctest runs each test in its own process.
  static mcpPeer& peer(const std::string& mode) {
    auto& slot = (*peers())[mode];
    if (!slot) slot = std::make_unique<mcpPeer>(dir_->Path(), *cert_, mode);
    return *slot;
  }
  // Points SSL_CERT_FILE at the test certificate. The ScopedEnv lives in the fixture, so it lasts
  // for the whole test.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", cert_->cert.c_str()); }

  static httpclient::Client client(const std::string& mode) {
    // Sends connections for mcp.acme.test:443 to the local peer's port. The TLS name still matches
    // the certificate's DNS entry.
    return httpclient::Client({.connectTo = {"mcp.acme.test:443:127.0.0.1:" + std::to_string(peer(mode).Port())}});
  }
  // Lists media.z before media.a on purpose, so discovery order can be checked. The discovery path
  // is cleared, and the only target domain is the peer's name.
  static capabilitypack::Resolved pack() {
    auto z = Tool("media.z");
    z.operations[0].remoteTool = "zeta_echo";
    auto a = Tool("media.a");
    a.operations[0].remoteTool = "alpha_text";
    auto p = Pack({z, a}, "mcp-https");
    p.provider->transport.endpoint = "https://mcp.acme.test/mcp";
    p.provider->transport.discoveryPath.clear();
    p.provider->targetDomains = {"mcp.acme.test"};
    return p;
  }
  // The secret is always "apiKey" = k-mcp-secret. key becomes the idempotency key, and an empty
  // key yields "meta":null in the echo.
  static base::Expected<CallReply> call(const DefaultTransport& t, const capabilitypack::Resolved& p,
                                        const std::string& remote, const std::string& key = "") {
    Secrets secrets;
    secrets.emplace("apiKey", SecretBytes("k-mcp-secret"));
    return t.Call(base::Context::Background(), p, p.provider->tools[0], {.name = "start", .remoteTool = remote},
                  R"({"prompt":"a <cat>"})", secrets, {key}, "/out");
  }

  static inline TempDir* dir_ = nullptr;
  static inline Cert* cert_ = nullptr;
  std::optional<ScopedEnv> trust_;
};

std::string replyText(const base::Expected<CallReply>& r) {
  if (!r) return "error:" + r.error().Message();
  return (r->isError ? "flagged:" : "ok:") + r->body;
}

// Our own headers of a request, in the order sent.
std::vector<std::string> ourHeaders(const mcpPeer::Request& r) {
  std::vector<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type" || name == "Accept" || name == "MCP-Protocol-Version" || name == "Mcp-Session-Id" ||
        name == "Authorization") {
      // The secret itself never goes into a failure message.
      if (name == "Authorization") {
        out.push_back(value == "Bearer k-mcp-secret" ? "Authorization: the bearer secret" : "Authorization: another");
      } else {
        out.push_back(name == "Mcp-Session-Id" ? name : name + ": " + value);
      }
    }
  }
  return out;
}

TEST_F(McpPeerTest, CallsInEveryMode) {
  const auto p = pack();
  // Starting all three first lets their node startups overlap.
  for (const char* mode : {"sse", "json", "stateless"}) peer(mode);  // start side by side
  for (const std::string mode : {"sse", "json", "stateless"}) {
    SCOPED_TRACE(mode);
    DefaultTransport transport(client(mode));
    // The copy's calls must draw ids from the same sequence as the original's.
    const DefaultTransport copy = transport;  // shares the id counter
    // The log may already hold requests from earlier in this process, so only newer entries are
    // checked.
    const size_t before = peer(mode).Requests().size();
    EXPECT_EQ(replyText(call(transport, p, "zeta_echo", "idem-key-0001")),
              R"(ok:{"arguments":{"prompt":"a <cat>"},"meta":{"tarvinex/idempotencyKey":"idem-key-0001"}})");
    EXPECT_EQ(replyText(call(copy, p, "zeta_echo")), R"(ok:{"arguments":{"prompt":"a <cat>"},"meta":null})");
    EXPECT_EQ(replyText(call(transport, p, "alpha_text")),
              R"(ok:{"content":[{"type":"text","text":"hello \u003cworld\u003e"}]})");
    // A tool-level error arrives as a flagged reply, not as a transport error.
    EXPECT_EQ(replyText(call(transport, p, "fails")), R"(flagged:{"content":[{"type":"text","text":"no credit"}]})");

    const auto requests = peer(mode).Requests();
    // Each of the four calls sends an initialize, an initialized notification and a call, which is
    // 3 × 4 = 12 requests.
    ASSERT_EQ(requests.size() - before, 12u);
    std::vector<std::string> ids;
    for (size_t i = before; i < before + 6; ++i) {
      const json::Value* id = requests[i].body.Find("id");
      ids.push_back(id ? id->text : "-");
    }
    // The first call takes ids 1 and 2 and the copy's call takes 3 and 4, so the counter is
    // shared. Notifications carry no id.
    EXPECT_THAT(ids, ::testing::ElementsAre("1", "-", "2", "3", "-", "4"));
    EXPECT_EQ(requests[before].body.Find("method")->text, "initialize");
    EXPECT_EQ(requests[before + 1].body.Find("method")->text, "notifications/initialized");
    const bool sessions = mode != "stateless";
    // The first call's three requests. Mcp-Session-Id is absent on initialize and in stateless
    // mode, and Authorization comes last.
    for (size_t i = before; i < before + 3; ++i) {
      std::vector<std::string> want = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
                                       "MCP-Protocol-Version: 2025-06-18"};
      if (sessions && i > before) want.push_back("Mcp-Session-Id");
      want.push_back("Authorization: the bearer secret");
      EXPECT_EQ(ourHeaders(requests[i]), want) << "request " << i - before;
    }
    // _meta only with a key.
    EXPECT_NE(requests[before + 2].body.Find("params")->Find("_meta"), nullptr);
    EXPECT_EQ(requests[before + 5].body.Find("params")->Find("_meta"), nullptr);
  }
}

// An SDK server that logs during a call sends its notification first on the event stream.
TEST_F(McpPeerTest, NotificationBeforeTheResultIsSkipped) {
  DefaultTransport transport(client("sse"));
  EXPECT_EQ(replyText(call(transport, pack(), "logs_first")), R"(ok:{"done":true})");
}

TEST_F(McpPeerTest, UnknownProtocolVersionFailsAtTheNotification) {
  auto p = pack();
  p.provider->transport.protocolVersion = "1999-01-01";
  DefaultTransport transport(client("sse"));
  // The failure surfaces at the initialized notification, not at initialize itself.
  EXPECT_EQ(replyText(call(transport, p, "zeta_echo")), "error:provider initialize notification failed");
}

TEST_F(McpPeerTest, DiscoveryThroughTheRuntime) {
  // The SDK lists the schemas as the peer script declares them, "$schema" included.
  const std::string zetaListed =
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"prompt":{"type":"string"}},"additionalProperties":false})";
  auto p = pack();
  // Matches the schema as listed, "$schema" included.
  p.provider->tools[0].remoteInputSchemaDigest = capabilitypack::SchemaDigest(zetaListed);
  p.provider->tools[1].remoteInputSchemaDigest = capabilitypack::SchemaDigest(R"({"type":"object"})");
  auto resolver = std::make_shared<MapResolver>();
  // The credential expires one minute after kNow, so it is still valid at the runtime's fixed
  // clock.
  resolver->entries["h"] = {"k-mcp-secret", kNow.Add(1min)};
  for (const std::string mode : {"json", "stateless"}) {
    SCOPED_TRACE(mode);
    auto rt = NewRuntime({.CredentialResolver = resolver,
                          .HTTPClient = client(mode),
                          .Tool = {"tarvinex", "0.9.0", ""},
                          .Now = [] { return kNow; }});
    ASSERT_TRUE(rt);
    TempDir out;
    ExecutionRequest req{.Capability = p,
                         .Operation = "discover",
                         .CredentialHandles = {{"apiKey", "h"}},
                         .OutputDirectory = out.Path().string(),
                         .RequestDigest = kRequestDigest,
                         .NetworkConnect = {"mcp.acme.test"},
                         .AllowedCredentialHandles = {"h"}};
    auto r = rt->Execute(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->Discovery.size(), 2u);
    // media.a comes first although the pack lists media.z first.
    EXPECT_EQ(r->Discovery[0].tool, "media.a");
    EXPECT_EQ(r->Discovery[1].tool, "media.z");

    req.Capability.provider->tools[0].remoteInputSchemaDigest.clear();  // the declared digest lacks "$schema"
    auto drift = rt->Execute(base::Context::Background(), req);
    ASSERT_FALSE(drift);
    EXPECT_EQ(drift.error().Message(), "provider_schema_drift");
  }
}

}  // namespace
}  // namespace tarvinex::provider
