// Issuing: the request's rules in order, the grant's exact bytes and signature, the self-check,
// and the signature checked by openssl and node as well as by the guard.

#include "grant/issue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "base/digest.h"
#include "base/process.h"
#include "grant/policy.h"
#include "testsupport/peers.h"
#include "workspace/guard.h"

namespace tarvinex::grant {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Time kNow = base::Time::FromUnix(1772600767, 123456789);  // 2026-03-04T05:06:07.123456789Z
const std::string kGoldenSignature = "JjTcEB8KZzVVg2hW9A5wQ9O7O10rzPQlUsmNx5HneJf8mFNgkaFzkq5D-xYrtzfSj7NCL7SBQ0BsA0O1AYbMBQ";
const std::string kDigest = "sha256:" + std::string(64, 'c');

SigningKey fixedKey() { return KeyFromSeed(std::string(32, '\7'), base::Time::FromUnix(1767225600, 0)).value(); }

Request request() {
  return {.apiVersion = "tarvinex.grant-request/v1",
          .kind = "ExecutionGrantRequest",
          .actorId = "agent@example",
          .projectId = "proj/1",
          .machineId = "dev-box",
          .tools = {"workspace.process.run"},
          .scopes = {"files.read", "files.output.create"},
          .readRoots = {"/tmp/a&b"},
          .grantId = "grant-1",
          .revocationId = "revoke-1",
          .ttlSeconds = 300,
          .limits = {.maxTimeoutMillis = 120000, .maxOutputBytes = 67108864}};
}

TEST(Issue, GoldenBytes) {
  auto issued = Issue(request(), fixedKey(), kNow);
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string payload = *base::Base64URLDecode(issued->envelope.payload);
  EXPECT_EQ(payload,
            R"({"apiVersion":"tarvinex.execution-grant/v1","kind":"ExecutionGrant","grantId":"grant-1",)"
            R"("issuer":"lk-80acbb1ba9c2ac2ce08434943a7e1a3a","actorId":"agent@example","projectId":"proj/1",)"
            R"("machineId":"dev-box","profile":"workspace","tools":["workspace.process.run"],)"
            R"("scopes":["files.read","files.output.create"],"process":{"executables":[]},)"
            R"("files":{"readRoots":["/tmp/a\u0026b"],"writeRoots":[]},"network":{"connect":null},"devices":[],"data":[],)"
            R"("limits":{"maxTimeoutMillis":120000,"maxOutputBytes":67108864},)"
            R"("notBefore":"2026-03-04T05:05:37.123456789Z","expiresAt":"2026-03-04T05:11:07.123456789Z",)"
            R"("revocationId":"revoke-1"})");
  EXPECT_EQ(issued->envelope.signature, kGoldenSignature);
  EXPECT_EQ(json::Marshal(issued->envelope).value(),
            R"({"apiVersion":"tarvinex.execution-grant-envelope/v1","kind":"SignedExecutionGrant",)"
            R"("keyId":"lk-80acbb1ba9c2ac2ce08434943a7e1a3a","payload":")" + issued->envelope.payload +
                R"(","signature":")" + kGoldenSignature + R"("})");
  EXPECT_EQ(issued->grant.issuer, issued->envelope.keyId);
  EXPECT_EQ(issued->grant.notBefore, kNow.Add(-30s));
}

TEST(Issue, Window) {
  Request r = request();
  r.ttlSeconds = 43200;
  auto issued = Issue(r, fixedKey(), kNow);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->grant.expiresAt, kNow.Add(12h));
  r.authorities = {"api.example.com"};
  r.tools = {"workspace.provider.call"};
  r.capabilities = {{"pack", "1.0.0", kDigest}};
  issued = Issue(r, fixedKey(), kNow);
  ASSERT_TRUE(issued) << issued.error().Message();
  EXPECT_NE(base::Base64URLDecode(issued->envelope.payload)->find(R"("network":{"connect":["api.example.com"]})"),
            std::string::npos);
}

