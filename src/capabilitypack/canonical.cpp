/*
 * Reads JSON from bytes, either the first value alone or exactly one value with only white space
 * after it. It writes the canonical form of a value, and takes the schema digest over the
 * canonical form of the first value read.
 */
#include "capabilitypack/canonical.h"

#include "base/digest.h"
#include "json/bind.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvinex::capabilitypack {

base::Expected<json::Value> ReadFirstValue(std::string_view bytes) {
  size_t pos = 0;
  return json::Read(bytes, pos);
}

base::Expected<json::Value> DecodeJSONValue(std::string_view bytes) {
  size_t pos = 0;
  TX_TRY(json::Value value, json::Read(bytes, pos));
  if (!json::AtEnd(bytes, pos)) return base::Fail(json::kTrailingValue);
  return value;
}

std::string CanonicalJSON(const json::Value& value) { return json::Canonical(value); }

std::string SchemaDigest(std::string_view bytes) {
  auto value = ReadFirstValue(bytes);
  // When the bytes do not begin with a JSON value, the result is an empty string rather than an
  // error, so callers must treat empty as failure.
  if (!value) return {};
  return base::DigestBytes(CanonicalJSON(*value));
}

}  // namespace tarvinex::capabilitypack
