// The readers of the policy, invocation, grant and tool-input documents, with their messages.

#include "workspace/documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvinex::workspace {
namespace {

// One table row. The expected text is compared whole, including any prefix the reader adds to a
// decoder error.
struct Case {
  std::string name;
  std::string input;
  std::string error;  // empty: accepted
};

// A minimal policy that DecodePolicy accepts, and rows derive from it by text replacement.
const std::string kPolicy =
    R"({"apiVersion":"tarvinex.execution-policy/v1","kind":"ExecutionPolicy","machineId":"m1",)"
    R"("trustAnchors":[{"keyId":"k","algorithm":"Ed25519","publicKey":"x"}],"readRootCeilings":[],)"
    R"("writeRootCeilings":[],"sandboxBackends":[],"revokedGrantIds":[],"revokedRevocationIds":[]})";

TEST(DecodePolicy, Table) {
  // Replaces the first occurrence of from. from must occur, since find would return npos and
  // replace would then throw.
  auto with = [](std::string from, std::string to) {
    std::string p = kPolicy;
    p.replace(p.find(from), from.size(), to);
    return p;
  };
  // Key matching ignores case, so MACHINEID still fills machineId. A following object with keys is
  // reported by its unknown key rather than as a trailing value.
  const std::vector<Case> cases = {
      {"valid", kPolicy, ""},
      {"white space after", kPolicy + " \n\t", ""},
      {"keys in another case", with("\"machineId\"", "\"MACHINEID\""), ""},
      {"unknown key", with("\"kind\"", "\"extra\":1,\"kind\""), "invalid execution policy: json: unknown field \"extra\""},
      {"empty object after", kPolicy + "{}", "invalid execution policy: trailing JSON value"},
      {"null after", kPolicy + " null", "invalid execution policy: trailing JSON value"},
      {"object with keys after", kPolicy + R"({"a":1})", "invalid execution policy: json: unknown field \"a\""},
      {"not JSON", "nope", "invalid execution policy: invalid character 'o' in literal null (expecting 'u')"},
      {"empty", "", "invalid execution policy: unexpected end of JSON input"},
      {"wrong version", with("execution-policy/v1", "execution-policy/v2"), "unsupported execution policy envelope"},
      {"wrong kind", with("\"ExecutionPolicy\"", "\"Policy\""), "unsupported execution policy envelope"},
      {"no anchors", with(R"([{"keyId":"k","algorithm":"Ed25519","publicKey":"x"}])", "[]"),
       "execution policy requires machineId and trust anchors"},
      {"bad machine id", with("\"m1\"", "\"-m\""), "execution policy requires machineId and trust anchors"},
  };
  for (const auto& c : cases) {
    auto p = DecodePolicy(c.input);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is never read from
      // a success.
      EXPECT_TRUE(p) << c.name << ": " << p.error().Message();
    } else {
      // ASSERT ends the test before error() could be read from an accepted value.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.error) << c.name;
    }
  }
}

// Passes DecodeInvocation's envelope checks, and that reader never verifies the payload or
// signature contents.
const std::string kEnvelope =
    R"({"apiVersion":"tarvinex.execution-grant-envelope/v1","kind":"SignedExecutionGrant","keyId":"lk-1","payload":"e30","signature":"AA"})";

// An empty input string omits the input member. requestedAt is spliced in as raw JSON, so null or
// a bad literal can be tried.
std::string invocation(std::string tool = "workspace.process.run", std::string input = R"({"cwd":"/"})",
                       std::string requestedAt = "\"2026-01-02T03:04:05Z\"", std::string envelope = kEnvelope) {
  std::string s = R"({"apiVersion":"tarvinex.workspace/v1","kind":"WorkspaceInvocation","invocationId":"inv-1",)"
                  R"("requestedAt":)" + requestedAt + R"(,"actorId":"a","projectId":"p","machineId":"m1","tool":")" +
                  tool + R"(","grant":)" + envelope;
  if (!input.empty()) s += R"(,"input":)" + input;
  return s + "}";
}

