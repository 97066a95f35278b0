/*
 * Table tests of which declared authorities are accepted and how endpoint addresses normalise.
 * They cover names a resolver reads as IPv4 numbers, IP literals, non-ASCII bytes, percent-escapes
 * and embedded NULs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capabilitypack/authority.h"

namespace tarvinex::capabilitypack {
namespace {

TEST(ValidTargetAuthority, Forms) {
  struct Case {
    std::string authority;
    bool ok;
  };
  // The accepted cases show that labels may start with digits or "0x" and may contain underscores,
  // as long as the last label is not numeric.
  const std::vector<Case> cases = {
      {"api.example.com", true},
      {"api.example.com:443", true},
      {"localhost:443", true},
      {"a-b.c", true},
      {"my_host.example.com", true},
      {"163.com", true},
      {"1password.example", true},
      {"xn--bcher-kva.example", true},
      {"0x7f.example", true},
      {"", false},
      {"localhost", false},
      {"API.example.com", false},
      {"api.example.com:8443", false},
      {"api.example.com:", false},
      {"api.example.com:0443", false},
      {":443", false},
      {"a:b:443", false},
      {"*.example.com", false},
      {"user@api.example.com", false},
      {"api.example.com/v1", false},
      {"api.example.com?x", false},
      {"api.example.com#x", false},
      // IP literals.
      {"127.0.0.1", false},
      {"127.0.0.1:443", false},
      {"::1", false},
      {"[::1]", false},
      {"[::1]:443", false},
      {"[fe80::1%25eth0]:443", false},
      // Names a resolver reads as IPv4 addresses.
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"0x7f.1", false},
      {"1.2.3.04", false},
      {"017.0.0.1", false},
      {"10.0.0.0x1", false},
      {"2130706433:443", false},
      {"0x7f000001:443", false},
      {"0:443", false},
      {"example.123", false},
      {"example.0x", false},
      // Only ASCII host names, as they are connected to.
      {"b\xC3\xBC" "cher.example", false},
      {"api.\xE2\x84\xAA" "example.com", false},
      {"exa mple.com", false},
      {"exa\tmple.com", false},
      {"api%2eexample.com", false},
      {"[api.example.com]:443", false},
      {"a..b.com", false},
      {".example.com", false},
      {"example.com.", false},
      {std::string("api.example.com\0.evil", 21), false},
  };
  // The 21-byte case carries an embedded NUL. hostNameChar refuses it, so the text after the NUL
  // is still examined rather than ignored.
  for (const auto& c : cases) EXPECT_EQ(ValidTargetAuthority(c.authority), c.ok) << c.authority;
}

TEST(Endpoint, NormalizedAuthority) {
  struct Case {
    std::string address;
    std::string authority;  // empty: not an address
  };
  // An empty expected authority means ParseEndpoint refused the address. The cases show that
  // userinfo is dropped from the result, :443 is removed, :8443 is kept, and brackets stay around
  // IPv6 hosts.
  const std::vector<Case> cases = {
      {"https://API.Example.com", "api.example.com"},
      {"https://api.example.com:443/v1", "api.example.com"},
      {"https://api.example.com:8443/v1?q#f", "api.example.com:8443"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"https://[::1]/", "[::1]"},
      {"https://u:p@host.example/", "host.example"},
      {"https://api.example.com:/", ""},
      {"https://api.example.com:x/", ""},
      {"https://[::1/", ""},
      {"https://[::1]x/", ""},
      {"https://a%41.example/", ""},
      {"https:host.example", ""},
      {"host.example", ""},
      {"1https://host.example", ""},
  };
  for (const auto& c : cases) {
    auto a = ParseEndpoint(c.address);
    // An empty string stands for a refused parse.
    EXPECT_EQ(a ? NormalizedAuthority(*a) : "", c.authority) << c.address;
  }
  // The scheme keeps the case it was written in; only the host is lower-cased, and only by
  // NormalizedAuthority.
  auto a = ParseEndpoint("HTTPS://user@host.example/#x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "HTTPS");
  EXPECT_TRUE(a->hasUserinfo);
  EXPECT_TRUE(a->hasFragment);
}

}  // namespace
}  // namespace tarvinex::capabilitypack
