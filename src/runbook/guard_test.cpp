// Every refusal of the guard with its class and its shown text, the windows at their edges, roots
// through links, the path rule, the small-order forgery, and the request digest.

#include "runbook/guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "runbook/testing.h"

namespace tarvinex::runbook {
namespace {

using namespace std::chrono_literals;
using testing::Request;
using testing::World;
namespace fs = std::filesystem;

// The single instant every case verifies at; the replay and validity cases are offsets from it, so
// each edge falls exactly on this value.
const base::Time kNow = base::Time::FromUnix(1800000000, 123456789);
// What SafeDiagnostic must show for every case marked `replaced`, in place of the error's own
// message.
constexpr const char* kReplaced = "runbook request was rejected before execution";

// The inputs of one verification that a case may change. The World is held by reference so a case
// can rewrite the policy file or the directory tree that the call then reads.
struct Call {
  World& w;
  Request r;
  std::string tool = "runbook.apply";
  base::Time now = kNow;
  std::optional<std::string> raw;  // the request bytes instead of Build(r)
};

// One table row: a named change applied to a fresh Call. An empty `code` means VerifyInvocation
// must succeed and `message` is not checked; `replaced` means SafeDiagnostic must hide the
// message.
struct Case {
  std::string name;
  std::function<void(Call&)> change;
  std::string message;  // exact; a trailing "*" matches a prefix
  std::string code;     // empty: passes
  bool replaced = false;
};

// A `want` ending in "*" accepts any `got` that starts with the text before the star, as for
// parser wording like "invalid character*". Any other `want`, including an empty one, must match
// exactly.
void expectMessage(const std::string& got, const std::string& want, const std::string& name) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << name << ": " << got;
  } else {
    EXPECT_EQ(got, want) << name;
  }
}