// Rows show that offset times are accepted, that a null requestedAt decodes to zero and is
// rejected, and that an input of null gets past this reader.
TEST(DecodeInvocation, Table) {
  auto env = [](std::string from, std::string to) {
    std::string e = kEnvelope;
    e.replace(e.find(from), from.size(), to);
    return e;
  };
  const std::vector<Case> cases = {
      {"valid", invocation(), ""},
      {"input null passes the reader", invocation("workspace.process.run", "null"), ""},
      {"offset time", invocation("workspace.process.run", "{}", "\"2026-01-02T03:04:05+08:00\""), ""},
      {"unsupported tool", invocation("workspace.shell.run"), "workspace invocation identity is invalid"},
      {"input absent", invocation("workspace.process.run", ""), "workspace invocation requires requestedAt and input"},
      {"requestedAt null", invocation("workspace.process.run", "{}", "null"),
       "workspace invocation requires requestedAt and input"},
      {"bad time", invocation("workspace.process.run", "{}", "\"yesterday\""),
       "invalid workspace invocation: parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot parse "
       "\"yesterday\" as \"2006\""},
      {"envelope kind", invocation("workspace.process.run", "{}", "\"2026-01-02T03:04:05Z\"", env("SignedExecutionGrant", "Grant")),
       "signed execution grant envelope is invalid"},
      {"empty payload", invocation("workspace.process.run", "{}", "\"2026-01-02T03:04:05Z\"", env("\"e30\"", "\"\"")),
       "signed execution grant envelope is invalid"},
  };
  for (const auto& c : cases) {
    auto inv = DecodeInvocation(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(inv) << c.name << ": " << inv.error().Message();
    } else {
      ASSERT_FALSE(inv) << c.name;
      EXPECT_EQ(inv.error().Message(), c.error) << c.name;
    }
  }
  // Inserting at index 1 puts the unknown member right after the opening brace.
  auto policyKey = DecodeInvocation(invocation().insert(1, R"("policy":1,)"));
  ASSERT_FALSE(policyKey);
  EXPECT_EQ(policyKey.error().Message(), "invalid workspace invocation: json: unknown field \"policy\"");
}

// extra lands after every other member, so a repeated member overrides the earlier value.
// notBefore and expiresAt set the window.
std::string grant(std::string extra = "", std::string notBefore = "2026-01-01T00:00:00Z",
                  std::string expiresAt = "2026-01-02T00:00:00Z") {
  return R"({"apiVersion":"tarvinex.execution-grant/v1","kind":"ExecutionGrant","grantId":"g","issuer":"lk-1",)"
         R"("actorId":"a","projectId":"p","machineId":"m1","profile":"workspace","tools":["workspace.process.run"],)"
         R"("scopes":["files.read"],"process":{"executables":[]},"files":{"readRoots":["/"],"writeRoots":[]},)"
         R"("network":{"connect":null},"devices":[],"data":[],"limits":{"maxTimeoutMillis":1,"maxOutputBytes":1},)"
         R"("notBefore":")" + notBefore + R"(","expiresAt":")" + expiresAt + R"(","revocationId":"r")" + extra + "}";
}

// The default key has 10 bytes, above the 8-byte minimum. Rows vary only the id, the expiry or the
// key.
std::string confirmation(std::string id, std::string expiresAt, std::string key = "idem-key-1") {
  return R"({"confirmationId":")" + id +
         R"(","capability":{"id":"pack","version":"1.0.0","digest":"sha256:)" + std::string(64, 'a') +
         R"("},"tool":"speak","operation":"start","scope":"media.generate","idempotencyKey":")" + key +
         R"(","expiresAt":")" + expiresAt + R"("})";
}

