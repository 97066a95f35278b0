#pragma once
// Platforms a pack, an executable dependency or an adapter entrypoint runs on.

#include <string>
#include <string_view>
#include <vector>

#include "json/bind.h"

namespace tarvinex::capabilitypack {

struct Platform {
  std::string os;
  std::string arch;  // empty: every architecture of the os
  bool operator==(const Platform&) const = default;
  static constexpr std::string_view kJsonName = "Platform";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("os", &Platform::os), json::OptField("arch", &Platform::arch));
  }
};

// os one of "linux", "darwin", "windows"; arch empty, "amd64" or "arm64".
bool ValidPlatform(std::string_view os, std::string_view arch);
// Same os, and either arch empty or both equal.
bool PlatformsOverlap(std::string_view osA, std::string_view archA, std::string_view osB, std::string_view archB);
// Some platform of the list has this os and an empty or equal arch.
bool PlatformListSupports(const std::vector<Platform>& platforms, std::string_view os, std::string_view arch);

}  // namespace tarvinex::capabilitypack
