// Feeds arbitrary bytes to the pack, adapter and provider manifest decoders, to schema and value
// validation and to pointer resolution. Beyond not crashing: whatever decodes re-encodes to a
// document that decodes again (to the same record, for pack manifests); a valid schema stays valid
// with the same digest in its canonical form. Input holding a NUL byte is also split there into a
// schema and a value, and into a document and a pointer.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "capabilitypack/adapter.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/manifest.h"
#include "capabilitypack/pointer.h"
#include "capabilitypack/provider.h"
#include "capabilitypack/schema.h"
#include "json/bind.h"

using namespace tarvinex;
using namespace tarvinex::capabilitypack;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void manifests(std::string_view in) {
  if (auto m = DecodeManifest(in)) {
    auto encoded = json::Marshal(*m);
    check(bool(encoded));
    auto back = DecodeManifest(*encoded);
    check(back && *back == *m);
  }
  if (auto a = DecodeAdapter(in)) {
    auto encoded = json::Marshal(*a);
    check(bool(encoded));
    auto back = DecodeAdapter(*encoded);
    check(back && json::Marshal(*back).value_or("") == *encoded);
  }
  if (auto p = DecodeProvider(in)) {
    // Failure rules compare `equals` as written, and re-encoding may respell two different texts
    // of one string alike; so a second decode may refuse, but what it accepts must be stable.
    auto encoded = json::Marshal(*p);
    check(bool(encoded));
    if (auto back = DecodeProvider(*encoded)) check(json::Marshal(*back).value_or("") == *encoded);
  }
}

void schemas(std::string_view in) {
  if (!ValidateSchema(in)) return;
  std::string digest = SchemaDigest(in);
  check(!digest.empty());
  auto value = ReadFirstValue(in);
  check(bool(value));
  std::string canonical = CanonicalJSON(*value);
  check(bool(ValidateSchema(canonical)));
  check(SchemaDigest(canonical) == digest);
}

void pairs(std::string_view in) {
  size_t nul = in.find('\0');
  if (nul == std::string_view::npos) return;
  std::string_view left = in.substr(0, nul);
  std::string_view right = in.substr(nul + 1);
  if (ValidateValue(left, right)) {
    auto value = ReadFirstValue(right);
    check(value && ValidateValue(left, CanonicalJSON(*value)));
  }
  if (auto doc = ReadFirstValue(left)) {
    if (const json::Value* found = ResolvePointer(*doc, right)) check(!CanonicalJSON(*found).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  manifests(in);
  schemas(in);
  pairs(in);
  return 0;
}