TEST(DecodeGrant, Table) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const std::string h512(512, 'h');
  // The +08:00 notBefore is the same instant as the UTC expiresAt, so that window is empty.
  // Version 1 is not accepted as a pinned version, while 1.0.0-rc.1 is. A bare address fails as an
  // authority, while a host:port passes.
  const std::vector<Case> cases = {
      {"valid", grant(), ""},
      {"trailing object", grant() + "{}", "invalid execution grant: trailing JSON value"},
      {"profile", grant(R"(,"profile":"runbook")"), "unsupported execution grant envelope or profile"},
      {"issuer", grant(R"(,"issuer":"")"), "execution grant identity is invalid"},
      {"no tools", grant(R"(,"tools":[])"), "execution grant tools or validity window is invalid"},
      {"window empty", grant("", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"),
       "execution grant tools or validity window is invalid"},
      {"window equal across offsets", grant("", "2026-01-01T08:00:00+08:00", "2026-01-01T00:00:00Z"),
       "execution grant tools or validity window is invalid"},
      {"tool", grant(R"(,"tools":["workspace.shell"])"), "execution grant names an unsupported tool"},
      {"no scope", grant(R"(,"scopes":[])"), "execution grant requires at least one scope"},
      {"unpinned capability", grant(R"(,"capabilities":[{"id":"p","version":"1","digest":")" + digest + "\"}]"),
       "execution grant capability reference is not exactly pinned"},
      {"pinned capability", grant(R"(,"capabilities":[{"id":"p/x","version":"1.0.0-rc.1","digest":")" + digest + "\"}]"), ""},
      {"authority", grant(R"(,"network":{"connect":["127.0.0.1"]})"), "execution grant network authority is invalid"},
      {"authority list", grant(R"(,"network":{"connect":["api.example.com:443"]})"), ""},
      {"handle 512 bytes", grant(R"(,"credentialHandles":[")" + h512 + "\"]"), ""},
      {"handle 513 bytes", grant(R"(,"credentialHandles":[")" + h512 + "h\"]"), "execution grant credential handles are invalid"},
      {"handle twice", grant(R"(,"credentialHandles":["a","a"])"), "execution grant credential handles are invalid"},
      {"handle blank", grant(R"(,"credentialHandles":[" "])"), "execution grant credential handles are invalid"},
      {"confirmation at expiry", grant(R"(,"confirmations":[)" + confirmation("c1", "2026-01-02T00:00:00Z") + "]"), ""},
      {"confirmation at notBefore", grant(R"(,"confirmations":[)" + confirmation("c1", "2026-01-01T00:00:00Z") + "]"),
       "execution grant side-effect confirmation is invalid"},
      {"confirmation after expiry", grant(R"(,"confirmations":[)" + confirmation("c1", "2026-01-02T00:00:01Z") + "]"),
       "execution grant side-effect confirmation is invalid"},
      {"confirmation id twice",
       grant(R"(,"confirmations":[)" + confirmation("c1", "2026-01-01T12:00:00Z") + "," +
             confirmation("c1", "2026-01-01T12:00:00Z") + "]"),
       "execution grant side-effect confirmation is invalid"},
      {"confirmation short key", grant(R"(,"confirmations":[)" + confirmation("c1", "2026-01-01T12:00:00Z", "short") + "]"),
       "execution grant side-effect confirmation is invalid"},
      {"repeated member: the later wins", grant(R"(,"grantId":"")"), "execution grant identity is invalid"},
  };
  // Boundary rows: a 512-byte handle passes and 513 bytes fail. A confirmation expiring exactly at
  // expiresAt passes, while one at notBefore, or one a second after expiresAt, fails.
  for (const auto& c : cases) {
    auto g = DecodeGrant(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(g) << c.name << ": " << g.error().Message();
    } else {
      ASSERT_FALSE(g) << c.name;
      EXPECT_EQ(g.error().Message(), c.error) << c.name;
    }
  }
  // connect: null leaves the optional empty, and Connect() still yields an empty list.
  auto g = DecodeGrant(grant());
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->network.connect.has_value());
  EXPECT_TRUE(g->network.Connect().empty());
}

// Like Case, plus the tool name that selects the decoder.
struct InputCase {
  std::string name;
  std::string tool;
  std::string input;
  std::string error;
};

