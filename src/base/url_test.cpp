#include "base/url.h"

#include <gtest/gtest.h>

namespace tarvinex::base {
namespace {

// The normal and abnormal examples of RFC 3986 section 5.4.
TEST(URL, ResolveReferenceRFC3986Examples) {
  struct Case {
    std::string ref, want;
  };
  // "http:g" stays "http:g": a reference with a scheme is taken whole, never merged with a base of
  // the same scheme.
  const std::vector<Case> cases = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      // User information travels with the authority it belongs to.
      {"//u:p@h:81/x", "http://u:p@h:81/x"},
  };
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const auto& c : cases) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref) << c.ref << ": " << ref.error().Message();
    // Each reference passes through ParseURL, resolution and String, so a case fails on a fault in
    // any of the three.
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
  // A base with an authority and an empty path merges under "/".
  EXPECT_EQ(ResolveReference(*ParseURL("http://h"), *ParseURL("g")).String(), "http://h/g");
  auto withUser = ParseURL("http://me@h:8/p");
  ASSERT_TRUE(withUser);
  // "me@" sets hasUser and keeps the user without its '@'; String writes it back unchanged.
  EXPECT_TRUE(withUser->hasUser);
  EXPECT_EQ(withUser->user, "me");
  EXPECT_EQ(withUser->String(), "http://me@h:8/p");
}

}  // namespace
}  // namespace tarvinex::base
