// The guard against real files: the policy reader's ladder, every check of VerifyInvocation with
// its class, the time windows at their edges, read roots through links, state directories.

#include "workspace/guard.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "base/digest.h"
#include "testsupport/peers.h"

namespace tarvinex::workspace {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes the bytes, then sets the mode with chmod so the permission bits are exact and the process
// umask cannot change them. The mode tests of LoadPolicy and the state directory depend on this.
// An ASSERT failure here returns only from this helper, not from the calling test.
void writeFile(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Reads the raw key or signature bytes as characters so they can be base64url-encoded for the
// policy and envelope fields.
std::string b64(const unsigned char* p, size_t n) {
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

// A well-formed digest string: the "sha256:" prefix followed by 64 characters. It is used where
// tests need a digest that matches or differs from another.
const std::string kDigestA = "sha256:" + std::string(64, 'a');

// A signed invocation whose parts a test changes before verifying it.
class Guard : public ::testing::Test {
 public:
  void SetUp() override {
    // sodium_init returns 0, or 1 when libsodium is already initialised, and -1 on failure.
    // Because GuardRows::Run calls SetUp again for each row, a repeat call must still pass here.
    ASSERT_GE(sodium_init(), 0);
    unsigned char seed[32];
    // A fixed seed makes crypto_sign_seed_keypair produce the same key pair on every run, so
    // signatures are deterministic.
    std::fill(std::begin(seed), std::end(seed), 7);
    crypto_sign_seed_keypair(pk, sk, seed);
    // The project directory sits inside the policy's single read-root ceiling, so the baseline
    // grant root is within local policy. Rows that move the root outside the ceiling rely on this
    // layout.
    ceiling = tmp.Path() / "ceiling";
    root = ceiling / "project";
    fs::create_directories(root);
    // The baseline policy: machine m1 and one Ed25519 anchor k1 holding the public half of the
    // seeded key pair. Each row or test changes one part of it and writes it with policyPath.
    policy = {.apiVersion = "tarvinex.execution-policy/v1",
              .kind = "ExecutionPolicy",
              .machineId = "m1",
              .trustAnchors = {{.keyId = "k1", .algorithm = "Ed25519", .publicKey = b64(pk, 32)}},
              .readRootCeilings = {ceiling.string()}};
    // The baseline grant is valid from 30 s before `now` to 300 s after it. Its limits of 30000 ms
    // and 1048576 bytes are the effective values the Passes test expects back.
    grant = {.apiVersion = "tarvinex.execution-grant/v1",
             .kind = "ExecutionGrant",
             .grantId = "g1",
             .issuer = "k1",
             .actorId = "a1",
             .projectId = "p1",
             .machineId = "m1",
             .profile = "workspace",
             .tools = {"workspace.process.run"},
             .scopes = {"files.read", "files.output.create"},
             .files = {.readRoots = {root.string()}},
             .limits = {.maxTimeoutMillis = 30000, .maxOutputBytes = 1048576},
             .notBefore = now.Add(-30s),
             .expiresAt = now.Add(300s),
             .revocationId = "r1"};
    // The envelope carries only keyId. invocationBytes fills in payload and signature from the
    // grant just before marshalling, so later changes to the grant are signed.
    inv = {.apiVersion = "tarvinex.workspace/v1",
           .kind = "WorkspaceInvocation",
           .invocationId = "i1",
           .requestedAt = now,
           .actorId = "a1",
           .projectId = "p1",
           .machineId = "m1",
           .tool = "workspace.process.run",
           .grant = {.apiVersion = "tarvinex.execution-grant-envelope/v1", .kind = "SignedExecutionGrant", .keyId = "k1"},
           .input = {R"({"cwd":"/w","executable":{"path":"/bin/true"}})"}};
  }

  // Marshals the current policy on every call and writes it with mode 0600. LoadPolicy accepts
  // that mode, so changes a test makes to `policy` reach VerifyInvocation.
  std::string policyPath() {
    auto bytes = json::Marshal(policy);
    EXPECT_TRUE(bytes);
    writeFile(tmp.Path() / "policy.json", *bytes);
    return (tmp.Path() / "policy.json").string();
  }

  // Produces a detached 64-byte signature over exactly these bytes. The null length pointer is
  // allowed because a detached signature always has that size.
  std::string sign(std::string_view payload) {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    return b64(sig, 64);
  }

  // Re-encodes and re-signs the grant unless the test set the envelope itself (keepEnvelope with a
  // non-empty payload). This lets rows send bad base64 or a signature over other bytes unchanged.
  std::string invocationBytes() {
    std::string payload = payloadOverride ? *payloadOverride : json::Marshal(grant).value();
    if (inv.grant.payload.empty() || !keepEnvelope) {
      inv.grant.payload = base::Base64URLEncode(payload);
      inv.grant.signature = sign(payload);
    }
    return json::Marshal(inv).value();
  }

  // Rewrites the policy file before each verification, so every call sees the policy as the test
  // left it.
  base::Expected<VerifiedInvocation> verify(std::string_view tool = "workspace.process.run") {
    const std::string path = policyPath();
    return VerifyInvocation(invocationBytes(), path, tool, now);
  }

  testsupport::TempDir tmp;
  unsigned char pk[32];
  unsigned char sk[64];
  fs::path ceiling, root;
  // `now` carries nanoseconds, so the notBefore row can step exactly 1 ns past it and land on the
  // wrong side of the check.
  base::Time now = base::Time::FromUnix(1800000000, 123456789);
  ExecutionPolicy policy;
  ExecutionGrant grant;
  Invocation inv;
  std::optional<std::string> payloadOverride;
  bool keepEnvelope = false;  // the test set payload and signature itself
};

// Two names resolve to the same directory here: the link and root itself. A separate sibling
// directory adds a second root, so two canonical roots are expected back.
TEST_F(Guard, Passes) {
  fs::create_directories(ceiling / "other");
  fs::create_symlink(root, ceiling / "link");
  // A link to a granted directory and the directory itself count once, by the link's target.
  grant.files.readRoots = {(ceiling / "other").string(), (ceiling / "link").string(), root.string()};
  const std::string raw = invocationBytes();
  auto v = VerifyInvocation(raw, policyPath(), "workspace.process.run", now);
  ASSERT_TRUE(v) << v.error().Message();
  // The expected roots are sorted to match CanonicalRoots' output order. Root appears once, under
  // its resolved path, even though the grant names it twice.
  std::vector<std::string> want = {(ceiling / "other").string(), root.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(v->readRoots, want);
  EXPECT_EQ(v->timeoutMillis, 30000);
  EXPECT_EQ(v->maxOutputBytes, 1048576);
  // The invocation digest covers the raw bytes as sent. The grant digest covers the decoded
  // payload, not its base64url text.
  EXPECT_EQ(v->invocationDigest, base::DigestBytes(raw));
  EXPECT_EQ(v->grantDigest, base::DigestBytes(*base::Base64URLDecode(inv.grant.payload)));
  EXPECT_TRUE(std::holds_alternative<ProcessInput>(v->input));
}

struct Row {
  std::string name;
  std::function<void(Guard&)> change;
  std::string message;  // empty: passes
  bool blocked = false;
};

// GuardRows runs rows in one test. Each row changes the passing baseline in a single way and
// checks both the error text and its blocked or invalid class.
class GuardRows : public Guard {
 public:
  // SetUp resets all fields for each row. The temporary directory and the files earlier rows
  // created stay in place.
  void Run(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SetUp();
      std::string tool = "workspace.process.run";
      // Points at this row's local entry-point tool, so a row can change the tool passed to
      // VerifyInvocation along with inv.tool.
      entryTool = &tool;
      row.change(*this);
      auto v = verify(tool);
      if (row.message.empty()) {
        EXPECT_TRUE(v) << row.name << ": " << v.error().Message();
        continue;
      }
      ASSERT_FALSE(v) << row.name;
      EXPECT_EQ(v.error().Message(), row.message) << row.name;
      EXPECT_EQ(BlockedGuardError(v.error()), row.blocked) << row.name;
    }
  }
  // Valid only while Run is processing the current row, because it points at a local variable.
  std::string* entryTool = nullptr;
};

// VerifyInvocation reports the first failing check. Each row breaks one thing while everything
// else still passes, so the rows follow the order in which checks fire.
TEST_F(GuardRows, EveryCheckInOrder) {
  const std::string provRef = R"({"id":"pack","version":"1.0.0","digest":")" + kDigestA + "\"}";
  // An envelope decoding failure is invalid, not blocked. A policy without trust anchors is
  // blocked.
  Run({
      {"decoding", [](Guard& g) { g.inv.kind = "Invocation"; }, "unsupported workspace invocation envelope", false},
      {"entry point", [](Guard& g) { g.inv.tool = "workspace.script.run"; }, "workspace tool does not match the selected entry point"},
      {"policy without anchors", [](Guard& g) { g.policy.trustAnchors.clear(); }, "execution policy requires machineId and trust anchors", true},
      {"machine", [](Guard& g) { g.inv.machineId = g.grant.machineId = "m2"; }, "workspace invocation machine does not match local policy", true},
      {"payload base64",
       [](Guard& g) {
         // keepEnvelope keeps this hand-written envelope. The trailing "=" padding is rejected as
         // base64url here, while the unpadded form in the next row passes the payload check.
         g.keepEnvelope = true;
         g.inv.grant.payload = "e30=";
         g.inv.grant.signature = "AA";
       },
       "execution grant payload is not base64url"},
      {"signature base64",
       [](Guard& g) {
         // The payload is now accepted, so the failure moves to the signature, whose "+" is not in
         // the base64url alphabet.
         g.keepEnvelope = true;
         g.inv.grant.payload = "e30";
         g.inv.grant.signature = "A+";
       },
       "execution grant signature is not base64url"},
      {"key not listed", [](Guard& g) { g.inv.grant.keyId = "k2"; }, "execution grant key is not trusted"},
      {"first anchor of a key id counts",
       [](Guard& g) {
         // An RSA anchor placed ahead of the valid k1 anchor is the one used. Lookup stops at the
         // first match and does not fall back to a later anchor with the same key id.
         g.policy.trustAnchors.insert(g.policy.trustAnchors.begin(), TrustAnchor{"k1", "RSA", "x"});
       },
       "execution grant trust anchor algorithm is unsupported"},
      {"anchor key length", [](Guard& g) { g.policy.trustAnchors[0].publicKey = "AAAA"; }, "execution grant trust anchor key is invalid"},
      {"signature of other bytes",
       [](Guard& g) {
         // The signature covers the payload plus one space. The payload decodes and parses
         // correctly, but signature verification fails.
         g.keepEnvelope = true;
         const std::string payload = json::Marshal(g.grant).value();
         g.inv.grant.payload = base::Base64URLEncode(payload);
         g.inv.grant.signature = g.sign(payload + " ");
       },
       "execution grant signature is invalid"},
      {"grant reader", [](Guard& g) { g.grant.profile = "runbook"; }, "unsupported execution grant envelope or profile"},
      {"actor", [](Guard& g) { g.inv.actorId = "a2"; }, "execution grant identity or tool does not match invocation"},
      {"tool not in grant",
       [](Guard& g) {
         // The entry point and invocation now agree on a tool the grant does not list. The
         // identity check reports this before ValidateGrantForTool can give its "does not carry"
         // message.
         g.inv.tool = *static_cast<GuardRows&>(g).entryTool = "workspace.script.run";
       },
       "execution grant identity or tool does not match invocation"},
      {"requestedAt +30 s", [](Guard& g) { g.inv.requestedAt = g.now.Add(30s); }, ""},
      {"requestedAt +31 s", [](Guard& g) { g.inv.requestedAt = g.now.Add(31s); },
       "workspace invocation requestedAt is outside the replay window", true},
      {"requestedAt -300 s", [](Guard& g) { g.inv.requestedAt = g.now.Add(-300s); }, ""},
      {"requestedAt -301 s", [](Guard& g) { g.inv.requestedAt = g.now.Add(-301s); },
       "workspace invocation requestedAt is outside the replay window", true},
      {"notBefore = now", [](Guard& g) { g.grant.notBefore = g.now; }, ""},
      {"notBefore after now", [](Guard& g) { g.grant.notBefore = g.now.Add(1ns); }, "execution grant is not currently valid", true},
      {"expiresAt = now", [](Guard& g) { g.grant.expiresAt = g.now; }, "execution grant is not currently valid", true},
      {"revoked grant id", [](Guard& g) { g.policy.revokedGrantIds = {"g0", "g1"}; }, "execution grant is revoked", true},
      {"revoked by revocation id alone", [](Guard& g) { g.policy.revokedRevocationIds = {"r1"}; }, "execution grant is revoked", true},
      {"scope for another tool", [](Guard& g) { g.grant.scopes.push_back("media.process"); },
       "scope \"media.process\" requires a separate high-risk tool"},
      {"ceiling missing", [](Guard& g) { g.policy.readRootCeilings.push_back((g.tmp.Path() / "gone").string()); },
       "invalid policy read root: root is unavailable", true},
      {"grant root relative", [](Guard& g) { g.grant.files.readRoots = {"project"}; }, "invalid grant read root: root must be absolute"},
      {"grant root with NUL", [](Guard& g) { g.grant.files.readRoots = {g.root.string() + std::string(1, '\0') + "x"}; },
       "invalid grant read root: root is unavailable"},
      {"grant root is a file",
       [](Guard& g) {
         // The path exists and lies under the ceiling but is a file, so the grant root is rejected
         // as invalid rather than blocked.
         writeFile(g.root / "f", "x");
         g.grant.files.readRoots = {(g.root / "f").string()};
       },
       "invalid grant read root: root must be a directory"},
      {"no ceilings", [](Guard& g) { g.policy.readRootCeilings.clear(); }, "execution grant read root exceeds local policy", true},
      {"root outside through a link",
       [](Guard& g) {
         // The link lies inside the ceiling but resolves to the temporary directory above it. The
         // resolved target is what gets compared, so the root is outside policy and blocked.
         fs::create_symlink(g.tmp.Path(), g.ceiling / "up");
         g.grant.files.readRoots = {(g.ceiling / "up").string()};
       },
       "execution grant read root exceeds local policy", true},
      {"input", [](Guard& g) { g.inv.input.bytes = R"({"cwd":"rel","executable":{"path":"x"}})"; },
       "invalid workspace input: process cwd and executable path are required"},
      {"input text naming the policy", [](Guard& g) { g.inv.input.bytes = R"({"policy":1})"; },
       "invalid workspace input: json: unknown field \"policy\"", true},
      {"grant timeout 1 ms lower", [](Guard& g) { g.grant.limits.maxTimeoutMillis = 29999; },
       "workspace input resource limits exceed execution grant"},
      {"grant limits 0", [](Guard& g) { g.grant.limits = {}; }, "workspace input resource limits exceed execution grant"},
      {"adapter digest differs",
       [provRef](Guard& g) {
         // An adapter pack with the same id and version but a different digest does not match the
         // grant's capability. All three fields must agree.
         g.grant.tools = {"workspace.adapter.call"};
         g.inv.tool = *static_cast<GuardRows&>(g).entryTool = "workspace.adapter.call";
         g.grant.capabilities = {{"pack", "1.0.0", "sha256:" + std::string(64, 'b')}};
         g.inv.input.bytes = R"({"cwd":"w","capability":)" + provRef + R"(,"arguments":{}})";
       },
       "capability-pack reference is outside the execution grant"},
      {"adapter manifest needs no capability",
       [](Guard& g) {
         // The adapter input names a manifest and no capability, so it passes without any
         // capability in the grant.
         g.grant.tools = {"workspace.adapter.call"};
         g.inv.tool = *static_cast<GuardRows&>(g).entryTool = "workspace.adapter.call";
         g.inv.input.bytes = R"({"cwd":"w","manifest":{"path":"a.json","sha256":")" + kDigestA + R"("},"arguments":{}})";
       },
       ""},
      {"provider pack outside",
       [provRef](Guard& g) {
         // The provider tool needs a network authority and a pack in the grant, both set here. The
         // pack version 1.0.1 differs from the input's 1.0.0, so the reference is outside the
         // grant.
         g.grant.tools = {"workspace.provider.call"};
         g.inv.tool = *static_cast<GuardRows&>(g).entryTool = "workspace.provider.call";
         g.grant.network.connect = {{"api.example.com"}};
         g.grant.capabilities = {{"pack", "1.0.1", kDigestA}};
         g.inv.input.bytes = R"({"capability":)" + provRef + R"(,"operation":"discover","arguments":{}})";
       },
       "provider capability-pack reference is outside the execution grant"},
  });
}

// The identity point as a public key with the trivial signature: accepted by lax verifiers,
// refused here.
TEST_F(Guard, ForgeryWithSmallOrderKeyIsRefused) {
  // keepEnvelope stops invocationBytes from signing the payload properly, so the hand-made
  // signature reaches verification. The refusal is classed as invalid, not blocked.
  std::string key(32, '\0');
  key[0] = 1;
  std::string sig(64, '\0');
  sig[0] = 1;
  policy.trustAnchors[0].publicKey = base::Base64URLEncode(key);
  keepEnvelope = true;
  const std::string payload = json::Marshal(grant).value();
  inv.grant.payload = base::Base64URLEncode(payload);
  inv.grant.signature = base::Base64URLEncode(sig);
  auto v = verify();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "execution grant signature is invalid");
  EXPECT_FALSE(BlockedGuardError(v.error()));
}

TEST(ValidateGrantForTool, Rules) {
  // The shared grant carries all three tools and a network authority. For that reason the process
  // tool fails its network rule with no change to the grant, and the adapter rows remove the
  // network first.
  ExecutionGrant base{.tools = {"workspace.process.run", "workspace.adapter.call", "workspace.provider.call"},
                      .capabilities = {{"pack", "1.0.0", kDigestA}},
                      .scopes = {"files.read", "files.output.create"},
                      .files = {.readRoots = {"/r"}},
                      .network = {.connect = std::vector<std::string>{"api.example.com"}}};
  struct Case {
    std::string name;
    std::string tool;
    std::function<void(ExecutionGrant&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown tool", "workspace.x", [](ExecutionGrant&) {}, "unsupported workspace tool \"workspace.x\""},
      {"not carried", "workspace.script.run", [](ExecutionGrant&) {}, "execution grant does not carry the requested tool"},
      {"write roots", "workspace.provider.call", [](ExecutionGrant& g) { g.files.writeRoots = {"/w"}; },
       "v1 workspace tools do not permit persistent writes, devices, or data sources"},
      {"network for process", "workspace.process.run", [](ExecutionGrant&) {},
       "ordinary workspace tools do not permit host network access"},
      {"provider without network", "workspace.provider.call", [](ExecutionGrant& g) { g.network.connect.reset(); },
       "provider tool requires exact network authorities"},
      {"provider without pack", "workspace.provider.call", [](ExecutionGrant& g) { g.capabilities.clear(); },
       "provider tool requires an exact capability-pack reference"},
      {"media.process for adapter", "workspace.adapter.call",
       [](ExecutionGrant& g) {
         // After the network is removed, media.process is accepted for the adapter tool, although
         // VerifyInvocation rejects that scope for process.run.
         g.network.connect.reset();
         g.scopes.push_back("media.process");
       },
       ""},
      {"media.generate for adapter", "workspace.adapter.call",
       [](ExecutionGrant& g) {
         g.network.connect.reset();
         g.scopes.push_back("media.generate");
       },
       "scope \"media.generate\" requires a separate high-risk tool"},
      {"provider without output scope", "workspace.provider.call", [](ExecutionGrant& g) { g.scopes = {"files.read", "media.generate"}; },
       "v1 workspace tools require files.read and files.output.create scopes"},
      {"no read root", "workspace.provider.call", [](ExecutionGrant& g) { g.files.readRoots.clear(); },
       "execution grant requires a read root"},
      {"provider", "workspace.provider.call", [](ExecutionGrant&) {}, ""},
  };
  for (const auto& c : cases) {
    ExecutionGrant g = base;
    c.change(g);
    auto s = ValidateGrantForTool(c.tool, g);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.message) << c.name;
    }
  }
}

