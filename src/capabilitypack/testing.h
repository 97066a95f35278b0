#pragma once
// Helpers the manifest tests share.

#include <gtest/gtest.h>

#include <string>

namespace tarvinex::capabilitypack::packtest {

// The document with the first occurrence of `from` replaced by `to`; a missing `from` fails the test.
inline std::string ReplacedOnce(std::string doc, const std::string& from, const std::string& to) {
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at == std::string::npos) return doc;
  return doc.replace(at, from.size(), to);
}

}  // namespace tarvinex::capabilitypack::packtest
