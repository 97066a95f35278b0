/*
 * Validates the inputs of the six browser actions before they run. ValidateBrowserAction
 * dispatches on the action id to one validator per input record. Each validator first calls
 * openBrowserSpec: it rejects a workspace target, applies the URL rules, requires certain keys to
 * be non-null on a lenient read, then decodes strictly. The validator then checks the environment,
 * item limits and items, followed by its own rules: the check-suite table, the baseline operation,
 * or the visual-diff thresholds. Apart from fixed tables, no state outlives a call.
 */
#include "localaction/browser_spec.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "base/url.h"
#include "json/bind.h"
#include "localaction/browser_inputs.h"

namespace tarvinex::localaction {
namespace {

using RawMembers = std::map<std::string, json::Raw>;

// Each list is limited separately, and a list exactly at its limit passes, so 32 steps pass and 33
// fail.
constexpr size_t kMaxSteps = 32;
constexpr size_t kMaxExtractions = 64;
constexpr size_t kMaxCaptures = 16;
// The only suite accepted; the comparison is exact and case-sensitive.
constexpr std::string_view kCheckSuite = "web-quality-v1";
// ValidInvalidationReason matches these strings exactly, so letter case matters.
constexpr std::array<std::string_view, 5> kInvalidationReasons = {
    "page_version_changed", "environment_changed", "cli_changed", "algorithm_changed", "manual",
};

// Tests ASCII ranges directly, so any byte outside them, including every non-ASCII byte, is
// neither a letter nor a digit.
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isLetter(c) || (c >= '0' && c <= '9'); }

// Selectors are not parsed here (the page interprets them), only bounded.
bool validBrowserSelector(std::string_view s) { return !s.empty() && s.size() <= 1024 && !base::HasNul(s); }

// [A-Za-z_:][A-Za-z0-9_.:-]{0,127}
bool validAttributeName(std::string_view s) {
  // The bound 1..128 matches one leading character plus up to 127 more.
  if (s.empty() || s.size() > 128) return false;
  if (!isLetter(s[0]) && s[0] != '_' && s[0] != ':') return false;
  // For example, data-id and xml:lang pass, while 1x fails on its first character and a space
  // anywhere fails here.
  for (char c : s.substr(1)) {
    if (!isAlnum(c) && c != '_' && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// [A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*, at most 32 bytes.
bool validLocale(std::string_view s) {
  // The 32-byte cap is applied before parsing, so a chain of well-formed subtags still fails once
  // it grows past 32 bytes.
  if (s.size() > 32) return false;
  size_t n = 0;
  while (n < s.size() && isLetter(s[n])) ++n;
  // The primary subtag is letters only, so e and 12 fail, while en and deu pass.
  if (n < 2 || n > 8) return false;
  while (n < s.size()) {
    if (s[n] != '-') return false;
    // The subtag starts after the dash, so a trailing dash (en-) or a doubled one (en--US) leaves
    // an empty subtag and fails.
    size_t start = ++n;
    while (n < s.size() && isAlnum(s[n])) ++n;
    // A subtag of nine or more characters fails, and any character that is not alphanumeric or a
    // dash ends the subtag and then fails the dash test above.
    if (n == start || n - start > 8) return false;
  }
  return true;
}

base::Status validateBrowserURL(std::string_view raw) {
  auto u = base::ParseURL(raw);
  // Every structural failure shares one message, whether the URL fails to parse, has no host, or
  // carries userinfo, a query or a fragment.
  if (!u || u->host.empty() || u->hasUser || !u->rawQuery.empty() || !u->fragment.empty()) {
    return base::Fail("browser target must be an absolute credential-free URL without a query or fragment");
  }
  // Any host is accepted over https.
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    const std::string host = u->Hostname();
    // Over http, the host passes only as localhost in any letter case or as a loopback IP.
    if (base::EqualFoldASCII(host, "localhost") || base::IsLoopbackIP(host)) return {};
    return base::Fail("plain http browser targets must use loopback");
  }
  // Every other scheme is rejected.
  return base::Fail("browser target must use https or loopback http");
}

// The inputs as an object of raw members, read leniently: presence is judged on the keys as
// spelled, before strict decoding would match them case-insensitively.
base::Expected<RawMembers> rawMembers(std::string_view inputs) {
  RawMembers members;
  // Errors from the lenient read are returned unchanged.
  TX_TRY_STATUS(json::Unmarshal(inputs, members, json::DecodeOptions{.strict = false}));
  return members;
}

base::Status requireBrowserFields(const RawMembers& members, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    auto it = members.find(std::string(key));
    // The key is looked up exactly as spelled. Its value counts as absent only when it is missing
    // or is null after trimming whitespace, so an empty string, 0 or [] all pass.
    if (it == members.end() || base::TrimSpace(it->second.bytes) == "null") {
      return base::Fail(base::Errorf("browser action requires non-null {}", key));
    }
  }
  return {};
}

// What every browser action checks first: no workspace, the target, the required keys, then the
// inputs decoded strictly into their record.
template <class Inputs>
base::Expected<RawMembers> openBrowserSpec(const Spec& spec, std::initializer_list<std::string_view> required,
                                           Inputs& inputs) {
  // The checks run in a fixed order, so a missing key is reported before any strict-decoding
  // error. The raw members are returned so that a caller can test the presence of further keys
  // later.
  if (!spec.target.workspace.empty()) return base::Fail("browser verification cannot target a workspace");
  TX_TRY_STATUS(validateBrowserURL(spec.target.url));
  TX_TRY(RawMembers members, rawMembers(spec.inputs.bytes));
  TX_TRY_STATUS(requireBrowserFields(members, required));
  // Decodes the same bytes again, this time into the typed record.
  TX_TRY_STATUS(json::DecodeStrict(spec.inputs.bytes, inputs));
  return members;
}

base::Status validateEnvironment(const BrowserEnvironmentSpec& env) {
  const BrowserViewport& v = env.viewport;
  // Both bounds are inclusive, so 320x240 and 3840x2160 pass and 319 wide fails.
  if (v.width < 320 || v.width > 3840 || v.height < 240 || v.height > 2160) {
    return base::Fail("browser viewport is outside the registered v1 range");
  }
  if (!validLocale(env.locale) || env.timezone != "UTC" || env.animations != "disabled" || env.lazyLoad != "eager" ||
      env.fonts != "monospace" || (env.randomness != "fixed" && env.randomness != "undecidable")) {
    return base::Fail("browser environment does not match a registered v1 policy");
  }
  return {};
}

// The environment, the item limits and every item. Steps, extractions and captures share one set
// of ids.
base::Status validateBrowserParts(const BrowserEnvironmentSpec& env, const std::vector<BrowserStep>& steps,
                                  const std::vector<BrowserExtraction>& extract,
                                  const std::vector<BrowserCapture>& captures) {
  TX_TRY_STATUS(validateEnvironment(env));
  // Limits are checked before any item, so an oversized list fails without per-item checks.
  if (steps.size() > kMaxSteps || extract.size() > kMaxExtractions || captures.size() > kMaxCaptures) {
    return base::Fail("browser action exceeds the registered v1 item limit");
  }
  std::set<std::string, std::less<>> ids;
  // Because of short-circuiting, an id is inserted only after it and its selector are valid. A
  // repeated id makes insert return false, even when the repeat is in a different list.
  auto claim = [&ids](const std::string& id, std::string_view selector) {
    return base::ValidRegisteredID(id) && validBrowserSelector(selector) && ids.insert(id).second;
  };
  for (const BrowserStep& s : steps) {
    if (!claim(s.id, s.selector)) return base::Fail("browser steps require unique registered ids and bounded selectors");
    if (s.kind != "wait.visible" && s.kind != "navigate.link") {
      return base::Fail(base::Errorf("unsupported browser step kind {}", base::Quote(s.kind)));
    }
  }
  for (const BrowserExtraction& e : extract) {
    if (!claim(e.id, e.selector)) {
      return base::Fail("browser extractions require unique registered ids and bounded selectors");
    }
    if (e.kind == "text") {
      if (!e.attribute.empty()) return base::Fail("text extraction cannot name an attribute");
    } else if (e.kind == "attribute") {
      if (!validAttributeName(e.attribute)) return base::Fail("attribute extraction requires a valid attribute name");
    } else {
      return base::Fail(base::Errorf("unsupported browser extraction kind {}", base::Quote(e.kind)));
    }
  }
  size_t recordings = 0;
  for (const BrowserCapture& c : captures) {
    // The digest is tested before claim, so a bad expectedSha256 fails with the id-and-selector
    // message and records no id.
    if (!base::ValidSHA256(c.expectedSha256) || !claim(c.id, c.selector)) {
      return base::Fail("browser captures require unique registered ids and bounded selectors");
    }
    if (c.kind == "recording") {
      // For example, 50, 100 and 1000 pass, while 40, 55 and 1010 fail.
      if (c.frameDelayMillis < 50 || c.frameDelayMillis > 1000 || c.frameDelayMillis % 10 != 0) {
        return base::Fail("recording frameDelayMillis must be 50-1000 and divisible by 10");
      }
      ++recordings;
    } else if (c.kind == "screenshot") {
      if (c.frameDelayMillis != 0) return base::Fail("screenshot capture cannot set frameDelayMillis");
    } else {
      return base::Fail(base::Errorf("unsupported browser capture kind {}", base::Quote(c.kind)));
    }
  }
  // Recordings are counted across the whole list, so a second recording fails only after every
  // capture has passed on its own.
  if (recordings > 1) return base::Fail("browser.capture v1 permits at most one recording");
  return {};
}

// exact is true for invalidate and for visual diff, where the digest is required, and false for
// create, where it must be empty.
base::Status validateBaselineRef(const BrowserBaselineRef& ref, bool exact) {
  if (!base::ValidRegisteredID(ref.id) || !ValidLooseVersion(ref.version)) {
    return base::Fail("baseline requires a registered id and SemVer version");
  }
  if (exact && !base::ValidSHA256(ref.manifestSha256)) {
    return base::Fail("baseline reference requires an exact manifestSha256");
  }
  if (!exact && !ref.manifestSha256.empty()) return base::Fail("baseline create identity cannot predeclare manifestSha256");
  return {};
}

// All ranges are inclusive. A range of 0..0 means the field must be absent or 0. selector false
// means the selector must be empty.
struct CheckRule {
  std::string_view kind;
  bool selector;  // a bounded selector, or none at all
  int64_t areaMin, areaMax;
  int64_t ratioMin, ratioMax;
  int64_t maximumMin, maximumMax;
  std::string_view message;
};

// Every kind once at least, tested in this order; an absent integer is 0.
constexpr std::array<CheckRule, 4> kCheckRules = {{
    {"a11y.name", true, 0, 0, 0, 0, 0, 0, "a11y.name requires only a bounded selector"},
    {"a11y.hit-area", true, 1, 16777216, 0, 0, 0, 0, "a11y.hit-area requires selector and minimumAreaPx2"},
    {"contrast.text", true, 0, 0, 1000, 21000, 0, 0,
     "contrast.text requires selector and minimumMilliRatio in 1000..21000"},
    {"budget.dom-nodes", false, 0, 0, 0, 0, 1, 10000000, "budget.dom-nodes requires only a positive maximum"},
}};

base::Status validateCheckSuite(const BrowserCheckInputs& inputs) {
  if (inputs.suite != kCheckSuite) {
    return base::Fail(base::Errorf("unsupported browser check suite {}", base::Quote(inputs.suite)));
  }
  // Only the count is checked here: duplicates of a kind are allowed, and coverage of all kinds is
  // checked after the loop.
  if (inputs.checks.size() < 4 || inputs.checks.size() > 64) {
    return base::Fail("web-quality-v1 requires all four registered check kinds");
  }
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> kinds;
  for (const BrowserCheck& c : inputs.checks) {
    if (!base::ValidRegisteredID(c.id) || !ids.insert(c.id).second) {
      return base::Fail("browser checks require unique registered ids");
    }
    // The kind is recorded before it is checked, but an unknown kind fails just below, so kinds
    // ends up holding only registered ones.
    kinds.insert(c.kind);
    const CheckRule* rule = nullptr;
    // A linear scan; the rule kinds are distinct, so at most one rule matches.
    for (const CheckRule& r : kCheckRules) {
      if (r.kind == c.kind) rule = &r;
    }
    if (rule == nullptr) return base::Fail(base::Errorf("unsupported browser check kind {}", base::Quote(c.kind)));
    const bool selectorOK = rule->selector ? validBrowserSelector(c.selector) : c.selector.empty();
    // For example, contrast.text with minimumMilliRatio 4500 passes, 999 fails, and any non-zero
    // minimumAreaPx2 on it fails.
    if (!selectorOK || c.minimumAreaPx2 < rule->areaMin || c.minimumAreaPx2 > rule->areaMax ||
        c.minimumMilliRatio < rule->ratioMin || c.minimumMilliRatio > rule->ratioMax || c.maximum < rule->maximumMin ||
        c.maximum > rule->maximumMax) {
      return base::Fail(std::string(rule->message));
    }
  }
  // Coverage is checked only after every entry has passed, so a suite missing contrast.text
  // reports web-quality-v1 requires contrast.text.
  for (const CheckRule& r : kCheckRules) {
    if (!kinds.contains(r.kind)) return base::Fail(base::Errorf("web-quality-v1 requires {}", r.kind));
  }
  return {};
}

// Whether an invalidation names steps: absent and null are none, an empty list is some. Decoded as
// the strict reader matches keys, so any spelling it accepts counts.
struct StepsPresence {
  std::optional<std::vector<json::Value>> steps;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("steps", &StepsPresence::steps)); }
};

