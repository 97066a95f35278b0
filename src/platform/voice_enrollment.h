#pragma once
// A voice tier's recording and consent requirements, read from its enrolment block, the
// fingerprint of the consent text a speaker confirms, and what an enrolment upload carries.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/value.h"
#include "platform/media_catalog.h"

namespace tarvinex::platform {

struct EnrollmentPurpose {
  std::string id;
  std::string label;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &EnrollmentPurpose::id),
                           json::OptField("label", &EnrollmentPurpose::label));
  }
};
TX_JSON_DECLARE(EnrollmentPurpose);

struct SampleRequirements {
  std::string tier;
  std::string consentText;
  std::string consentVersion;
  std::string consentPurpose;
  std::string consentRetention;
  std::vector<std::string> script;
  std::vector<EnrollmentPurpose> purposes;
  int64_t retainDaysMin = 0;
  int64_t retainDaysMax = 0;
  int64_t retainDays = 0;
  std::string container;
  int64_t sampleRateHz = 0;
  int64_t channels = 0;
  int64_t bitDepth = 16;
  double minDurationSeconds = 0;
  double maxDurationSeconds = 0;
  std::optional<double> maxSilenceRatio;
  std::optional<double> maxClippingRatio;
  std::optional<double> minSignalToNoiseDb;
  std::optional<double> minPeakDbfs;
  int64_t maxBytes = 0;
  std::string endpoint;  // the tier's endpoint as stored; never written

  // "sha256:" and the lower-case hex SHA-256 of consentText.
  std::string ConsentDigest() const;

  static constexpr auto JsonFields() {
    using R = SampleRequirements;
    return std::make_tuple(
        json::Field("tier", &R::tier), json::Field("consentText", &R::consentText),
        json::OptField("consentVersion", &R::consentVersion), json::OptField("consentPurpose", &R::consentPurpose),
        json::OptField("consentRetention", &R::consentRetention), json::Field("script", &R::script),
        json::OptField("purposes", &R::purposes), json::OptField("retainDaysMin", &R::retainDaysMin),
        json::OptField("retainDaysMax", &R::retainDaysMax), json::OptField("retainDays", &R::retainDays),
        json::Field("container", &R::container), json::Field("sampleRateHz", &R::sampleRateHz),
        json::Field("channels", &R::channels), json::Field("bitDepth", &R::bitDepth),
        json::Field("minDurationSeconds", &R::minDurationSeconds),
        json::Field("maxDurationSeconds", &R::maxDurationSeconds),
        json::OptField("maxSilenceRatio", &R::maxSilenceRatio),
        json::OptField("maxClippingRatio", &R::maxClippingRatio),
        json::OptField("minSignalToNoiseDb", &R::minSignalToNoiseDb),
        json::OptField("minPeakDbfs", &R::minPeakDbfs), json::OptField("maxBytes", &R::maxBytes));
  }
};
TX_JSON_DECLARE(SampleRequirements);

// Blocked platform errors naming the tier. A container other than ASCII letters and digits is
// refused as an unreadable block, because it becomes a recording's file extension.
base::Expected<SampleRequirements> VoiceSampleRequirements(const Tier& tier);

// The MIME type of a recording container, case-insensitively; unknown ones are
// "application/octet-stream".
std::string SampleMediaType(std::string_view container);

struct VoiceSampleUpload {
  SampleRequirements requirements;
  bool rightsConfirmed = false;
  std::string consentDigest;
  std::string consentVersion;  // carried for the caller
  std::string purpose;
  int64_t retainDays = 0;
  std::string subject;
  std::string consentRetention;    // carried for the caller
  std::optional<base::Time> confirmedAt;  // carried for the caller
  std::string product;
  std::string feature;
  std::string name;
  std::string fundingMode;
  std::string idempotencyKey;
  std::string fileName;  // carried for the caller
  std::string sample;
};

struct SampleUploadSlot {
  std::string artifactRef;
  std::string uploadUrl;
  std::optional<base::Time> expiresAt;
  int64_t maxBytes = 0;
  std::vector<std::string> acceptedMime;
};

struct VoiceSampleUploadResult {
  std::string voiceId;
  std::string name;
  std::string status;
  std::string jobId;
  std::string state;
  std::optional<base::Time> createdAt;
  std::string fundingMode;
  std::string raw;  // the created job's JSON text
};

// Reads the slot from the upload reply's data; blocked "voice_upload_slot_invalid" when it is not
// an object or lacks a reference or an address.
base::Expected<SampleUploadSlot> DecodeSampleUploadSlot(std::string_view data);

}  // namespace tarvinex::platform
