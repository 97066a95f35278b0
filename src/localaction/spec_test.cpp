/*
 * Table tests for DecodeSpec's exact error messages and accepted forms, an EncodeSpec round trip,
 * and a ValidRelativePath table. SpecJSON assembles a compact spec with no target member from six
 * overridable parts. Each case compares the full message text, so any wording change in DecodeSpec
 * or the input checks must be mirrored here. All decoding uses the default registry.
 */
#include "localaction/spec.h"

#include <gtest/gtest.h>

namespace tarvinex::localaction {
namespace {

std::string SpecJSON(std::string apiVersion = "tarvinex.localaction/v1", std::string metaID = "s",
                     std::string metaVersion = "1.0.0", std::string actionID = "env.probe",
                     std::string actionVersion = "v1", std::string inputs = "{}") {
  return R"({"apiVersion":")" + apiVersion + R"(","kind":"ActionSpec","metadata":{"id":")" + metaID +
         R"(","version":")" + metaVersion + R"("},"action":{"id":")" + actionID + R"(","version":")" +
         actionVersion + R"("},"inputs":)" + inputs + "}";
}

TEST(DecodeSpec, Rules) {
  struct Case {
    std::string name;
    std::string in;
    std::string err;  // empty: accepted
  };
  const std::string ok = SpecJSON();
  // Member names match regardless of case, but apiVersion, kind and the action version are
  // compared exactly. A trailing non-empty object is reported by its unknown member, while an
  // empty one is reported as a trailing value. Ids of 128 characters pass and 129 fail. Input
  // errors carry no "invalid spec JSON" prefix.
  const std::vector<Case> cases = {
      {"valid", ok, ""},
      {"white space after", ok + " \n", ""},
      {"capitalised member names", R"({"APIVERSION":"tarvinex.localaction/v1","Kind":"ActionSpec","METADATA":{"ID":"s","Version":"1.0.0"},"action":{"id":"env.probe","version":"v1"}})", ""},
      {"not JSON", "hello", "invalid spec JSON: invalid character 'h' looking for beginning of value"},
      {"empty", "", "invalid spec JSON: unexpected end of JSON input"},
      {"trailing empty object", ok + "{}", "invalid spec JSON: trailing JSON value"},
      {"trailing object", ok + R"({"a":1})", "invalid spec JSON: json: unknown field \"a\""},
      {"trailing stray", ok + "]", "invalid spec JSON: invalid character ']' looking for beginning of value"},
      {"unknown member", R"({"apiVersion":"tarvinex.localaction/v1","extra":true})", "invalid spec JSON: json: unknown field \"extra\""},
      {"api version case", SpecJSON("tarvinex.localaction/V1"), "unsupported apiVersion \"tarvinex.localaction/V1\""},
      {"kind", R"({"apiVersion":"tarvinex.localaction/v1","kind":"actionspec"})", "unsupported kind \"actionspec\""},
      {"version two numbers", SpecJSON("tarvinex.localaction/v1", "s", "1.0"), "metadata id or version is invalid"},
      {"version build metadata", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0+b1"), "metadata id or version is invalid"},
      {"version leading zeros", SpecJSON("tarvinex.localaction/v1", "s", "01.002.0003"), ""},
      {"version pre-release", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0-rc.1-x"), ""},
      {"id 128", SpecJSON("tarvinex.localaction/v1", std::string(128, 'a')), ""},
      {"id 129", SpecJSON("tarvinex.localaction/v1", std::string(129, 'a')), "metadata id or version is invalid"},
      {"id leading dot", SpecJSON("tarvinex.localaction/v1", ".a"), "metadata id or version is invalid"},
      {"id leading hyphen", SpecJSON("tarvinex.localaction/v1", "-a"), "metadata id or version is invalid"},
      {"action version case", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0", "env.probe", "V1"), "action id or version is invalid"},
      {"action version v2", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0", "env.probe", "v2"), "action id or version is invalid"},
      {"capability row is no action", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0", "artifacts.upload"), "unregistered action \"artifacts.upload\""},
      {"unknown input member", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0", "files.manifest", "v1", R"({"files":[],"x":1})"), "json: unknown field \"x\""},
      {"input wrong type", SpecJSON("tarvinex.localaction/v1", "s", "1.0.0", "env.probe", "v1", R"({"tools":"git"})"),
       "json: cannot unmarshal string into field EnvProbeInputs.tools of type array"},
      {"nul inside a string", SpecJSON("tarvinex.localaction/v1", "a\\u0000b"), "metadata id or version is invalid"},
  };
  for (const auto& c : cases) {
    auto s = DecodeSpec(c.in);
    if (c.err.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is read only on
      // a failed decode.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
    } else {
      // ASSERT stops the whole test at the first wrongly accepted case, so the message comparison
      // never touches a value.
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Message(), c.err) << c.name;
    }
  }
}

TEST(DecodeSpec, AbsentInputsBecomeEmptyObjectAndEncodeRoundTrips) {
  // The target URL holds '<' and '>' to show how EncodeSpec escapes them.
  auto s = DecodeSpec(R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"target":{"url":"https://e.test/<x>"}})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->inputs.bytes, "{}");
  auto enc = EncodeSpec(*s);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"target":{"url":"https://e.test/\u003cx\u003e"},"inputs":{}})");
  Spec bad = *s;
  bad.kind = "Other";
  // EncodeSpec re-decodes its output, so a bad kind fails with the decoder's message.
  auto e = EncodeSpec(bad);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "unsupported kind \"Other\"");
}

TEST(ValidRelativePath, Table) {
  // "a\0b" is built with length 3 so the NUL survives into the string_view.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a/b", true},   {"a", true},     {"a//b", false}, {"a/", false},  {"/a", false},
      {"./a", false},  {"a/./b", false}, {"a/..", false}, {"..", false},  {".", false},
      {"../a", false}, {"a\\b", false},  {"", false},     {std::string("a\0b", 3), false}, {"..a/b.", true},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ValidRelativePath(p), want) << p;
}

}  // namespace
}  // namespace tarvinex::localaction