TEST(Issue, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    std::string message;
  };
  const std::string window = "grant request requires a validity window between 1 second and 12h0m0s";
  const std::vector<Case> cases = {
      {"actor", [](Request& r) { r.actorId = ""; r.projectId = ""; }, "grant request requires actorId"},
      {"project", [](Request& r) { r.projectId = "-p"; r.machineId = ""; }, "grant request requires projectId"},
      {"machine", [](Request& r) { r.machineId = ""; r.grantId = ""; }, "grant request requires machineId"},
      {"grant id", [](Request& r) { r.grantId = ""; r.revocationId = ""; }, "grant request requires grantId"},
      {"revocation id", [](Request& r) { r.revocationId = " "; r.tools.clear(); }, "grant request requires revocationId"},
      {"tools", [](Request& r) { r.tools.clear(); r.scopes.clear(); }, "grant request requires at least one tool"},
      {"scopes", [](Request& r) { r.scopes.clear(); r.readRoots.clear(); }, "grant request requires at least one scope"},
      {"read roots", [](Request& r) { r.readRoots.clear(); r.ttlSeconds = 0; }, "grant request requires at least one read root"},
      {"ttl 0", [](Request& r) { r.ttlSeconds = 0; r.limits = {}; }, window},
      {"ttl 43201", [](Request& r) { r.ttlSeconds = 43201; }, window},
      {"limits", [](Request& r) { r.limits.maxOutputBytes = -1; r.readRoots = {"rel"}; }, "grant request requires positive resource limits"},
      {"relative root", [](Request& r) { r.readRoots = {"/ok", ""}; }, "grant request read roots must be absolute paths"},
      {"provider without authority",
       [](Request& r) {
         r.tools = {"workspace.provider.call"};
         r.capabilities = {{"pack", "1.0.0", kDigest}};
       },
       "grant request requires an exact HTTPS authority for the provider tool"},
      {"provider without pack",
       [](Request& r) {
         r.tools = {"workspace.process.run", "workspace.provider.call"};
         r.authorities = {"api.example.com"};
       },
       "grant request requires an exact capability-pack reference for the provider tool"},
      {"authority", [](Request& r) { r.authorities = {"https://api.example.com"}; }, "grant request authority must be an exact HTTPS authority"},
      {"pack version", [](Request& r) { r.capabilities = {{"pack", "1.0", kDigest}}; },
       "grant request capability reference must pin id, version and digest"},
      {"handle", [](Request& r) { r.credentialHandles = {std::string("a\0b", 3)}; }, "grant request credential handle is invalid"},
      // What the request rules leave to the grant reader and the per-tool rules.
      {"unknown tool", [](Request& r) { r.tools = {"workspace.shell.run"}; }, "execution grant names an unsupported tool"},
      {"network for process", [](Request& r) { r.authorities = {"api.example.com"}; },
       "ordinary workspace tools do not permit host network access"},
      {"scope", [](Request& r) { r.scopes.push_back("media.generate"); }, "scope \"media.generate\" requires a separate high-risk tool"},
  };
  for (const auto& c : cases) {
    Request r = request();
    c.change(r);
    auto issued = Issue(r, fixedKey(), kNow);
    ASSERT_FALSE(issued) << c.name;
    EXPECT_EQ(issued.error().Message(), c.message) << c.name;
  }
  SigningKey broken = fixedKey();
  broken.privateKey = "AAAA";
  Request r = request();
  r.actorId = "";
  auto issued = Issue(r, broken, kNow);
  ASSERT_FALSE(issued);
  EXPECT_EQ(issued.error().Message(), "signing key material is invalid");
}