base::Status validateInvalidation(const Spec& spec, const BrowserBaselineInputs& inputs) {
  StepsPresence presence;
  // A separate lenient read, because the decoded steps vector cannot tell an absent key from an
  // empty list.
  TX_TRY_STATUS(json::Unmarshal(spec.inputs.bytes, presence, json::DecodeOptions{.strict = false}));
  // environment must be unset, steps absent or null, and pageVersion and selector empty;
  // reasonCode must be registered.
  if (!ValidInvalidationReason(inputs.reasonCode) || inputs.environment || presence.steps || !inputs.pageVersion.empty() ||
      !inputs.selector.empty()) {
    return base::Fail("baseline invalidate requires only baseline and a registered reasonCode");
  }
  return {};
}

}  // namespace

bool ValidInvalidationReason(std::string_view reason) {
  return std::find(kInvalidationReasons.begin(), kInvalidationReasons.end(), reason) != kInvalidationReasons.end();
}

// Any action other than browser.browse or browser.extract is validated as browser.capture.
base::Status ValidateBrowserSpec(const Spec& spec) {
  const std::string& action = spec.action.id;
  if (action == "browser.browse") {
    BrowserBrowseInputs inputs;
    TX_TRY_STATUS(openBrowserSpec(spec, {"environment", "steps"}, inputs));
    // browse passes no extractions and no captures; its steps may be an empty list.
    return validateBrowserParts(inputs.environment, inputs.steps, {}, {});
  }
  if (action == "browser.extract") {
    BrowserExtractInputs inputs;
    TX_TRY_STATUS(openBrowserSpec(spec, {"environment", "steps", "extract"}, inputs));
    if (inputs.extract.empty()) return base::Fail("browser.extract requires at least one registered extraction");
    return validateBrowserParts(inputs.environment, inputs.steps, inputs.extract, {});
  }
  BrowserCaptureInputs inputs;
  TX_TRY_STATUS(openBrowserSpec(spec, {"environment", "steps", "extract", "captures"}, inputs));
  // Captures must be non-empty, while extractions may be empty.
  if (inputs.captures.empty()) return base::Fail("browser.capture requires at least one registered capture");
  return validateBrowserParts(inputs.environment, inputs.steps, inputs.extract, inputs.captures);
}

