/*
 * Strictly decodes and encodes action specs and provides two string validators. DecodeSpec reads
 * the JSON strictly. It then checks apiVersion, kind, the metadata id and version, and the action
 * reference, in that order, and stops at the first failure. After that it replaces blank inputs
 * with "{}" and hands the spec to the registry's checks. EncodeSpec marshals a spec and then runs
 * the same decode, so it only returns bytes that DecodeSpec would accept.
 */
#include "localaction/spec.h"

#include "base/digest.h"
#include "base/text.h"
#include "localaction/browser_spec.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {

TX_JSON_DEFINE(Spec);

namespace {

bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads exactly three non-empty digit runs separated by dots, then an optional '-' tail. For
// "1.0.0-rc.1-x" the tail "rc.1-x" passes. "1.0" fails because the input ends where the second dot
// is needed.
bool ValidLooseVersion(std::string_view v) {
  size_t p = 0;
  for (int part = 0; part < 3; ++part) {
    size_t start = p;
    while (p < v.size() && isDigit(v[p])) ++p;
    if (p == start) return false;
    if (part < 2) {
      if (p >= v.size() || v[p] != '.') return false;
      ++p;
    }
  }
  // Anything other than end or '-' after the third number is refused, so "1.0.0+b1" fails here. A
  // bare trailing '-' is refused on the next line.
  if (p == v.size()) return true;
  if (v[p] != '-' || p + 1 == v.size()) return false;
  for (char c : v.substr(p + 1)) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Splits on '/' and refuses empty, "." or ".." components. "a//b" and "a/" yield an empty part.
// "..a/b." passes because only whole components are compared.
bool ValidRelativePath(std::string_view path) {
  if (path.empty() || base::HasNul(path) || path.find('\\') != std::string_view::npos) return false;
  if (path.front() == '/') return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Expected<Spec> DecodeSpec(std::string_view bytes, const ActionRegistry& actions) {
  Spec spec;
  if (auto s = json::DecodeStrict(bytes, spec); !s) return base::Fail(base::Wrap(std::move(s).error(), "invalid spec JSON: "));
  if (spec.apiVersion != kSpecAPIVersion) {
    return base::Fail(base::Errorf("unsupported apiVersion {}", base::Quote(spec.apiVersion)));
  }
  if (spec.kind != kSpecKind) return base::Fail(base::Errorf("unsupported kind {}", base::Quote(spec.kind)));
  if (!base::ValidRegisteredID(spec.metadata.id) || !ValidLooseVersion(spec.metadata.version)) {
    return base::Fail("metadata id or version is invalid");
  }
  if (!base::ValidRegisteredID(spec.action.id) || spec.action.version != "v1") {
    return base::Fail("action id or version is invalid");
  }
  // An absent or blank inputs member becomes "{}", so the input checks and EncodeSpec always see
  // an object.
  if (base::TrimSpace(spec.inputs.bytes).empty()) spec.inputs.bytes = "{}";
  // Browser specs pass their fixed rules before the action's own check, whichever table runs them.
  if (actions.Find(spec.action.id) != nullptr) TX_TRY_STATUS(ValidateBrowserAction(spec));
  TX_TRY_STATUS(actions.CheckInputs(spec));
  return spec;
}

base::Expected<Spec> DecodeSpec(std::string_view bytes) { return DecodeSpec(bytes, *DefaultActions()); }

base::Expected<std::string> EncodeSpec(const Spec& spec, const ActionRegistry& actions) {
  TX_TRY(std::string bytes, json::Marshal(spec, json::WriteOptions{.escapeHTML = true, .indent = false}));
  // The decoded copy is discarded. The marshalled bytes are returned only if they decode, so
  // encoding reports decoding's own messages.
  TX_TRY_STATUS(DecodeSpec(bytes, actions));
  return bytes;
}

base::Expected<std::string> EncodeSpec(const Spec& spec) { return EncodeSpec(spec, *DefaultActions()); }

}  // namespace tarvinex::localaction
