#pragma once
// Media jobs as the media service reports them, their charge receipts, and the shared rules on
// funding modes, business keys, job ids and credential-like argument names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/time.h"
#include "json/value.h"

namespace tarvinex::platform {

// "accepted", "reserved", "submitted", "processing", "succeeded", "failed", "cancelled" or
// "reconciling".
bool KnownJobState(std::string_view state);
// "succeeded", "failed" or "cancelled".
bool TerminalJobState(std::string_view state);

struct CreateRequest {
  std::string tier;
  std::string endpoint;
  std::string fundingMode;
  std::string idempotencyKey;
  json::Value arguments = json::Value::Object({});
};

struct Job {
  std::string jobId;
  std::string state;
  std::string tier;
  std::string product;
  std::string feature;
  std::string fundingMode;
  std::string provider;
  std::string model;
  std::string artifactRef;
  bool idempotentReplay = false;
  std::string errorCode;
  std::string errorMessage;
  std::optional<base::Time> createdAt;
  std::optional<base::Time> updatedAt;
  std::string raw;  // the job's JSON text as received; never written
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &Job::jobId), json::Field("state", &Job::state), json::OptField("tier", &Job::tier),
        json::OptField("product", &Job::product), json::OptField("feature", &Job::feature),
        json::OptField("fundingMode", &Job::fundingMode), json::OptField("provider", &Job::provider),
        json::OptField("model", &Job::model), json::OptField("artifactRef", &Job::artifactRef),
        json::OptField("idempotentReplay", &Job::idempotentReplay), json::OptField("errorCode", &Job::errorCode),
        json::OptField("errorMessage", &Job::errorMessage), json::OptField("createdAt", &Job::createdAt),
        json::OptField("updatedAt", &Job::updatedAt));
  }
};
TX_JSON_DECLARE(Job);

struct ReceiptArtifact {
  std::string objectKey;
  std::string sha256;
  int64_t bytes = 0;
  std::string mime;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("objectKey", &ReceiptArtifact::objectKey),
                           json::OptField("sha256", &ReceiptArtifact::sha256),
                           json::OptField("bytes", &ReceiptArtifact::bytes),
                           json::OptField("mime", &ReceiptArtifact::mime));
  }
};

struct Receipt {
  std::string jobId;
  std::string state;
  std::string fundingMode;
  std::string provider;
  std::string model;
  std::string artifactRef;
  std::optional<ReceiptArtifact> artifact;
  std::string settlement;
  std::optional<int64_t> chargedSteps;
  bool final = false;
  std::optional<json::Raw> pricing;
  std::optional<json::Raw> usage;
  std::string raw;  // never written
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("jobId", &Receipt::jobId), json::OptField("state", &Receipt::state),
        json::OptField("fundingMode", &Receipt::fundingMode), json::OptField("provider", &Receipt::provider),
        json::OptField("model", &Receipt::model), json::OptField("artifactRef", &Receipt::artifactRef),
        json::OptField("artifact", &Receipt::artifact), json::OptField("settlement", &Receipt::settlement),
        json::OptField("chargedSteps", &Receipt::chargedSteps), json::Field("final", &Receipt::final),
        json::OptField("pricing", &Receipt::pricing), json::OptField("usage", &Receipt::usage));
  }
};
TX_JSON_DECLARE(Receipt);

// Exactly "platform_points" or "user_connection".
bool ValidFundingMode(std::string_view mode);
// ^[A-Za-z0-9][A-Za-z0-9._:@/-]{7,127}$
bool ValidBusinessKey(std::string_view key);
// 1 to 256 bytes, no white space at either end, none of "/", "?", "#" and NUL, and not "." or
// "..", which a server would resolve as dot segments instead of taking them as one.
bool ValidJobID(std::string_view id);
// The name, as written, of a credential-like member anywhere in the arguments (32 levels deep).
std::optional<std::string> FindUserCredentialField(const json::Value& arguments);

// Decoders of the service's data; failures are blocked platform errors.
base::Expected<Job> DecodeJob(std::string_view data);
base::Expected<std::vector<Job>> DecodeReconciling(std::string_view data);
// `final` is left false; an empty job id stays empty.
base::Expected<Receipt> DecodeReceipt(std::string_view data);

}  // namespace tarvinex::platform
