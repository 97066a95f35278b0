// The two read operations the rest of the program sees the store through: the resolution of one
// enabled pack and the catalogue of every installed capability. Neither takes the lock or caches.

#include <algorithm>
#include <tuple>

#include "capabilitypack/store_internal.h"

namespace tarvinex::capabilitypack {
namespace {

// An empty list becomes nullopt, so a catalogue item reports an empty list as absent rather than
// as an empty vector.
template <class T>
std::optional<std::vector<T>> listOrNull(const std::vector<T>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

base::Expected<Resolved> Manager::ResolveEnabled(const Ref& ref) const {
  // The reference is checked before the registry is loaded, so a malformed reference never reaches
  // storage.
  if (!validRef(ref)) return base::Fail(invalid("invalid_pack_ref", "capability-pack reference is invalid"));
  TX_TRY(Registry registry, loadRegistry());
  auto at = recordIndex(registry.records, ref);
  if (!at) return base::Fail(blocked("pack_not_installed", "capability-pack is not installed"));
  const Record& r = registry.records[*at];
  if (r.state == kStateRevoked) return base::Fail(blocked("pack_revoked", "capability-pack is revoked"));
  // Only an enabled record is resolved, and with the platform check, so an enabled pack this
  // environment cannot run still fails here.
  if (r.state == kStateEnabled) return resolveRecord(r, true);
  return base::Fail(blocked("pack_disabled", "capability-pack is not enabled"));
}

// Every record's stored copy is re-verified on each call. A record whose content cannot be
// resolved still appears, as one unavailable item with reason pack_unavailable and none of its
// capabilities.
base::Expected<std::vector<CatalogItem>> Manager::Catalog() const {
  TX_TRY(Registry registry, loadRegistry());
  std::vector<CatalogItem> items;
  for (const auto& r : registry.records) {
    // The platform check is off here: environment problems become a per-item reason below instead
    // of hiding the pack.
    auto resolved = resolveRecord(r, false);
    if (!resolved) {
      items.push_back({.id = r.id, .version = r.version, .available = false, .reason = "pack_unavailable", .pack = r.PackRef()});
      continue;
    }
    const Manifest& m = resolved->manifest;
    std::string reason;
    if (r.state == kStateEnabled) {
      // Only enabled packs are checked against the environment. The error's code becomes the
      // reason, and an empty reason is what marks an item available.
      if (auto env = checkEnvironment(m); !env) reason = ErrorDetails(env.error()).code;
    } else if (r.state == kStateRevoked) {
      reason = "pack_revoked";
    } else {
      reason = "pack_not_enabled";
    }
    for (const auto& c : m.capabilities) {
      items.push_back({.id = c.id,
                       .version = c.version,
                       .domain = c.domain,
                       .available = reason.empty(),
                       .reason = reason,
                       .pack = r.PackRef(),
                       .requiredScopes = listOrNull(m.requiredScopes),
                       .platforms = listOrNull(m.platforms),
                       .dependencies = listOrNull(m.dependencies.executables)});
    }
  }
  // Ordered by capability id, then by pack digest. The sort is stable, so items with the same pair
  // keep the order in which they were pushed.
  std::stable_sort(items.begin(), items.end(), [](const CatalogItem& a, const CatalogItem& b) {
    return std::tie(a.id, a.pack.digest) < std::tie(b.id, b.pack.digest);
  });
  return items;
}

}  // namespace tarvinex::capabilitypack