TEST(LoadPolicy, Ladder) {
  testsupport::TempDir tmp;
  // The anchor's public key is not valid base64 key material. LoadPolicy still accepts the file,
  // which shows it checks the file and decodes it without validating the keys.
  const std::string valid =
      R"({"apiVersion":"tarvinex.execution-policy/v1","kind":"ExecutionPolicy","machineId":"m",)"
      R"("trustAnchors":[{"keyId":"k","algorithm":"Ed25519","publicKey":"x"}]})";
  const fs::path dir = tmp.Path();
  writeFile(dir / "p0600", valid, 0600);
  writeFile(dir / "p0644", valid, 0644);
  writeFile(dir / "p0664", valid, 0664);
  writeFile(dir / "p0646", valid, 0646);
  // The file is padded to exactly kMaxPolicyBytes, which passes. The next file is one byte longer
  // and fails the size check.
  writeFile(dir / "exact", valid + std::string(kMaxPolicyBytes - valid.size(), ' '));
  writeFile(dir / "over", valid + std::string(kMaxPolicyBytes - valid.size() + 1, ' '));
  fs::create_symlink(dir / "p0600", dir / "link");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  writeFile(dir / "other", valid, 0644);
  // Changing ownership needs root, so the owner check is only tested when the test runs as root.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir / "other").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string path;
    std::string message;
  };
  // Read permission for group and others (0644) is allowed, but write permission for either (0664
  // or 0646) fails. A path of only whitespace counts as missing.
  std::vector<Case> cases = {
      {"  ", "execution policy is required"},
      {(dir / "p0600").string(), ""},
      {(dir / "p0644").string(), ""},
      {(dir / "p0664").string(), "execution policy must not be group/world writable"},
      {(dir / "p0646").string(), "execution policy must not be group/world writable"},
      {(dir / "exact").string(), ""},
      {(dir / "over").string(), "execution policy exceeds 1 MiB"},
      {(dir / "link").string(), ""},
      {(dir / "dangling").string(), "execution policy is unavailable"},
      {(dir / "missing").string(), "execution policy is unavailable"},
      {(dir / "p0600").string() + std::string(1, '\0'), "execution policy is unavailable"},
      {(dir / "dir").string(), "execution policy must be a regular file"},
      {(dir / "fifo").string(), "execution policy must be a regular file"},
  };
  if (root) cases.push_back({(dir / "other").string(), "execution policy must be owned by the current user"});
  // Every LoadPolicy failure is classed as blocked, including the "policy is required" and
  // "unavailable" cases.
  for (const auto& c : cases) {
    auto p = LoadPolicy(c.path);
    if (c.message.empty()) {
      EXPECT_TRUE(p) << c.path << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().Message(), c.message) << c.path;
      EXPECT_TRUE(BlockedGuardError(p.error())) << c.path;
    }
  }
}

