#pragma once
// The canonical JSON form of a value and the digests taken over it. Values are read with every
// number kept as its literal text; nothing is converted to a floating-point number, so 1.0 and 1
// stay different values and 1.50 stays 1.50.

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tarvinex::capabilitypack {

// The first JSON value of the bytes; whatever follows it is not looked at.
base::Expected<json::Value> ReadFirstValue(std::string_view bytes);
// Exactly one JSON value; anything but white space after it gives "trailing JSON value".
base::Expected<json::Value> DecodeJSONValue(std::string_view bytes);

// No white space; members sorted by name bytes, the later of a repeated member winning; numbers
// as written; strings with \" \\ \b \t \n \f \r, other controls and <, >, & as lower-case \u00XX,
// U+2028 and U+2029 escaped, everything else as UTF-8.
std::string CanonicalJSON(const json::Value& value);

// "sha256:" and the lower-case hex SHA-256 of the canonical form of the first JSON value of the
// bytes; any JSON value is accepted. Empty when the bytes do not begin with a JSON value.
std::string SchemaDigest(std::string_view bytes);

}  // namespace tarvinex::capabilitypack
