#include "capabilitypack/canonical.h"

#include "json/reader.h"
#include "json/writer.h"
#include "localaction/result.h"

namespace tarvinex::capabilitypack {

base::Expected<json::Value> readFirstValue(std::string_view bytes) {
  size_t pos = 0;
  return json::Read(bytes, pos);
}

base::Expected<json::Value> decodeJSONValue(std::string_view bytes) {
  size_t pos = 0;
  TX_TRY(json::Value value, json::Read(bytes, pos));
  if (!json::AtEnd(bytes, pos)) return base::Fail(json::kTrailingValue);
  return value;
}

std::string CanonicalJSON(const json::Value& value) { return json::Canonical(value); }

std::string SchemaDigest(std::string_view bytes) {
  auto value = readFirstValue(bytes);
  if (!value) return {};
  return localaction::DigestBytes(CanonicalJSON(*value));
}

}  // namespace tarvinex::capabilitypack