// Each row runs in its own World, built from Apply(kNow, "old", "new"), so no change leaks into
// the next row. The guard reports its first failure, so each row breaks one rule and leaves every
// other check passing.
TEST(GuardTest, EveryRefusalWithItsClass) {
  // Exactly kMaxContentBytes, so "content at the limit" passes and one byte more is refused.
  const std::string big(kMaxContentBytes, 'x');
  const std::string kBlocked = "runbook_authorization_blocked";
  const std::string kRequest = "invalid_runbook_request";
  const std::string kInput = "invalid_runbook_input";
  // Window edges, as the rows fix them: requestedAt may lie up to 300s before and 30s after now,
  // both inclusive; the grant is valid from notBefore inclusive to expiresAt exclusive; a
  // confirmation dated after now is blocked.
  const std::vector<Case> cases = {
      {"valid apply", [](Call&) {}, "", ""},
      {"not json", [](Call& c) { c.raw = "not json"; }, "invalid runbook invocation: invalid character*", kRequest},
      {"unknown member named policy is blocked by the word rule",
       [](Call& c) {
         // Drops the built JSON's closing brace and appends a member named "policy", so the bytes
         // stay well-formed. The message is the decoder's, yet the row expects the blocked class.
         std::string b = c.w.Build(c.r);
         c.raw = b.substr(0, b.size() - 1) + R"(,"policy":1})";
       },
       R"(invalid runbook invocation: json: unknown field "policy")", kBlocked},
      {"trailing value",
       [](Call& c) { c.raw = c.w.Build(c.r) + " {}"; }, "invalid runbook invocation: trailing JSON value", kRequest},
      {"envelope", [](Call& c) { c.raw = R"({"apiVersion":"tarvinex.runbook/v2"})"; },
       "unsupported runbook invocation envelope", kRequest},
      {"identity", [](Call& c) { c.r.actorId = "-a"; }, "runbook invocation identity is invalid", kRequest},
      {"tool", [](Call& c) { c.r.tool = "runbook.other"; }, "runbook invocation tool is unregistered", kRequest},
      {"requestedAt", [](Call& c) { c.r.requestedAt = base::Time(); },
       "runbook invocation requires requestedAt, registered runbook and input", kRequest},
      {"runbook version form", [](Call& c) { c.r.runbook.version = "1.0"; },
       "runbook invocation requires requestedAt, registered runbook and input", kRequest},
      {"key id form", [](Call& c) { c.r.keyId = ""; }, "signed runbook grant envelope is invalid", kRequest},
      {"entry point", [](Call& c) { c.tool = "runbook.rollback"; },
       "runbook tool does not match the selected entry point", kRequest},
      {"unregistered version", [](Call& c) { c.r.runbook.version = "1.0.1"; },
       "runbook is not registered at the requested version", kRequest},
      {"policy missing", [](Call& c) { fs::remove(c.w.PolicyPath()); }, "execution policy is unavailable", kBlocked},
      {"machine", [](Call& c) { c.r.machineId = "m2"; c.r.grant.machineId = "m2"; },
       "runbook invocation machine does not match local policy", kBlocked},
      {"payload encoding",
       [](Call& c) {
         std::string b = c.w.Build(c.r);
         // 11 is the length of `"payload":"`, so `at` is the payload's first character. It is
         // replaced by "*", which is outside the base64url alphabet.
         const size_t at = b.find(R"("payload":")") + 11;
         c.raw = b.substr(0, at) + "*" + b.substr(at + 1);
       },
       "runbook grant payload is not base64url", kRequest, true},
      {"signature encoding",
       [](Call& c) {
         std::string b = c.w.Build(c.r);
         const size_t at = b.find(R"("signature":")") + 13;
         // 13 is the length of `"signature":"`. The first character becomes "+", which is valid in
         // standard base64 but not in base64url.
         c.raw = b.substr(0, at) + "+" + b.substr(at + 1);
       },
       "runbook grant signature is not base64url", kRequest, true},
      {"untrusted key", [](Call& c) { c.r.keyId = "k9"; }, "runbook grant key is not trusted", kRequest},
      {"anchor algorithm", [](Call& c) { c.w.policy.trustAnchors[0].algorithm = "RSA"; c.w.WritePolicy(); },
       "runbook trust anchor algorithm is unsupported", kRequest},
      {"anchor key", [](Call& c) { c.w.policy.trustAnchors[0].publicKey = "AAAA"; c.w.WritePolicy(); },
       "runbook trust anchor key is invalid", kRequest},
      {"wrong signer",
       [](Call& c) {
         // A well-formed 32-byte key that is not the signer's. Decoding succeeds, and only the
         // signature check can fail.
         c.w.policy.trustAnchors[0].publicKey = base::Base64URLEncode(std::string(31, '\x11') + "\x22");
         c.w.WritePolicy();
       },
       "runbook grant signature is invalid", kRequest, true},
      {"small-order forgery",
       [](Call& c) {
         // The identity point as the key and (R = identity, S = 0) as the signature verify any
         // message under a check that does not refuse small-order points.
         std::string identity(32, '\0');
         identity[0] = 1;
         c.w.policy.trustAnchors[0].publicKey = base::Base64URLEncode(identity);
         c.w.WritePolicy();
         // The request is built and signed as usual. Then the whole signature value, from after
         // its opening quote up to the next quote, is swapped for the encoded key followed by 32
         // zero bytes. The guard must still refuse it.
         std::string b = c.w.Build(c.r);
         const size_t at = b.find(R"("signature":")") + 13;
         const size_t end = b.find('"', at);
         c.raw = b.substr(0, at) + base::Base64URLEncode(identity + std::string(32, '\0')) + b.substr(end);
       },
       "runbook grant signature is invalid", kRequest, true},
      {"grant profile", [](Call& c) { c.r.grant.profile = "workspace"; },
       "unsupported runbook grant envelope or profile", kRequest},
      {"grant identity", [](Call& c) { c.r.grant.revocationId = ""; }, "runbook grant identity is invalid", kRequest},
      {"grant window", [](Call& c) { c.r.grant.expiresAt = c.r.grant.notBefore; },
       "runbook grant capabilities or validity window are invalid", kRequest},
      {"confirmation before notBefore", [](Call& c) { c.r.grant.confirmation.confirmedAt = c.r.grant.notBefore.Add(-1ns); },
       "runbook grant capabilities or validity window are invalid", kRequest},
      {"grant runbook reference", [](Call& c) { c.r.grant.runbooks.push_back({"x", "v1"}); },
       "runbook grant contains an invalid runbook reference", kRequest},
      {"grant actor", [](Call& c) { c.r.grant.actorId = "a2"; },
       "runbook grant identity, tool or version does not match invocation", kRequest},
      {"grant runbook version", [](Call& c) { c.r.grant.runbooks = {{"local.file.replace", "1.0.1"}}; },
       "runbook grant identity, tool or version does not match invocation", kRequest},
      {"replay -300s", [](Call& c) { c.r.requestedAt = kNow.Add(-300s); }, "", ""},
      {"replay -301s", [](Call& c) { c.r.requestedAt = kNow.Add(-301s); },
       "runbook invocation requestedAt is outside the replay window", kBlocked},
      {"replay +30s", [](Call& c) { c.r.requestedAt = kNow.Add(30s); }, "", ""},
      {"replay +31s", [](Call& c) { c.r.requestedAt = kNow.Add(31s); },
       "runbook invocation requestedAt is outside the replay window", kBlocked},
      {"at notBefore",
       [](Call& c) {
         // confirmedAt moves with notBefore. Its default, now-10s, would fall before notBefore and
         // fail as in the "confirmation before notBefore" row.
         c.r.grant.notBefore = kNow;
         c.r.grant.confirmation.confirmedAt = kNow;
       },
       "", ""},
      {"at expiresAt", [](Call& c) { c.r.grant.expiresAt = kNow; }, "runbook grant is not currently valid", kBlocked},
      {"confirmed later", [](Call& c) { c.r.grant.confirmation.confirmedAt = kNow.Add(1s); },
       "runbook confirmation is not currently valid", kBlocked},
      {"revoked grant", [](Call& c) { c.w.policy.revokedGrantIds = {"g1"}; c.w.WritePolicy(); },
       "runbook grant is revoked", kBlocked},
      {"revoked revocation", [](Call& c) { c.w.policy.revokedRevocationIds = {"r1"}; c.w.WritePolicy(); },
       "runbook grant is revoked", kBlocked},
      {"both scopes apply", [](Call& c) { c.r.grant.scopes = {"runbook.change", "runbook.rollback"}; },
       "runbook tool requires the independent runbook.change scope", kRequest},
      {"both scopes rollback",
       [](Call& c) {
         // Rebuilds the request as a rollback with a 32-character lowercase hex point id. The tool
         // is switched too, or the entry-point check would fail first. The rollback tool then
         // needs its scope on its own, not alongside runbook.change.
         c.r = c.w.Rollback(kNow, "rb-" + std::string(32, 'a'), "key-r");
         c.tool = "runbook.rollback";
         c.r.grant.scopes = {"runbook.change", "runbook.rollback"};
       },
       "runbook tool requires the independent runbook.rollback scope", kRequest},
      {"no ceilings", [](Call& c) { c.w.policy.writeRootCeilings.clear(); c.w.WritePolicy(); },
       "runbook write ceiling is unavailable", kBlocked},
      {"missing write root", [](Call& c) { c.r.grant.writeRoots = {(c.w.root / "missing").string()}; },
       "runbook grant write root is unavailable", kRequest, true},
      {"write root outside", [](Call& c) { c.r.grant.writeRoots = {c.w.tmp.Path().string()}; },
       "runbook grant write root exceeds local policy", kBlocked, true},
      {"write root equal to ceiling", [](Call& c) { c.r.grant.writeRoots = {c.w.ceiling.string()}; }, "", ""},
      {"write root through a link",
       [](Call& c) {
         // The link lives outside the ceiling but points at the root. The row passes because the
         // root is compared after its links are resolved, unlike "write root outside".
         fs::create_directory_symlink(c.w.root, c.w.tmp.Path() / "link");
         c.r.grant.writeRoots = {(c.w.tmp.Path() / "link").string()};
       },
       "", ""},
      {"content at the limit", [&](Call& c) { c.r.content = big; }, "", ""},
      {"content over the limit", [&](Call& c) { c.r.content = big + "x"; },
       "invalid runbook input: replacement content exceeds the registered limit or digest does not match", kInput, true},
      {"content digest", [](Call& c) { c.r.contentSha256 = c.r.expectedSha256; },
       "invalid runbook input: replacement content exceeds the registered limit or digest does not match", kInput, true},
      {"padded content", [](Call& c) { c.r.content = "f"; c.r.contentBase64 = "Zg=="; },
       "invalid runbook input: replacement content is not raw base64", kInput, true},
      {"relative root", [](Call& c) { c.r.root = "project"; },
       "invalid runbook input: file replacement requires an absolute root, safe relative path and complete digests",
       kInput, true},
      {"expected digest form", [](Call& c) { c.r.expectedSha256 = "sha256:ABC"; },
       "invalid runbook input: file replacement requires an absolute root, safe relative path and complete digests",
       kInput, true},
      {"input member", [](Call& c) { c.r.rawInput = R"({"root":"/x","extra":1})"; },
       R"(invalid runbook input: json: unknown field "extra")", kInput},
      {"rollback id with 20 digits",
       [](Call& c) {
         // "rb-" followed by 20 decimal digits is an accepted point id, as is 32 lowercase hex;
         // uppercase hex is refused below.
         c.r = c.w.Rollback(kNow, "rb-12345678901234567890", "key-r");
         c.tool = "runbook.rollback";
       },
       "", ""},
      {"rollback id upper hex",
       [](Call& c) {
         c.r = c.w.Rollback(kNow, "rb-" + std::string(32, 'A'), "key-r");
         c.tool = "runbook.rollback";
       },
       "invalid runbook input: rollback point id is invalid", kInput},
      {"confirmation of another request", [](Call& c) { c.r.requestDigest = base::DigestBytes("other"); },
       "runbook confirmation does not match the exact request", kRequest},
  };
  // Every row starts from a fresh valid apply request.
  for (const auto& c : cases) {
    World w;
    Call call{.w = w, .r = w.Apply(kNow, "old", "new")};
    c.change(call);
    // Build runs after the change, so an edited request or grant is signed afresh. Policy edits
    // have already been written to disk by WritePolicy.
    auto v = VerifyInvocation(call.raw.value_or(w.Build(call.r)), w.PolicyPath(), call.tool, call.now);
    if (c.code.empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    expectMessage(v.error().Message(), c.message, c.name);
    EXPECT_EQ(GuardErrorCode(v.error()), c.code) << c.name;
    // The blocked flag must agree with the code: true exactly for runbook_authorization_blocked.
    EXPECT_EQ(BlockedGuardError(v.error()), c.code == kBlocked) << c.name;
    // Rows not marked `replaced` must pass their message through SafeDiagnostic unchanged.
    if (c.replaced) {
      EXPECT_EQ(SafeDiagnostic(v.error()), kReplaced) << c.name;
    } else {
      EXPECT_EQ(SafeDiagnostic(v.error()), v.error().Message()) << c.name;
    }
  }
}

// Each path is checked directly with SafeRelativePath and then through a full verification, where
// an unsafe path must surface as invalid_runbook_input. "..a/b." is safe, so dots are refused only
// as whole segments such as "." and "..".
TEST(GuardTest, PathRule) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a", true},       {"conf/app.txt", true}, {"a/../b", false}, {"../a", false}, {"./a", false},
      {"a/.", false},    {"a//b", false},        {"a/", false},     {"/a", false},   {"a\\b", false},
      {"", false},       {std::string("a\0b", 3), false},           {"..a/b.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRelativePath(c.path), c.safe) << c.path;
    World w;
    Request r = w.Apply(kNow, "old", "new");
    r.path = c.path;
    // The fixture writes the path into JSON without escaping, so paths with NUL or backslash get
    // only the direct check above.
    if (c.path.find('\0') != std::string::npos || c.path.find('\\') != std::string::npos) continue;  // not JSON text
    auto v = VerifyInvocation(w.Build(r), w.PolicyPath(), "runbook.apply", kNow);
    if (c.safe) {
      EXPECT_TRUE(v) << c.path;
    } else {
      ASSERT_FALSE(v) << c.path;
      EXPECT_EQ(GuardErrorCode(v.error()), "invalid_runbook_input") << c.path;
    }
  }
}

// The second request differs only in its invocation id and in a requestedAt inside the replay
// window. Neither field enters the logical digest, so both share one request digest, equal to the
// fixture's hand-written one. Their raw bytes differ, so their invocation digests differ.
TEST(GuardTest, OneConfirmationServesTheSameLogicalRequest) {
  World w;
  Request first = w.Apply(kNow, "old", "new");
  Request second = first;
  second.invocationId = "inv-2";
  second.requestedAt = kNow.Add(-5s);
  auto a = VerifyInvocation(w.Build(first), w.PolicyPath(), "runbook.apply", kNow);
  auto b = VerifyInvocation(w.Build(second), w.PolicyPath(), "runbook.apply", kNow);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->requestDigest, b->requestDigest);
  EXPECT_EQ(a->requestDigest, World::RequestDigest(first));
  EXPECT_NE(a->invocationDigest, b->invocationDigest);
  EXPECT_EQ(a->content, "new");
  // The write roots come back resolved, as the single fixture root.
  EXPECT_EQ(a->writeRoots, std::vector<std::string>{w.root.string()});
}

}  // namespace
}  // namespace tarvinex::runbook
