#pragma once
// Grant requests and issuing: a request names who may do what, where and for how long; Issue
// fills the execution grant from it, checks the grant with the guard's own rules and signs it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "capabilitypack/ref.h"
#include "grant/key.h"
#include "json/bind.h"
#include "workspace/documents.h"

namespace tarvinex::grant {

inline constexpr std::string_view kRequestAPIVersion = "tarvinex.grant-request/v1";
inline constexpr std::string_view kRequestKind = "ExecutionGrantRequest";
inline constexpr int64_t kMaxTTLSeconds = 43200;

struct Request {
  std::string apiVersion;
  std::string kind;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::vector<std::string> tools;
  std::vector<capabilitypack::Ref> capabilities;
  std::vector<std::string> scopes;
  std::vector<std::string> readRoots;
  std::vector<std::string> authorities;
  std::vector<workspace::ExecutableGrant> executables;
  std::vector<std::string> credentialHandles;
  std::vector<workspace::SideEffectConfirmation> confirmations;
  std::string grantId;
  std::string revocationId;
  int64_t ttlSeconds = 0;
  workspace::GrantLimits limits;
  static constexpr std::string_view kJsonName = "Request";
  static constexpr auto JsonFields() {
    using R = Request;
    return std::make_tuple(
        json::Field("apiVersion", &R::apiVersion), json::Field("kind", &R::kind), json::Field("actorId", &R::actorId),
        json::Field("projectId", &R::projectId), json::Field("machineId", &R::machineId),
        json::Field("tools", &R::tools), json::OptField("capabilities", &R::capabilities),
        json::Field("scopes", &R::scopes), json::Field("readRoots", &R::readRoots),
        json::OptField("authorities", &R::authorities), json::OptField("executables", &R::executables),
        json::OptField("credentialHandles", &R::credentialHandles),
        json::OptField("confirmations", &R::confirmations), json::Field("grantId", &R::grantId),
        json::Field("revocationId", &R::revocationId), json::Field("ttlSeconds", &R::ttlSeconds),
        json::Field("limits", &R::limits));
  }
};
TX_JSON_DECLARE(Request);

// Strict decoding and the envelope check; the members are validated by Issue.
base::Expected<Request> DecodeRequest(std::string_view bytes);

// `prefix` and 32 lower-case hex digits of 16 random bytes.
base::Expected<std::string> NewIdentifier(std::string_view prefix);

struct Issued {
  workspace::SignedExecutionGrant envelope;
  workspace::ExecutionGrant grant;  // as the grant reader decoded the signed payload
};

// Validates the request, builds the grant valid from now - 30 s to now + ttlSeconds, checks it
// as the guard would for each of its tools, and signs its compact JSON bytes.
base::Expected<Issued> Issue(const Request& request, const SigningKey& key, base::Time now);

}  // namespace tarvinex::grant
