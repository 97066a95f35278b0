/*
 * Defines the contract between the action engine and a pluggable browser driver. Spec records that
 * the JSON binder reads (environment, steps, extractions, captures, checks) are gathered with a
 * URL and a scratch directory into a BrowserRuntimeRequest. BrowserRuntime::Run answers the
 * request with a BrowserRuntimeResponse of extracted strings, artifacts and check results, or with
 * a base::Error. NewBrowserRuntimeError builds such errors with a detail holding a code and a
 * retry flag, and Descriptor reports the driver's identity and availability.
 */
#pragma once
// The seam between the action engine and a browser: the engine never drives a browser itself; it
// hands one request to a BrowserRuntime and checks the evidence that comes back.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/bind.h"

namespace tarvinex::localaction {

// Available defaults to false, so a descriptor that never sets it reports an unavailable runtime.
// Unlike the spec types, it has no JSON binding.
struct BrowserRuntimeDescriptor {
  std::string Driver;
  std::string DriverVersion;
  std::string BrowserVersion;
  bool Available = false;
  std::string Reason;
};

// Measured in pixels; validateEnvironment accepts widths of 320..3840 and heights of 240..2160,
// inclusive.
struct BrowserViewport {
  int64_t width = 0;
  int64_t height = 0;
  static constexpr std::string_view kJsonName = "BrowserViewport";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("width", &BrowserViewport::width), json::Field("height", &BrowserViewport::height));
  }
};

// Each string must match a registered value: timezone UTC, animations disabled, lazyLoad eager,
// fonts monospace, and randomness fixed or undecidable. locale must be a tag of 2 to 8 letters
// with optional alphanumeric subtags, at most 32 bytes in all.
struct BrowserEnvironmentSpec {
  BrowserViewport viewport;
  std::string locale;
  std::string timezone;
  std::string animations;
  std::string lazyLoad;
  std::string fonts;
  std::string randomness;
  static constexpr std::string_view kJsonName = "BrowserEnvironmentSpec";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("viewport", &BrowserEnvironmentSpec::viewport),
                           json::Field("locale", &BrowserEnvironmentSpec::locale),
                           json::Field("timezone", &BrowserEnvironmentSpec::timezone),
                           json::Field("animations", &BrowserEnvironmentSpec::animations),
                           json::Field("lazyLoad", &BrowserEnvironmentSpec::lazyLoad),
                           json::Field("fonts", &BrowserEnvironmentSpec::fonts),
                           json::Field("randomness", &BrowserEnvironmentSpec::randomness));
  }
};

// kind must be wait.visible or navigate.link. The id is claimed in the same set used by
// extractions and captures.
struct BrowserStep {
  std::string id;
  std::string kind;
  std::string selector;
  static constexpr std::string_view kJsonName = "BrowserStep";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserStep::id), json::Field("kind", &BrowserStep::kind),
                           json::Field("selector", &BrowserStep::selector));
  }
};

struct BrowserExtraction {
  std::string id;
  std::string kind;
  std::string selector;
  // Optional key. It must be empty for kind text and a valid attribute name for kind attribute.
  std::string attribute;
  std::string expected;
  static constexpr std::string_view kJsonName = "BrowserExtraction";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserExtraction::id), json::Field("kind", &BrowserExtraction::kind),
                           json::Field("selector", &BrowserExtraction::selector),
                           json::OptField("attribute", &BrowserExtraction::attribute),
                           json::Field("expected", &BrowserExtraction::expected));
  }
};

struct BrowserCapture {
  std::string id;
  std::string kind;
  std::string selector;
  // Only recordings set it, to a value in 50..1000 that is a multiple of 10; screenshots must
  // leave it 0.
  int64_t frameDelayMillis = 0;
  // Must be a valid SHA-256 value, or the capture fails validation.
  std::string expectedSha256;
  static constexpr std::string_view kJsonName = "BrowserCapture";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserCapture::id), json::Field("kind", &BrowserCapture::kind),
                           json::Field("selector", &BrowserCapture::selector),
                           json::OptField("frameDelayMillis", &BrowserCapture::frameDelayMillis),
                           json::Field("expectedSha256", &BrowserCapture::expectedSha256));
  }
};

// Only the limits that the rule for this kind permits may be non-zero. An absent integer decodes
// as 0, and the rules treat 0 as unset.
struct BrowserCheck {
  std::string id;
  std::string kind;
  std::string selector;
  int64_t minimumAreaPx2 = 0;
  int64_t minimumMilliRatio = 0;
  int64_t maximum = 0;
  static constexpr std::string_view kJsonName = "BrowserCheck";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserCheck::id), json::Field("kind", &BrowserCheck::kind),
                           json::OptField("selector", &BrowserCheck::selector),
                           json::OptField("minimumAreaPx2", &BrowserCheck::minimumAreaPx2),
                           json::OptField("minimumMilliRatio", &BrowserCheck::minimumMilliRatio),
                           json::OptField("maximum", &BrowserCheck::maximum));
  }
};

// Gathers everything one Run call needs. Like the response types, it has no JSON binding.
struct BrowserRuntimeRequest {
  std::string URL;
  BrowserEnvironmentSpec Environment;
  std::vector<BrowserStep> Steps;
  std::vector<BrowserExtraction> Extract;
  std::vector<BrowserCapture> Captures;
  std::vector<BrowserCheck> Checks;
  std::string ScratchDir;
};

struct BrowserRuntimeArtifact {
  std::string Kind;
  std::string MIME;
  std::string Extension;
  // Stored in a std::string, which can hold arbitrary bytes, including NUL.
  std::string Bytes;
};

struct BrowserRuntimeCheckResult {
  std::string Kind;
  std::string Algorithm;
  int64_t Actual = 0;
};

// Being maps, each collection keeps at most one entry per key, iterated in sorted key order.
struct BrowserRuntimeResponse {
  std::map<std::string, std::string> Extracted;
  std::map<std::string, BrowserRuntimeArtifact> Artifacts;
  std::map<std::string, BrowserRuntimeCheckResult> Checks;
};

// Carried as the detail of an Error whose text is "browser runtime: " followed by the code.
struct BrowserRuntimeError : base::ErrorDetail {
  std::string Code;
  bool Retryable = false;
  BrowserRuntimeError(std::string code, bool retryable) : Code(std::move(code)), Retryable(retryable) {}
};

// The message text is built before code is moved into the detail, because after the move the
// string is unspecified. For example, code x gives the text "browser runtime: x", and retryable is
// passed through unchanged.
inline base::Error NewBrowserRuntimeError(std::string code, bool retryable) {
  std::string text = "browser runtime: " + code;
  return base::Error(std::move(text)).WithDetail(BrowserRuntimeError(std::move(code), retryable));
}

class BrowserRuntime {
 public:
  virtual ~BrowserRuntime() = default;
  virtual BrowserRuntimeDescriptor Descriptor() = 0;
  // Returns either the full response or an error. The context comes from the caller.
  virtual base::Expected<BrowserRuntimeResponse> Run(const base::Context& ctx, const BrowserRuntimeRequest& req) = 0;
};

}  // namespace tarvinex::localaction