base::Status ValidateBrowserCheckSpec(const Spec& spec) {
  BrowserCheckInputs inputs;
  TX_TRY_STATUS(openBrowserSpec(spec, {"environment", "steps", "suite", "checks"}, inputs));
  TX_TRY_STATUS(validateBrowserParts(inputs.environment, inputs.steps, {}, {}));
  // The suite is checked only after the environment and steps pass.
  return validateCheckSuite(inputs);
}

base::Status ValidateBrowserBaselineSpec(const Spec& spec) {
  BrowserBaselineInputs inputs;
  // The members are kept so that create can require its extra keys afterwards.
  TX_TRY(RawMembers members, openBrowserSpec(spec, {"operation", "baseline"}, inputs));
  // The baseline reference is checked before the operation, so an unknown operation with a bad
  // reference reports the reference error.
  TX_TRY_STATUS(validateBaselineRef(inputs.baseline, inputs.operation == "invalidate"));
  if (inputs.operation == "create") {
    // Create requires these keys to be non-null; steps may still be an empty list.
    TX_TRY_STATUS(requireBrowserFields(members, {"environment", "steps", "pageVersion", "selector"}));
    // reasonCode belongs to invalidate, so create rejects any non-empty value.
    if (!inputs.environment || !ValidLooseVersion(inputs.pageVersion) || !validBrowserSelector(inputs.selector) ||
        !inputs.reasonCode.empty()) {
      return base::Fail("baseline create requires environment, steps, SemVer pageVersion and selector");
    }
    return validateBrowserParts(*inputs.environment, inputs.steps, {}, {});
  }
  if (inputs.operation == "invalidate") return validateInvalidation(spec, inputs);
  return base::Fail(base::Errorf("unsupported baseline operation {}", base::Quote(inputs.operation)));
}

