/*
 * Table tests for pointer resolution against one document, and for the exact messages
 * ValidatePointer returns. A resolved value is compared in canonical form, and an empty expected
 * string means nothing should be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capabilitypack/canonical.h"
#include "capabilitypack/pointer.h"

namespace tarvinex::capabilitypack {
namespace {

TEST(ResolvePointer, RFC6901) {
  auto doc = DecodeJSONValue(
      R"({"a/b":1,"~1":2,"m~n":3,"list":[10,11,12],"obj":{"x":{"y":"deep"}},"dup":1,"dup":2,"n":1.50,"":{"e":true}})");
  ASSERT_TRUE(doc);
  struct Case {
    std::string pointer;
    std::string want;  // canonical form of the value found; empty: nothing found
  };
  const std::vector<Case> cases = {
      {"/a~1b", "1"},
      {"/~01", "2"},
      {"/m~0n", "3"},
      {"/list", "[10,11,12]"},
      {"/list/0", "10"},
      {"/list/01", "11"},
      {"/list/+1", "11"},
      {"/list/-0", "10"},
      {"/list/2", "12"},
      {"/list/3", ""},
      {"/list/-1", ""},
      {"/list/1.0", ""},
      {"/list/x", ""},
      {"/list/", ""},
      {"/list/99999999999999999999999999", ""},
      {"/list/0/0", ""},
      {"/obj/x/y", "\"deep\""},
      {"/obj/x/y/z", ""},
      {"/obj/X", ""},
      {"/dup", "2"},
      {"/n", "1.50"},
      {"/missing", ""},
      // The pointer rule comes first: no whole-document pointer, no empty token.
      {"", ""},
      {"/", ""},
      {"obj", ""},
      {"//e", ""},
  };
  for (const auto& c : cases) {
    const json::Value* found = ResolvePointer(*doc, c.pointer);
    EXPECT_EQ(found ? CanonicalJSON(*found) : "", c.want) << c.pointer;
  }
}

TEST(ValidatePointer, Messages) {
  struct Case {
    std::string pointer;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"/a", ""},
      {"/a/~2/0", ""},
      {"/" + std::string(511, 'a'), ""},
      {"/" + std::string(512, 'a'), "a JSON pointer must start with /"},
      {"", "a JSON pointer must start with /"},
      {"a/b", "a JSON pointer must start with /"},
      {"/", "a JSON pointer token must not be empty"},
      {"/a/", "a JSON pointer token must not be empty"},
      {"/a//b", "a JSON pointer token must not be empty"},
      {std::string("/a/\0", 4), "a JSON pointer token is invalid"},
  };
  for (const auto& c : cases) {
    auto s = ValidatePointer(c.pointer);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.pointer;
    } else {
      ASSERT_FALSE(s) << c.pointer;
      EXPECT_EQ(s.error().Message(), c.err) << c.pointer;
    }
  }
}

}  // namespace
}  // namespace tarvinex::capabilitypack