TEST(Paths, RootsAndResolution) {
  testsupport::TempDir tmp;
  // The temporary path is made canonical first, because CanonicalRoots and ResolvePath return
  // resolved paths, and comparing with an unresolved directory would fail.
  const fs::path dir = fs::canonical(tmp.Path());
  fs::create_directories(dir / "r" / "sub");
  fs::create_directories(dir / "outside");
  writeFile(dir / "r" / "file", "x");
  fs::create_symlink(dir / "outside", dir / "r" / "out");
  // "r/../r" and "r" resolve to the same directory and are kept once. The output is sorted, so
  // "outside" comes before "r".
  auto roots = CanonicalRoots({(dir / "r" / ".." / "r").string(), (dir / "outside").string(), (dir / "r").string()});
  ASSERT_TRUE(roots) << roots.error().Message();
  EXPECT_EQ(*roots, (std::vector<std::string>{(dir / "outside").string(), (dir / "r").string()}));
  // An empty list of roots is a success with no roots, not an error.
  EXPECT_TRUE(CanonicalRoots({})->empty());

  const std::vector<std::string> granted = {(dir / "r").string()};
  struct Case {
    std::string path;
    bool wantDir;
    std::string message;  // empty: resolves
  };
  const std::vector<Case> cases = {
      {"file", false, ""},
      {"sub", true, ""},
      {(dir / "r" / "sub" / "..").string(), true, ""},
      {"file", true, "requested path has the wrong type"},
      {"sub", false, "requested path has the wrong type"},
      {"out", true, "requested path is outside granted read roots"},
      {"missing", false, "requested path is unavailable"},
      {std::string("fi\0le", 5), false, "requested path is unavailable"},
  };
  for (const auto& c : cases) {
    // Relative case paths are joined to the r directory. "out" exists, but it is a link whose
    // target lies outside the granted root.
    auto p = ResolvePath(c.path, (dir / "r").string(), granted, c.wantDir);
    if (c.message.empty()) {
      EXPECT_TRUE(p) << c.path << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.path;
      EXPECT_EQ(p.error().Message(), c.message) << c.path;
    }
  }

  // The containment check follows path components: "/ab" is not below "/a", and a root contains
  // itself. "/" contains every absolute path.
  EXPECT_TRUE(WithinAny("/a/b", {"/a"}));
  EXPECT_TRUE(WithinAny("/a", {"/a"}));
  EXPECT_FALSE(WithinAny("/ab", {"/a"}));
  EXPECT_FALSE(WithinAny("/a", {"/a/b"}));
  EXPECT_FALSE(WithinAny("/x", {}));
  EXPECT_TRUE(WithinAny("/x/y", {"/"}));
}