base::Status ValidateBrowserVisualDiffSpec(const Spec& spec) {
  BrowserVisualDiffInputs inputs;
  TX_TRY_STATUS(openBrowserSpec(spec,
                                {"environment", "steps", "baseline", "pageVersion", "selector", "pixelThreshold",
                                 "maxChangedPixels", "maxChangedRatioPpm"},
                                inputs));
  TX_TRY_STATUS(validateBrowserParts(inputs.environment, inputs.steps, {}, {}));
  TX_TRY_STATUS(validateBaselineRef(inputs.baseline, true));
  // maxChangedPixels has no upper bound.
  if (!ValidLooseVersion(inputs.pageVersion) || !validBrowserSelector(inputs.selector) || inputs.pixelThreshold < 0 ||
      inputs.pixelThreshold > 255 || inputs.maxChangedPixels < 0 || inputs.maxChangedRatioPpm < 0 ||
      inputs.maxChangedRatioPpm > 1000000) {
    return base::Fail("visual diff pageVersion, selector or integer thresholds are invalid");
  }
  return {};
}

base::Status ValidateBrowserAction(const Spec& spec) {
  const std::string& action = spec.action.id;
  if (action == "browser.browse" || action == "browser.extract" || action == "browser.capture") {
    return ValidateBrowserSpec(spec);
  }
  if (action == "browser.check") return ValidateBrowserCheckSpec(spec);
  if (action == "browser.baseline") return ValidateBrowserBaselineSpec(spec);
  if (action == "browser.visual-diff") return ValidateBrowserVisualDiffSpec(spec);
  // An action id outside the six browser actions returns an empty status, meaning no error.
  return {};
}

}  // namespace tarvinex::localaction
