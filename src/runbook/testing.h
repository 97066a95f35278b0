#pragma once
// The world a runbook test needs: a write-root ceiling with a project root and a target file, a
// private state directory, a policy that trusts one key made from a fixed seed, and signed
// requests whose grant confirms exactly the request they travel with.

#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
#include "json/bind.h"
#include "runbook/documents.h"
#include "testsupport/peers.h"
#include "workspace/documents.h"

namespace tarvinex::runbook::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline void WriteFile(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RawB64(std::string_view bytes) {
  std::string s = base::Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// What one request says; a test changes members before Build().
struct Request {
  std::string tool = std::string(kToolApply);
  std::string invocationId = "inv-1";
  std::string idempotencyKey = "key-1";
  base::Time requestedAt;
  std::string actorId = "a1", projectId = "p1", machineId = "m1";
  std::string keyId = "k1";
  Reference runbook{std::string(kRunbookID), std::string(kRunbookVersion)};
  // apply
  std::string root, path = "conf/app.txt", expectedSha256, content;
  std::optional<std::string> contentBase64;  // instead of the content's own encoding
  std::optional<std::string> contentSha256;
  // rollback
  std::string rollbackPointId;
  // The grant; by default it confirms this very request.
  Grant grant;
  std::optional<std::string> requestDigest;
  std::optional<std::string> rawInput;  // the invocation's input as given
};

class World {
 public:
  World() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[32];
    std::fill(std::begin(seed), std::end(seed), 7);
    crypto_sign_seed_keypair(pk_, sk_, seed);
    ceiling = tmp.Path() / "ceiling";
    root = ceiling / "project";
    fs::create_directories(root / "conf");
    stateDir = tmp.Path() / "state";
    policy = {.apiVersion = "tarvinex.execution-policy/v1",
              .kind = "ExecutionPolicy",
              .machineId = "m1",
              .trustAnchors = {{.keyId = "k1", .algorithm = "Ed25519", .publicKey = base::Base64URLEncode(publicKey())}},
              .writeRootCeilings = {ceiling.string()}};
    WritePolicy();
  }

  std::string publicKey() const { return std::string(reinterpret_cast<const char*>(pk_), 32); }

  void WritePolicy() {
    WriteFile(tmp.Path() / "policy.json", json::Marshal(policy).value());
  }
  std::string PolicyPath() const { return (tmp.Path() / "policy.json").string(); }

  std::string Sign(std::string_view payload) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk_);
    return std::string(reinterpret_cast<const char*>(sig), 64);
  }

  // A request for `tool` at `now` whose grant is valid around it.
  Request NewRequest(std::string_view tool, base::Time now) const {
    Request r;
    r.tool = tool;
    r.requestedAt = now;
    r.root = root.string();
    r.grant = Grant{.apiVersion = std::string(kGrantAPIVersion),
                    .kind = std::string(kGrantKind),
                    .grantId = "g1",
                    .issuer = "k1",
                    .actorId = "a1",
                    .projectId = "p1",
                    .machineId = "m1",
                    .profile = "verification",
                    .tools = {std::string(tool)},
                    .runbooks = {{std::string(kRunbookID), std::string(kRunbookVersion)}},
                    .scopes = {tool == kToolApply ? std::string(kScopeChange) : std::string(kScopeRollback)},
                    .writeRoots = {root.string()},
                    .confirmation = {.id = "c1", .confirmedAt = now.Add(-10s)},
                    .notBefore = now.Add(-60s),
                    .expiresAt = now.Add(600s),
                    .revocationId = "r1"};
    return r;
  }

  // The typed input as the logical request holds it, written by hand.
  static std::string InputJSON(const Request& r) {
    if (r.tool == kToolRollback) return fmt::format(R"({{"rollbackPointId":"{}"}})", r.rollbackPointId);
    return fmt::format(R"({{"root":"{}","path":"{}","expectedSha256":"{}","contentBase64":"{}","contentSha256":"{}"}})",
                       r.root, r.path, r.expectedSha256, r.contentBase64.value_or(RawB64(r.content)),
                       r.contentSha256.value_or(base::DigestBytes(r.content)));
  }

  static std::string RequestDigest(const Request& r) {
    return base::DigestBytes(fmt::format(
        R"({{"actorId":"{}","projectId":"{}","machineId":"{}","tool":"{}","runbook":{{"id":"{}","version":"{}"}},"idempotencyKey":"{}","input":{}}})",
        r.actorId, r.projectId, r.machineId, r.tool, r.runbook.id, r.runbook.version, r.idempotencyKey, InputJSON(r)));
  }

  std::string Build(Request r) const {
    r.grant.confirmation.requestDigest = r.requestDigest.value_or(RequestDigest(r));
    const std::string payload = json::Marshal(r.grant).value();
    Invocation inv{.apiVersion = std::string(kInvocationAPIVersion),
                   .kind = std::string(kInvocationKind),
                   .invocationId = r.invocationId,
                   .idempotencyKey = r.idempotencyKey,
                   .requestedAt = r.requestedAt,
                   .actorId = r.actorId,
                   .projectId = r.projectId,
                   .machineId = r.machineId,
                   .tool = r.tool,
                   .grant = {.apiVersion = std::string(kEnvelopeAPIVersion),
                             .kind = std::string(kEnvelopeKind),
                             .keyId = r.keyId,
                             .payload = base::Base64URLEncode(payload),
                             .signature = base::Base64URLEncode(Sign(payload))},
                   .runbook = r.runbook,
                   .input = {r.rawInput.value_or(InputJSON(r))}};
    return json::Marshal(inv).value();
  }

  // An apply request replacing the target's `before` with `after`.
  Request Apply(base::Time now, std::string_view before, std::string_view after) const {
    Request r = NewRequest(kToolApply, now);
    r.expectedSha256 = base::DigestBytes(before);
    r.content = after;
    return r;
  }
  Request Rollback(base::Time now, std::string pointId, std::string key) const {
    Request r = NewRequest(kToolRollback, now);
    r.rollbackPointId = std::move(pointId);
    r.idempotencyKey = std::move(key);
    return r;
  }

  fs::path Target() const { return root / "conf" / "app.txt"; }

  testsupport::TempDir tmp;
  fs::path ceiling, root, stateDir;
  workspace::ExecutionPolicy policy;

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
};

}  // namespace tarvinex::runbook::testing
