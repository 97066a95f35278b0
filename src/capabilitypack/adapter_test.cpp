/*
 * Tests the adapter decoder by editing a valid manifest once per case, marshalling it, decoding
 * it, and comparing either the round-tripped value or the exact error message. A second table
 * edits the marshalled JSON text directly. This reaches unknown members, wrong member types,
 * trailing values and null, which a struct cannot express. The last test checks the order in which
 * entrypoints are selected.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "capabilitypack/adapter.h"
#include "json/bind.h"
#include "base/digest.h"
#include "capabilitypack/testing.h"

namespace tarvinex::capabilitypack {
namespace {

// Any well-formed digest serves here; it is used for the linux executable and for the darwin
// program.
const std::string kDigest = base::DigestBytes("run");

AdapterManifest adapter() {
  AdapterManifest a;
  a.apiVersion = "tarvinex.adapter/v1";
  a.kind = "AdapterManifest";
  a.id = "image.render";
  a.version = "1.2.0";
  // The linux entry names a pack-relative executable with a digest. The darwin entry has an empty
  // arch, an absolute interpreter with no digest, and a pack program with a digest, so both
  // executable forms are covered.
  a.entrypoints = {{"linux", "amd64", {"bin/run", kDigest}, std::nullopt},
                   {"darwin", "", {"/usr/bin/python3", ""}, ManifestRef{"lib/run.py", kDigest}}};
  a.args = {"--quiet"};
  a.inputSchema.bytes = R"({"type":"object","additionalProperties":false})";
  a.outputSchema.bytes = R"({"type":"string"})";
  a.requiredScopes = {"workspace.read"};
  return a;
}

TEST(DecodeAdapter, Rules) {
  struct Case {
    std::string name;
    std::function<void(AdapterManifest&)> edit;
    std::string err;
  };
  const std::string shape = "capability-pack adapter requires platform entrypoints and input/output schemas";
  const std::string entry = "adapter platform entrypoint is invalid";
  // Each case starts from a fresh adapter(). An empty err means the decode must succeed and equal
  // the edited value. This shows that allowedInput and requiredInput survive the round trip, that
  // "1.2" fails the version rule, and that darwin/arm64 overlaps the darwin entry with an empty
  // arch.
  const std::vector<Case> cases = {
      {"valid", [](AdapterManifest&) {}, ""},
      {"path-form members are accepted", [](AdapterManifest& a) { a.allowedInput = {"x"}; a.requiredInput = {"x"}; }, ""},
      {"no args or scopes", [](AdapterManifest& a) { a.args.clear(); a.requiredScopes.clear(); }, ""},
      {"envelope", [](AdapterManifest& a) { a.apiVersion = "tarvinex.adapter/v2"; }, "adapter manifest envelope or identity is invalid"},
      {"kind", [](AdapterManifest& a) { a.kind = "Adapter"; }, "adapter manifest envelope or identity is invalid"},
      {"id", [](AdapterManifest& a) { a.id = ""; }, "adapter manifest envelope or identity is invalid"},
      {"version", [](AdapterManifest& a) { a.version = "1.2"; }, "adapter manifest envelope or identity is invalid"},
      {"path form", [](AdapterManifest& a) { a.entrypoints.clear(); a.entrypoint = ManifestRef{"run.sh", ""}; }, shape},
      {"both forms", [](AdapterManifest& a) { a.entrypoint = ManifestRef{"run.sh", ""}; }, shape},
      {"no entrypoints", [](AdapterManifest& a) { a.entrypoints.clear(); }, shape},
      {"input schema", [](AdapterManifest& a) { a.inputSchema.bytes = R"({"type":"object"})"; },
       "invalid adapter input schema: object schema must set additionalProperties=false"},
      {"output schema", [](AdapterManifest& a) { a.outputSchema.bytes = R"({"type":"string","items":{"type":"string"}})"; },
       R"(invalid adapter output schema: schema keyword "items" is not valid for type "string")"},
      {"scopes", [](AdapterManifest& a) { a.requiredScopes = {"communications.autoreply"}; },
       "capability-pack scope declaration is invalid"},
      {"NUL argument", [](AdapterManifest& a) { a.args.push_back(std::string("a\0b", 3)); }, "adapter argument contains NUL"},
      {"os", [](AdapterManifest& a) { a.entrypoints[0].os = "plan9"; }, entry},
      {"arch", [](AdapterManifest& a) { a.entrypoints[0].arch = "riscv64"; }, entry},
      {"blank executable", [](AdapterManifest& a) { a.entrypoints[0].executable.path = " \t"; }, entry},
      {"overlap", [](AdapterManifest& a) { a.entrypoints.push_back({"darwin", "arm64", {"bin/run", kDigest}, std::nullopt}); }, entry},
      {"executable digest", [](AdapterManifest& a) { a.entrypoints[0].executable.sha256 = "sha256:00"; },
       "adapter executable digest is invalid"},
      {"absolute program", [](AdapterManifest& a) { a.entrypoints[1].program->path = "/lib/run.py"; },
       "adapter program reference is invalid"},
      {"program without digest", [](AdapterManifest& a) { a.entrypoints[1].program->sha256.clear(); },
       "adapter program reference is invalid"},
  };
  for (const auto& c : cases) {
    AdapterManifest a = adapter();
    c.edit(a);
    // Going through Marshal first means every case also exercises the JSON encoding of the edited
    // struct.
    auto decoded = DecodeAdapter(*json::Marshal(a));
    if (c.err.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().Message();
      // Full equality shows that decoding dropped or defaulted no member.
      EXPECT_EQ(*decoded, a) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().Message(), c.err) << c.name;
    }
  }
}

TEST(DecodeAdapter, StrictReading) {
  const std::string good = *json::Marshal(adapter());
  auto replaced = [&](const std::string& from, const std::string& to) { return packtest::ReplacedOnce(good, from, to); };
  struct Case {
    std::string bytes;
    std::string err;
  };
  // The first case is expected to decode. An explicit entrypoint null is therefore accepted, and
  // "Entrypoints" is read as entrypoints, since an empty list would fail the shape check. A
  // missing outputSchema fails the shape check, while an explicit null reaches the schema
  // validator as a value with no type.
  const std::vector<Case> cases = {
      {replaced("\"entrypoints\"", "\"entrypoint\":null,\"Entrypoints\""), ""},
      // Unknown members inside a schema belong to the schema rules, not to the manifest reader.
      {replaced(R"("additionalProperties":false})", R"("additionalProperties":false,"title":"x"})"),
       R"(invalid adapter input schema: json: unknown field "title")"},
      {replaced("\"args\"", "\"comment\":1,\"args\""), R"(invalid adapter manifest: json: unknown field "comment")"},
      {replaced("\"os\":\"linux\"", "\"os\":\"linux\",\"shell\":true"), R"(invalid adapter manifest: json: unknown field "shell")"},
      {replaced("\"args\":[\"--quiet\"]", "\"args\":[1]"),
       "invalid adapter manifest: json: cannot unmarshal number 1 into field AdapterManifest.args of type string"},
      {good + "{}", "invalid adapter manifest: trailing JSON value"},
      {replaced(R"("outputSchema":{"type":"string"},)", ""),
       "capability-pack adapter requires platform entrypoints and input/output schemas"},
      {replaced(R"("outputSchema":{"type":"string"})", R"("outputSchema":null)"),
       R"(invalid adapter output schema: unsupported schema type "")"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeAdapter(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(decoded) << c.bytes << ": " << decoded.error().Message();
    } else {
      ASSERT_FALSE(decoded) << c.bytes;
      EXPECT_EQ(decoded.error().Message(), c.err);
    }
  }
}

TEST(AdapterManifest, SelectEntrypoint) {
  AdapterManifest a = adapter();
  // Two linux entries, an exact arm64 followed by a wildcard, show exact-before-wildcard purely by
  // list order. darwin/arm64 finds nothing, because the only darwin entry is amd64.
  a.entrypoints = {{"linux", "arm64", {"bin/arm", ""}, std::nullopt},
                   {"darwin", "amd64", {"bin/mac", ""}, std::nullopt},
                   {"linux", "", {"bin/any", ""}, std::nullopt}};
  struct Case {
    std::string os, arch, want;  // want empty: none
  };
  const std::vector<Case> cases = {
      {"linux", "arm64", "bin/arm"},
      {"linux", "amd64", "bin/any"},
      {"darwin", "amd64", "bin/mac"},
      {"darwin", "arm64", ""},
      {"windows", "amd64", ""},
  };
  for (const auto& c : cases) {
    auto e = a.SelectEntrypoint(c.os, c.arch);
    // An empty path stands for no selection.
    EXPECT_EQ(e ? e->executable.path : "", c.want) << c.os << "/" << c.arch;
  }
  // Without the trailing wildcard, linux/amd64 has no match at all.
  a.entrypoints.pop_back();
  EXPECT_FALSE(a.SelectEntrypoint("linux", "amd64"));
}

}  // namespace
}  // namespace tarvinex::capabilitypack