TEST(StateDirectory, Checks) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.Path();
  const fs::path fresh = dir / "a" / "state";
  // The "a" parent does not exist yet, so this checks that parents are created and that the final
  // directory has mode 0700.
  ASSERT_TRUE(EnsureStateDirectory(fresh.string()));
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call on the existing private directory succeeds, so the operation can be repeated
  // safely.
  EXPECT_TRUE(EnsureStateDirectory(fresh.string()));

  fs::create_directory(dir / "open");
  // 0750 gives only read and execute to the group, but any group or other bit fails the check.
  ASSERT_EQ(::chmod((dir / "open").c_str(), 0750), 0);
  auto open = EnsureStateDirectory((dir / "open").string());
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "workspace state directory must not be accessible by group or world");

  // The link points to a valid private directory, but the link itself is refused with a different
  // message from the permission and owner checks.
  fs::create_directory_symlink(fresh, dir / "link");
  auto link = EnsureStateDirectory((dir / "link").string());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), "workspace state directory is unsafe");

  // Only root can create a directory owned by another user, so the owner check runs only when the
  // test runs as root.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    auto theirs = EnsureStateDirectory((dir / "theirs").string());
    ASSERT_FALSE(theirs);
    EXPECT_EQ(theirs.error().Message(), "workspace state directory must be owned by the current user");
  }
}

}  // namespace
}  // namespace tarvinex::workspace