TEST(DecodeRequest, StrictAndEnvelope) {
  const std::string ok = R"({"apiVersion":"tarvinex.grant-request/v1","kind":"ExecutionGrantRequest"})";
  EXPECT_TRUE(DecodeRequest(ok));
  auto unknown = DecodeRequest(R"({"apiVersion":"tarvinex.grant-request/v1","kind":"ExecutionGrantRequest","ttl":1})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "invalid grant request: json: unknown field \"ttl\"");
  auto trailing = DecodeRequest(ok + "{}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "invalid grant request: trailing JSON value");
  auto envelope = DecodeRequest(R"({"apiVersion":"tarvinex.grant-request/v1","kind":"GrantRequest"})");
  ASSERT_FALSE(envelope);
  EXPECT_EQ(envelope.error().Message(), "unsupported grant request envelope");
  auto id = NewIdentifier("grant-");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 6u + 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(*id, *NewIdentifier("grant-"));
}

// openssl's and node's Ed25519 verification of the given bytes under a raw 32-byte key.
struct PeerVerdicts {
  bool openssl = false;
  bool node = false;
};

PeerVerdicts peerVerify(const fs::path& dir, std::string_view payload, std::string_view signature, std::string_view key) {
  std::string spki = *base::HexDecode("302a300506032b6570032100");
  spki += key;
  std::ofstream(dir / "payload", std::ios::binary) << payload;
  std::ofstream(dir / "sig", std::ios::binary) << signature;
  std::ofstream(dir / "pub.der", std::ios::binary) << spki;
  auto run = [](std::vector<std::string> argv) {
    base::ProcessOptions o{.path = argv[0], .argv = argv, .timeout = std::chrono::seconds(30)};
    auto r = base::RunProcess(base::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{};
  };
  PeerVerdicts v;
  auto ssl = run({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (dir / "pub.der").string(), "-keyform",
                  "DER", "-rawin", "-in", (dir / "payload").string(), "-sigfile", (dir / "sig").string()});
  v.openssl = ssl.exitCode == 0;
  auto node = run({"/usr/bin/node", "-e",
                   "const c=require('crypto'),f=require('fs'),d=process.argv[1];"
                   "const k=c.createPublicKey({key:f.readFileSync(d+'/pub.der'),format:'der',type:'spki'});"
                   "process.stdout.write(String(c.verify(null,f.readFileSync(d+'/payload'),k,f.readFileSync(d+'/sig'))))",
                   dir.string()});
  EXPECT_EQ(node.exitCode, 0) << node.stderrData;
  v.node = node.stdoutData == "true";
  return v;
}

TEST(Issue, PeersVerifyAndTheGuardAccepts) {
  testsupport::TempDir tmp;
  const fs::path root = fs::canonical(tmp.Path());
  fs::create_directories(root / "proj");
  SigningKey key = fixedKey();
  Request r = request();
  r.readRoots = {(root / "proj").string()};
  const base::Time now = base::Time::Now();
  auto issued = Issue(r, key, now);
  ASSERT_TRUE(issued) << issued.error().Message();
  const std::string payload = *base::Base64URLDecode(issued->envelope.payload);
  const std::string sig = *base::Base64URLDecode(issued->envelope.signature);
  const std::string pub = *base::Base64URLDecode(key.publicKey);
  PeerVerdicts good = peerVerify(root, payload, sig, pub);
  EXPECT_TRUE(good.openssl);
  EXPECT_TRUE(good.node);
  std::string tampered = payload;
  tampered[tampered.size() - 3] ^= 1;
  PeerVerdicts bad = peerVerify(root, tampered, sig, pub);
  EXPECT_FALSE(bad.openssl);
  EXPECT_FALSE(bad.node);

  // The identity point as a key with a trivial signature: openssl and node accept it over any
  // payload; libsodium, and so the guard, does not.
  std::string idKey(32, '\0');
  idKey[0] = 1;
  std::string idSig(64, '\0');
  idSig[0] = 1;
  PeerVerdicts forged = peerVerify(root, payload, idSig, idKey);
  EXPECT_TRUE(forged.openssl);
  EXPECT_TRUE(forged.node);
  std::array<uint8_t, 32> idArray{};
  idArray[0] = 1;
  EXPECT_FALSE(workspace::VerifyEd25519(idArray, payload, idSig));

  // The guard admits the issued grant under a policy that trusts the key.
  auto ensured = EnsurePolicy((root / "policy.json").string(), "dev-box", {root.string()});
  ASSERT_TRUE(ensured);
  ASSERT_TRUE(AddTrustAnchor(ensured->policy, key.Anchor()));
  ASSERT_TRUE(WritePolicy((root / "policy.json").string(), ensured->policy));
  workspace::Invocation inv{.apiVersion = "tarvinex.workspace/v1",
                            .kind = "WorkspaceInvocation",
                            .invocationId = "inv-1",
                            .requestedAt = now,
                            .actorId = r.actorId,
                            .projectId = r.projectId,
                            .machineId = r.machineId,
                            .tool = "workspace.process.run",
                            .grant = issued->envelope,
                            .input = {R"({"cwd":"/w","executable":{"path":"/bin/true"}})"}};
  auto v = workspace::VerifyInvocation(json::Marshal(inv).value(), (root / "policy.json").string(),
                                       "workspace.process.run", now);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->grant.grantId, "grant-1");
}

}  // namespace
}  // namespace tarvinex::grant
