/*
 * Builds signed runbook invocations for tests from a fixed libsodium Ed25519 key. NewRequest fills
 * a Request whose grant is valid around a given instant. Build computes the logical request digest
 * by hand and puts it in the grant's confirmation, then marshals and signs the grant. It wraps the
 * result in an invocation envelope. PolicyJSON writes the matching execution policy. A test breaks
 * one rule by editing Request members, or by setting the requestDigest, rawInput, contentBase64 or
 * contentSha256 overrides, before calling Build.
 */
#pragma once
// Signed runbook requests for tests and benchmarks: one Ed25519 key made from a fixed seed, and
// invocations whose grant confirms exactly the request they travel with. No test framework, so
// that a benchmark can use it too.

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
#include "json/bind.h"
#include "runbook/documents.h"

namespace tarvinex::runbook::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stream is a temporary, so it is flushed and closed before chmod runs. Write and chmod
// failures are not reported.
inline void WriteFile(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // The whole file as raw bytes; a file that cannot be opened yields an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard base64 with the trailing "=" stripped, the unpadded form the guard accepts. For
// example, "f" encodes to "Zg==" and becomes "Zg".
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
  // When set, sent as contentBase64 verbatim, such as a padded form.
  std::optional<std::string> contentBase64;  // instead of the content's own encoding
  // When set, sent instead of the digest of `content`.
  std::optional<std::string> contentSha256;
  // rollback
  std::string rollbackPointId;
  // The grant; by default it confirms this very request.
  Grant grant;
  // When set, the grant confirms this digest instead of the request's own, so the confirmation
  // names another request.
  std::optional<std::string> requestDigest;
  // When set, sent as the invocation input, while the confirmed digest is still built from
  // InputJSON.
  std::optional<std::string> rawInput;  // the invocation's input as given
};

class Signer {
 public:
  // A failed sodium_init aborts. The seed is fixed, so every Signer derives the same keypair and
  // signed requests repeat across runs.
  Signer() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[32];
    std::fill(std::begin(seed), std::end(seed), 7);
    crypto_sign_seed_keypair(pk_, sk_, seed);
  }

  std::string PublicKey() const { return std::string(reinterpret_cast<const char*>(pk_), 32); }

  // A detached 64-byte signature over the exact payload bytes given.
  std::string Sign(std::string_view payload) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk_);
    return std::string(reinterpret_cast<const char*>(sig), 64);
  }

  // A request for `tool` at `now` on `root` whose grant is valid around it.
  static Request NewRequest(std::string_view tool, base::Time now, const std::string& root) {
    // Defaults relative to `now`: confirmed 10s before, valid from 60s before until 600s after.
    // The apply tool gets the change scope and any other tool the rollback scope. The only write
    // root is `root`.
    Request r;
    r.tool = tool;
    r.requestedAt = now;
    r.root = root;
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
                    .writeRoots = {root},
                    .confirmation = {.id = "c1", .confirmedAt = now.Add(-10s)},
                    .notBefore = now.Add(-60s),
                    .expiresAt = now.Add(600s),
                    .revocationId = "r1"};
    return r;
  }

  // The typed input as the logical request holds it, written by hand.
  static std::string InputJSON(const Request& r) {
    // A rollback input holds only the point id. An apply input defaults contentBase64 to
    // RawB64(content) and contentSha256 to the content's digest. Values are inserted without JSON
    // escaping.
    if (r.tool == kToolRollback) return fmt::format(R"({{"rollbackPointId":"{}"}})", r.rollbackPointId);
    return fmt::format(R"({{"root":"{}","path":"{}","expectedSha256":"{}","contentBase64":"{}","contentSha256":"{}"}})",
                       r.root, r.path, r.expectedSha256, r.contentBase64.value_or(RawB64(r.content)),
                       r.contentSha256.value_or(base::DigestBytes(r.content)));
  }

  static std::string RequestDigest(const Request& r) {
    // Member order and spelling must give the same text the guard's ConfirmationDigest hashes; the
    // digest test compares the two. invocationId and requestedAt are left out.
    return base::DigestBytes(fmt::format(
        R"({{"actorId":"{}","projectId":"{}","machineId":"{}","tool":"{}","runbook":{{"id":"{}","version":"{}"}},"idempotencyKey":"{}","input":{}}})",
        r.actorId, r.projectId, r.machineId, r.tool, r.runbook.id, r.runbook.version, r.idempotencyKey, InputJSON(r)));
  }

  // `r` is taken by value, so setting the confirmation does not touch the caller's Request.
  std::string Build(Request r) const {
    r.grant.confirmation.requestDigest = r.requestDigest.value_or(RequestDigest(r));
    // The marshalled grant bytes are both signed and base64url-encoded, so the signature covers
    // exactly what the guard decodes. value() would throw if marshalling failed.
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

 private:
  unsigned char pk_[32];
  unsigned char sk_[64];
};

// A policy on this machine ("m1") trusting the signer as "k1", with the given write-root ceilings.
inline std::string PolicyJSON(const Signer& signer, const std::vector<std::string>& ceilings) {
  std::string list;
  // Quotes each ceiling and joins them with commas, unescaped; no ceilings gives an empty array.
  for (const auto& c : ceilings) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return fmt::format(
      R"({{"apiVersion":"tarvinex.execution-policy/v1","kind":"ExecutionPolicy","machineId":"m1","trustAnchors":[{{"keyId":"k1","algorithm":"Ed25519","publicKey":"{}"}}],"readRootCeilings":[],"writeRootCeilings":[{}],"sandboxBackends":[],"revokedGrantIds":[],"revokedRevocationIds":[]}})",
      base::Base64URLEncode(signer.PublicKey()), list);
}

}  // namespace tarvinex::runbook::testing