TEST(DecodeInput, Table) {
  const std::string d = "sha256:" + std::string(64, 'b');
  const std::string ref = R"({"id":"pack","version":"1.0.0","digest":")" + d + "\"}";
  // DecodeInput's decoder errors carry no prefix. Limit rows probe the bounds: 3600000 and
  // 67108864 pass, one more fails, and -1 fails because only 0 maps to a default. Provider rows
  // probe 7- and 8-byte idempotency keys.
  const std::vector<InputCase> cases = {
      {"unknown tool", "workspace.shell", "{}", "unsupported workspace tool \"workspace.shell\""},
      {"process", "workspace.process.run", R"({"cwd":"/w","executable":{"path":"bin/x"}})", ""},
      {"process null", "workspace.process.run", "null", "process cwd and executable path are required"},
      {"process relative cwd", "workspace.process.run", R"({"cwd":"w","executable":{"path":"x"}})",
       "process cwd and executable path are required"},
      {"process unknown key", "workspace.process.run", R"({"cwd":"/w","shell":true})", "json: unknown field \"shell\""},
      {"process digest", "workspace.process.run", R"({"cwd":"/w","executable":{"path":"x","sha256":"abc"}})",
       "process executable sha256 is invalid"},
      {"env TOKEN inside", "workspace.process.run", R"({"cwd":"/w","executable":{"path":"x"},"env":{"API_TOKEN_FILE":"1"}})",
       "environment key \"API_TOKEN_FILE\" is not allowed"},
      {"env _KEY ending", "workspace.process.run", R"({"cwd":"/w","executable":{"path":"x"},"env":{"MY_KEY":"1"}})",
       "environment key \"MY_KEY\" is not allowed"},
      {"env lower case", "workspace.process.run", R"({"cwd":"/w","executable":{"path":"x"},"env":{"db_host":"1"}})",
       "environment key \"db_host\" is not allowed"},
      {"env KEYRING and PATH", "workspace.process.run",
       R"({"cwd":"/w","executable":{"path":"x"},"env":{"KEYRING":"1","PATH":"/bin"}})", ""},
      {"limits at the bounds", "workspace.process.run",
       R"({"cwd":"/w","executable":{"path":"x"},"limits":{"timeoutMillis":3600000,"maxOutputBytes":67108864}})", ""},
      {"timeout above", "workspace.process.run",
       R"({"cwd":"/w","executable":{"path":"x"},"limits":{"timeoutMillis":3600001,"maxOutputBytes":0}})",
       "resource limits are outside v1 bounds"},
      {"timeout negative", "workspace.process.run",
       R"({"cwd":"/w","executable":{"path":"x"},"limits":{"timeoutMillis":-1,"maxOutputBytes":0}})",
       "resource limits are outside v1 bounds"},
      {"output above", "workspace.process.run",
       R"({"cwd":"/w","executable":{"path":"x"},"limits":{"maxOutputBytes":67108865}})", "resource limits are outside v1 bounds"},
      {"script", "workspace.script.run",
       R"({"cwd":"/w","script":{"path":"s.sh","sha256":")" + d + R"("},"interpreter":{"path":"/bin/sh"}})", ""},
      {"script without digest", "workspace.script.run", R"({"cwd":"/w","script":{"path":"s.sh"},"interpreter":{"path":"/bin/sh"}})",
       "script cwd, path, digest and interpreter are required"},
      {"script interpreter digest", "workspace.script.run",
       R"({"cwd":"/w","script":{"path":"s","sha256":")" + d + R"("},"interpreter":{"path":"/bin/sh","sha256":"x"}})",
       "script interpreter sha256 is invalid"},
      {"adapter manifest, relative cwd", "workspace.adapter.call",
       R"({"cwd":"w","manifest":{"path":"a.json","sha256":")" + d + R"("},"arguments":{}})", ""},
      {"adapter capability", "workspace.adapter.call", R"({"cwd":"w","capability":)" + ref + R"(,"arguments":[]})", ""},
      {"adapter both", "workspace.adapter.call",
       R"({"cwd":"w","manifest":{"path":"a","sha256":")" + d + R"("},"capability":)" + ref + R"(,"arguments":{}})",
       "adapter cwd, exactly one manifest/capability reference, digest and arguments are required"},
      {"adapter neither", "workspace.adapter.call", R"({"cwd":"w","arguments":{}})",
       "adapter cwd, exactly one manifest/capability reference, digest and arguments are required"},
      {"adapter manifest with only a digest", "workspace.adapter.call",
       R"({"cwd":"w","manifest":{"sha256":")" + d + R"("},"arguments":{}})",
       "adapter cwd, exactly one manifest/capability reference, digest and arguments are required"},
      {"provider discover", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"discover","arguments":{}})", ""},
      {"provider discover with tool", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"discover","tool":"t","arguments":{}})",
       "provider capability, operation, tool and arguments are invalid"},
      {"provider poll blank job", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"poll","tool":"t","arguments":{},"jobRef":"  "})",
       "provider job reference is invalid for the selected operation"},
      {"provider handle map", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"start","tool":"t","arguments":{},"credentialHandles":{"-x":"h"}})",
       "provider credential handle mapping is invalid"},
      {"provider confirmation without key", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"start","tool":"t","arguments":{},"confirmationId":"c"})",
       "provider side-effect confirmation and idempotency key are invalid"},
      {"provider confirmation on poll", "workspace.provider.call",
       R"({"capability":)" + ref +
           R"(,"operation":"poll","tool":"t","jobRef":"j","arguments":{},"confirmationId":"c","idempotencyKey":"abcdefgh"})",
       "provider side-effect confirmation and idempotency key are invalid"},
      {"provider key of 7", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"start","tool":"t","arguments":{},"confirmationId":"c","idempotencyKey":"abcdefg"})",
       "provider side-effect confirmation and idempotency key are invalid"},
      {"provider key of 8", "workspace.provider.call",
       R"({"capability":)" + ref + R"(,"operation":"start","tool":"t","arguments":{},"confirmationId":"c","idempotencyKey":"abcdefgh"})",
       ""},
  };
  for (const auto& c : cases) {
    auto in = DecodeInput(c.tool, c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(in) << c.name << ": " << in.error().Message();
    } else {
      ASSERT_FALSE(in) << c.name;
      EXPECT_EQ(in.error().Message(), c.error) << c.name;
    }
  }
  // An empty limits object leaves both fields at 0, so the effective values are the defaults 30000
  // and 1048576.
  auto defaults = DecodeInput("workspace.process.run", R"({"cwd":"/w","executable":{"path":"x"},"limits":{}})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(InputLimits(*defaults).EffectiveTimeoutMillis(), 30000);
  EXPECT_EQ(InputLimits(*defaults).EffectiveMaxOutputBytes(), 1048576);
}

}  // namespace
}  // namespace tarvinex::workspace
