/*
 * Compares platforms as exact, case-sensitive strings, with an empty arch standing for every
 * architecture of the os.
 */
#include "capabilitypack/platform.h"

namespace tarvinex::capabilitypack {

bool ValidPlatform(std::string_view os, std::string_view arch) {
  bool osKnown = os == "linux" || os == "darwin" || os == "windows";
  return osKnown && (arch.empty() || arch == "amd64" || arch == "arm64");
}

bool PlatformsOverlap(std::string_view osA, std::string_view archA, std::string_view osB, std::string_view archB) {
  // An empty arch on either side overlaps with anything. For example, linux/"" overlaps
  // linux/arm64, but linux/amd64 does not overlap linux/arm64.
  return osA == osB && (archA.empty() || archB.empty() || archA == archB);
}

bool PlatformListSupports(const std::vector<Platform>& platforms, std::string_view os, std::string_view arch) {
  for (const auto& p : platforms) {
    // Only the list entry's arch acts as a wildcard. A query with an empty arch matches only
    // entries whose arch is also empty.
    if (p.os == os && (p.arch.empty() || p.arch == arch)) return true;
  }
  return false;
}

}  // namespace tarvinex::capabilitypack
