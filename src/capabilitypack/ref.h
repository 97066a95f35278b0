#pragma once
// A pinned pack reference: the store, the catalogue, grants and provider calls name an installed
// pack by these three texts.
#include <string>
#include <string_view>

#include "json/bind.h"

namespace tarvinex::capabilitypack {

struct Ref {
  std::string id;
  std::string version;
  std::string digest;
  static constexpr std::string_view kJsonName = "Ref";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Ref::id), json::Field("version", &Ref::version),
                           json::Field("digest", &Ref::digest));
  }
  friend bool operator==(const Ref&, const Ref&) = default;
};

}  // namespace tarvinex::capabilitypack
