/*
 * Decodes an adapter manifest strictly from JSON, then applies checks in a fixed order: envelope
 * and identity, the shape required by the pack form, both schemas, scopes, arguments, and finally
 * each entrypoint. Only the first failure is returned, so a manifest with several faults reports
 * the earliest one. SelectEntrypoint picks the entry for a given os and arch.
 */
#include "capabilitypack/adapter.h"

#include <algorithm>

#include "base/text.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/schema.h"
#include "capabilitypack/version.h"

namespace tarvinex::capabilitypack {

TX_JSON_DEFINE(AdapterManifest);

namespace {

// Each entrypoint is compared only with the ones before it, so the later of two overlapping
// entries is reported. For example, a darwin entry with an empty arch followed by a darwin/arm64
// entry is refused.
base::Status validateEntrypoints(const std::vector<Entrypoint>& entrypoints) {
  for (size_t i = 0; i < entrypoints.size(); ++i) {
    const Entrypoint& e = entrypoints[i];
    bool overlaps = std::any_of(entrypoints.begin(), entrypoints.begin() + static_cast<ptrdiff_t>(i),
                                [&](const Entrypoint& f) { return PlatformsOverlap(e.os, e.arch, f.os, f.arch); });
    if (!ValidPlatform(e.os, e.arch) || base::IsBlank(e.executable.path) || overlaps) {
      return base::Fail("adapter platform entrypoint is invalid");
    }
    // An empty executable digest is allowed, but a non-empty one must be well-formed.
    if (!e.executable.sha256.empty() && !ValidDigest(e.executable.sha256)) {
      return base::Fail("adapter executable digest is invalid");
    }
    if (e.program && (!ValidRelativePath(e.program->path) || !ValidDigest(e.program->sha256))) {
      return base::Fail("adapter program reference is invalid");
    }
  }
  return {};
}

}  // namespace

std::optional<Entrypoint> AdapterManifest::SelectEntrypoint(std::string_view os, std::string_view arch) const {
  for (const auto& e : entrypoints) {
    // An empty arch matches any arch, but list order decides the result: an earlier exact-arch
    // entry wins over a later wildcard, and an earlier wildcard wins over a later exact match.
    if (e.os == os && (e.arch.empty() || e.arch == arch)) return e;
  }
  return std::nullopt;
}

base::Expected<AdapterManifest> DecodeAdapter(std::string_view bytes) {
  AdapterManifest a;
  auto read = json::DecodeStrict(bytes, a);
  if (!read) return base::Fail(base::Wrap(std::move(read).error(), "invalid adapter manifest: "));
  if (a.apiVersion != kAdapterAPIVersion || a.kind != kAdapterKind || !ValidRegisteredID(a.id) ||
      !ValidVersion(a.version)) {
    return base::Fail("adapter manifest envelope or identity is invalid");
  }
  // A path-form entrypoint is refused even when entrypoints is also set.
  if (a.entrypoints.empty() || a.entrypoint || a.inputSchema.bytes.empty() || a.outputSchema.bytes.empty()) {
    return base::Fail("capability-pack adapter requires platform entrypoints and input/output schemas");
  }
  if (auto s = ValidateSchema(a.inputSchema.bytes); !s) {
    return base::Fail(base::Wrap(std::move(s).error(), "invalid adapter input schema: "));
  }
  if (auto s = ValidateSchema(a.outputSchema.bytes); !s) {
    return base::Fail(base::Wrap(std::move(s).error(), "invalid adapter output schema: "));
  }
  TX_TRY_STATUS(ValidateScopes(a.requiredScopes));
  if (std::any_of(a.args.begin(), a.args.end(), [](const std::string& arg) { return base::HasNul(arg); })) {
    return base::Fail("adapter argument contains NUL");
  }
  TX_TRY_STATUS(validateEntrypoints(a.entrypoints));
  return a;
}

}  // namespace tarvinex::capabilitypack
