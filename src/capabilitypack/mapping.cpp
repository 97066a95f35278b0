/*
 * Checks the response mapping of a provider tool before the tool is accepted.
 * ValidateResponseMapping checks success conditions, failure rules, lifted fields, artifacts, cost
 * and the model pointer in that order, and returns the first failure it finds. Pointer errors come
 * from ValidatePointer and value errors from ValidateComparableValue, and prefixed puts the
 * section name in front of their messages. The file-name and media-type checks are plain byte
 * scans that can also be called on their own.
 */
#include "capabilitypack/mapping.h"

#include <set>
#include <utility>

#include "base/text.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/pointer.h"
#include "capabilitypack/provider.h"
#include "capabilitypack/rules.h"

namespace tarvinex::capabilitypack {
namespace {

// A success passes through unchanged. A failure keeps its error and gets the section name, such as
// "successWhen: ", put in front by base::Wrap.
base::Status prefixed(base::Status s, std::string_view prefix) {
  if (s) return s;
  return base::Fail(base::Wrap(std::move(s).error(), prefix));
}

// The pointer is checked first, so a comparison where both parts are wrong reports the pointer.
base::Status validateComparison(const std::string& pointer, const json::Raw& equals, std::string_view prefix) {
  TX_TRY_STATUS(prefixed(ValidatePointer(pointer), prefix));
  return prefixed(ValidateComparableValue(equals.bytes), prefix);
}

// The match is exact and case-sensitive, so "Integer" or "float" is refused.
bool fieldType(std::string_view t) { return t == "string" || t == "number" || t == "integer" || t == "boolean"; }

}  // namespace

base::Status ValidateComparableValue(std::string_view raw) {
  // Blank or whitespace-only input is refused before any parsing, so it gets its own message.
  if (base::TrimSpace(raw).empty()) return base::Fail("a comparison needs a value");
  auto value = ReadFirstValue(raw);
  if (!value) return base::Fail("a comparison value is not JSON");
  // Only the value that ReadFirstValue returns is type-checked; objects, arrays and null are
  // refused.
  if (!value->IsString() && !value->IsNumber() && !value->IsBool()) {
    return base::Fail("a comparison value must be a string, number or boolean");
  }
  return {};
}

bool ValidArtifactFilename(std::string_view name) {
  // A leading dot is refused, so names like ".env" or ".." never pass. Because '/' and '\\' are
  // outside the allowed set, no accepted name can carry a directory part.
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidMIME(std::string_view mime) {
  if (mime.empty() || mime.size() > 128) return false;
  size_t slash = mime.find('/');
  // There must be exactly one slash with text on both sides. "audio/mpeg" passes, while "/mpeg",
  // "audio/" and "a/b/c" fail.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size() ||
      mime.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : mime) {
    // Upper case, ';' and spaces are outside the set, so "Audio/MPEG" and "text/plain;
    // charset=utf-8" both fail.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

base::Status ValidateResponseMapping(const ProviderTool& tool) {
  bool mapped = tool.responseMode == kResponseMapped;
  // The mode and the mapping must agree in both directions. Only after that check does a missing
  // mapping count as success.
  if (mapped && !tool.responseMapping) return base::Fail("mapped provider tools require a response mapping");
  if (!mapped && tool.responseMapping) return base::Fail("only mapped provider tools may declare a response mapping");
  if (!tool.responseMapping) return {};
  // The long-running refusal applies only to tools that actually carry a mapping.
  if (tool.longRunning) return base::Fail("mapped response handling does not cover long-running provider tools");
  const ProviderResponseMapping& m = *tool.responseMapping;

  if (m.successWhen.empty()) return base::Fail("a response mapping must say how success is recognised");
  for (const auto& c : m.successWhen) TX_TRY_STATUS(validateComparison(c.pointer, c.equals, "successWhen: "));

  // The key is the pointer plus the trimmed raw bytes of the value. So `"a"` and ` "a" ` under the
  // same pointer count as duplicates, but 1 and 1.0 do not, because their bytes differ. The views
  // point into the tool, which outlives the set.
  std::set<std::pair<std::string_view, std::string_view>> rules;
  for (const auto& f : m.failures) {
    TX_TRY_STATUS(validateComparison(f.pointer, f.equals, "failures: "));
    if (f.state != "failed" && f.state != "blocked")
      return base::Fail("a failure rule must resolve to failed or blocked");
    if (!ValidReasonCode(f.code)) return base::Fail("a failure rule requires a stable lower-case reason code");
    if (!rules.insert({f.pointer, base::TrimSpace(f.equals.bytes)}).second) {
      return base::Fail("a failure rule is declared twice");
    }
  }

  if (m.fields.empty()) return base::Fail("a response mapping must lift at least one field");
  std::set<std::string_view> names;
  for (const auto& f : m.fields) {
    // An invalid name and a repeated name share one message.
    if (!ValidRegisteredID(f.name) || !names.insert(f.name).second) {
      return base::Fail("a mapped field name is invalid or duplicated");
    }
    TX_TRY_STATUS(prefixed(ValidatePointer(f.pointer), "fields: "));
    if (!fieldType(f.type)) return base::Fail("a mapped field must be a string, number, integer or boolean");
  }

  for (const auto& a : m.artifacts) {
    TX_TRY_STATUS(prefixed(ValidatePointer(a.pointer), "artifacts: "));
    if (a.encoding != "hex" && a.encoding != "base64" && a.encoding != "url") {
      return base::Fail("an artifact mapping must declare hex, base64 or url encoding");
    }
    if (!ValidArtifactFilename(a.filename)) return base::Fail("an artifact mapping requires a plain file name");
    // A url artifact may leave mime as anything, including empty. Hex and base64 artifacts need a
    // valid media type.
    if (a.encoding != "url" && !ValidMIME(a.mime)) {
      return base::Fail("an inline artifact mapping requires an explicit media type");
    }
  }
  // These tool-level demands are checked only after every artifact entry has passed.
  if (tool.artifactRequired && m.artifacts.empty()) {
    return base::Fail("a tool that must produce an artifact has to say where the bytes are");
  }

  if (m.cost) {
    TX_TRY_STATUS(prefixed(ValidatePointer(m.cost->quantityPointer), "cost: "));
    // Units must be non-blank and at most 64 bytes. The quantity pointer is checked before the
    // units.
    if (base::IsBlank(m.cost->units) || m.cost->units.size() > 64) return base::Fail("a cost mapping requires units");
  }
  if (tool.billable && !m.cost) return base::Fail("a billable tool has to say what the call consumed");

  // modelPointer is optional; an empty string skips the check.
  if (!m.modelPointer.empty()) TX_TRY_STATUS(prefixed(ValidatePointer(m.modelPointer), "modelPointer: "));
  return {};
}

}  // namespace tarvinex::capabilitypack
