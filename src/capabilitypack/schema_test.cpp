/*
 * Table-driven tests for schema validation, value validation, schema digests and canonical JSON.
 * Each case pins the exact fault text, including the prefixes added at each nested level and the
 * strict reader's own messages. Nesting tests build schemas exactly at and one past the level
 * limit. Digest tests check that differently spelled inputs with the same canonical text give one
 * fixed digest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capabilitypack/canonical.h"
#include "capabilitypack/schema.h"

namespace tarvinex::capabilitypack {
namespace {

struct SchemaCase {
  std::string schema;
  std::string err;  // empty: accepted
};

// Because ASSERT_FALSE is used inside a void helper, a failure returns only from this call; the
// loop goes on to the remaining cases.
void expectSchema(const SchemaCase& c) {
  auto s = ValidateSchema(c.schema);
  if (c.err.empty()) {
    EXPECT_TRUE(s) << c.schema << ": " << s.error().Message();
  } else {
    ASSERT_FALSE(s) << c.schema;
    EXPECT_EQ(s.error().Message(), c.err) << c.schema;
  }
}

TEST(ValidateSchema, Rules) {
  // The minimal accepted object keywords. They are spliced into cases so that each object case
  // passes the additionalProperties rule and fails only where the case intends.
  const std::string obj = R"("type":"object","additionalProperties":false)";
  // Cases are ordered by the check that fires: type word, keyword names and nulls, per-type
  // requirements, property names and required lists, enum rules, then strict-decode faults.
  // "minLength":-0 passes because the reader turns it into the integer zero.
  const std::vector<SchemaCase> cases = {
      {R"({"type":"string"})", ""},
      {"{" + obj + "}", ""},
      {R"({"type":"string","minLength":0})", ""},
      {R"({"type":"string","minLength":-0})", ""},
      {R"({"type":"array","items":{"type":"integer"}})", ""},
      {"{" + obj + R"(,"properties":{"a":{"type":"string"},"b.c_d-e":{"type":"boolean"}},"required":["a"]})", ""},
      {"{" + obj + R"(,"properties":{"a":{"type":"integer"}},"enum":[{"a":1},{"a":2}]})", ""},
      // Type words are exact; a missing or null type reads as the empty word.
      {R"({"type":"strings"})", R"(unsupported schema type "strings")"},
      {R"({"type":"String"})", R"(unsupported schema type "String")"},
      {R"({})", R"(unsupported schema type "")"},
      {R"({"type":null})", R"(unsupported schema type "")"},
      {"null", R"(unsupported schema type "")"},
      // The strict reading matches keywords in any case; the keyword check does not.
      {R"({"Type":"string"})", R"(schema keyword "Type" is not valid for type "string")"},
      {R"({"type":"string","MinLength":1})", R"(schema keyword "MinLength" is not valid for type "string")"},
      {R"({"type":"string","items":{"type":"string"}})", R"(schema keyword "items" is not valid for type "string")"},
      {R"({"type":"integer","minLength":1})", R"(schema keyword "minLength" is not valid for type "integer")"},
      {R"({"type":"boolean","additionalProperties":false})",
       R"(schema keyword "additionalProperties" is not valid for type "boolean")"},
      {R"({"type":"string","minLength":null})", R"(schema keyword "minLength" cannot be null)"},
      {R"({"type":"string","enum":null})", R"(schema keyword "enum" cannot be null)"},
      {"{" + obj + R"(,"properties": null })", R"(schema keyword "properties" cannot be null)"},
      {R"({"type":"string","enum":[]})", "enum must contain at least one value"},
      {R"({"type":"array"})", "array schema requires items"},
      {R"({"type":"array","items":{"type":"text"}})", R"(items: unsupported schema type "text")"},
      {R"({"type":"object"})", "object schema must set additionalProperties=false"},
      {R"({"type":"object","additionalProperties":true})", "object schema must set additionalProperties=false"},
      {"{" + obj + R"(,"properties":{"-a":{"type":"string"}}})", R"(invalid schema property "-a")"},
      {"{" + obj + R"(,"properties":{"a b":{"type":"string"}}})", R"(invalid schema property "a b")"},
      {"{" + obj +
           R"(,"properties":{"voice_setting":{"type":"object","additionalProperties":false,"properties":{"speed":{"type":"float"}}}}})",
       R"(property voice_setting: property speed: unsupported schema type "float")"},
      {"{" + obj + R"(,"properties":{"a":{"type":"string"}},"required":["a","b"]})",
       R"(required property "b" is not declared)"},
      {"{" + obj + R"(,"required":["a"]})", R"(required property "a" is not declared)"},
      {"{" + obj + R"(,"properties":{"a":{"type":"string"}},"required":["a","a"]})",
       R"(required property "a" is duplicated)"},
      {R"({"type":"string","minLength":-1})", "minLength must be non-negative"},
      // Enum entries compare in canonical form: literals as written, members in any order.
      {R"({"type":"number","enum":[1,1.0]})", ""},
      {R"({"type":"number","enum":[1E+3,1e+3,1000]})", ""},
      {R"({"type":"string","enum":["a","\u0061"]})", "enum contains a duplicate value"},
      {R"({"type":"number","enum":[1.50, 1.50]})", "enum contains a duplicate value"},
      {"{" + obj + R"(,"properties":{"a":{"type":"integer"},"b":{"type":"integer"}},"enum":[{"a":1,"b":2},{"b":2,"a":1}]})",
       "enum contains a duplicate value"},
      {R"({"type":"integer","enum":[1,1.0]})", "enum value does not match schema: $enum must be an integer"},
      {R"({"type":"string","enum":[null]})", "enum value does not match schema: $enum must be a string"},
      {R"({"type":"string","minLength":2,"enum":["ab","a"]})",
       "enum value does not match schema: $enum is shorter than minLength"},
      {"{" + obj + R"(,"enum":[{"a":1}]})", "enum value does not match schema: $enum.a is not registered"},
      // The strict reading's own messages.
      {R"({"type":"string","description":"x"})", R"(json: unknown field "description")"},
      {R"({"type":"string","minLength":1.5})", "json: cannot unmarshal number 1.5 into field schema.minLength of type int64"},
      {R"({"type":"string","minLength":1.0})", "json: cannot unmarshal number 1.0 into field schema.minLength of type int64"},
      {R"({"type":"string","minLength":1e2})", "json: cannot unmarshal number 1e2 into field schema.minLength of type int64"},
      {"{" + obj + R"(,"required":"a"})", "json: cannot unmarshal string into field schema.required of type array"},
      {R"({"type":"object","additionalProperties":"false"})",
       "json: cannot unmarshal string into field schema.additionalProperties of type bool"},
      {R"("string")", "json: cannot unmarshal string into field schema of type schema"},
      {R"({"type":"string"} {})", "trailing JSON value"},
      {R"({"type":"string"} null)", "trailing JSON value"},
      {R"({"type":"string"} {"x":1})", R"(json: unknown field "x")"},
      {"", "unexpected end of JSON input"},
  };
  // Every case runs even after an earlier one fails, so one run reports every mismatched message.
  for (const auto& c : cases) expectSchema(c);
}

// A schema `levels` levels deep, each level an object property "p" or an array's items.
std::string nested(int levels, bool viaItems) {
  std::string s = R"({"type":"string"})";
  for (int i = 0; i < levels; ++i) {
    s = viaItems ? R"({"type":"array","items":)" + s + "}"
                 : R"({"type":"object","additionalProperties":false,"properties":{"p":)" + s + "}}";
  }
  return s;
}

TEST(ValidateSchema, NestingLimit) {
  for (bool viaItems : {false, true}) {
    // With 32 wrappers the innermost schema sits at level 32 and passes; with 33 it sits at level
    // 33 and exceeds the limit.
    EXPECT_TRUE(ValidateSchema(nested(32, viaItems)));
    auto s = ValidateSchema(nested(33, viaItems));
    ASSERT_FALSE(s);
    std::string want;
    // Each of the 33 wrappers adds its prefix as the fault propagates outward, so the message
    // begins with 33 copies of the same prefix.
    for (int i = 0; i < 33; ++i) want += viaItems ? "items: " : "property p: ";
    EXPECT_EQ(s.error().Message(), want + "schema nesting exceeds 32");
  }
  // A 32-level schema checks values all the way down.
  auto wrap = [](std::string inner) {
    // Thirty-two brackets match the 32 array levels of nested(32, true), which puts the inner
    // literal exactly where the string schema applies.
    for (int i = 0; i < 32; ++i) inner = "[" + inner + "]";
    return inner;
  };
  EXPECT_TRUE(ValidateValue(nested(32, true), wrap(R"("x")")));
  auto s = ValidateValue(nested(32, true), wrap("1"));
  ASSERT_FALSE(s);
  std::string path = "$";
  // Each level adds "[0]", so the fault names the single element 32 levels down.
  for (int i = 0; i < 32; ++i) path += "[0]";
  EXPECT_EQ(s.error().Message(), path + " must be a string");
}

// Values as deep as the reader allows are compared and digested without exhausting the stack.
TEST(ValidateValue, DeepValues) {
  // The value is 9999 nested empty arrays.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  // Digesting must produce a result even at this depth.
  EXPECT_FALSE(SchemaDigest(deep).empty());
  // The enum check runs before the type rules: the canonical form of the deep value is not "[]",
  // so the value is refused at the root.
  auto s = ValidateValue(R"({"type":"array","items":{"type":"array","items":{"type":"string"}},"enum":[[]]})", deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "$ is not an allowed enum value");
  // Without an enum, only two array levels are walked: $[0] is an array, but $[0][0] is another
  // array where a string is required, so recursion stops there despite the value's depth.
  s = ValidateValue(R"({"type":"array","items":{"type":"array","items":{"type":"string"}}})", deep);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "$[0][0] must be a string");
}

// One value check against one schema; an empty err means the value is accepted.
struct ValueCase {
  std::string schema;
  std::string value;
  std::string err;
};

TEST(ValidateValue, Rules) {
  // A record schema covering every type, a required name with minLength 2, a string list and a
  // nested object, so that one schema yields faults at several paths.
  const std::string record =
      R"({"type":"object","additionalProperties":false,"required":["name"],"properties":{)"
      R"("name":{"type":"string","minLength":2},"count":{"type":"integer"},"ratio":{"type":"number"},)"
      R"("ok":{"type":"boolean"},"list":{"type":"array","items":{"type":"string"}},)"
      R"("voice_setting":{"type":"object","additionalProperties":false,"properties":{"speed":{"type":"number"}}}}})";
  const std::string empty = R"({"type":"object","additionalProperties":false})";
  // Both literals stay as distinct entries because canonical form keeps numbers as written.
  const std::string numbers = R"({"type":"number","enum":[1,1.0]})";
  // A single object entry, used to show that member order does not affect enum matching but number
  // spelling does.
  const std::string pair =
      R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"number"},"b":{"type":"number"}},"enum":[{"a":1,"b":2}]})";
  // Traces include {"name":1,"name":"ab"}, which passes because the later "ab" is what gets
  // checked, and {"name":"é"}, which fails because one code point is below minLength 2.
  const std::vector<ValueCase> cases = {
      {record, R"({"name":"ab","count":3,"ratio":1E+3,"ok":false,"list":["a"],"voice_setting":{"speed":1.50}})", ""},
      {record, R"({"name":"ab","count":-0})", ""},
      {record, R"( {"name":1,"name":"ab"} )", ""},
      // minLength counts code points, not bytes.
      {record, R"({"name":"é"})", "$.name is shorter than minLength"},
      {record, R"({"name":"éé"})", ""},
      {record, R"({})", "$.name is required"},
      {record, R"({"extra":1})", "$.name is required"},
      {record, R"({"name":"ab","extra":1})", "$.extra is not registered"},
      {record, R"({"name":"ab","count":1.0})", "$.count must be an integer"},
      {record, R"({"name":"ab","count":1e3})", "$.count must be an integer"},
      {record, R"({"name":"ab","count":1E2})", "$.count must be an integer"},
      {record, R"({"name":"ab","count":"3"})", "$.count must be an integer"},
      {record, R"({"name":"ab","ratio":"1"})", "$.ratio must be a number"},
      {record, R"({"name":"ab","ok":1})", "$.ok must be a boolean"},
      {record, R"({"name":"ab","list":["a","b",3]})", "$.list[2] must be a string"},
      {record, R"({"name":"ab","list":"a"})", "$.list must be an array"},
      {record, R"({"name":"ab","voice_setting":{"speed":"fast"}})", "$.voice_setting.speed must be a number"},
      {record, R"({"name":"ab","voice_setting":{"pitch":1}})", "$.voice_setting.pitch is not registered"},
      {record, "[]", "$ must be an object"},
      {empty, "{}", ""},
      {empty, R"({"a":1})", "$.a is not registered"},
      {R"({"type":"integer"})", "1.0", "$ must be an integer"},
      {R"({"type":"integer"})", "-0", ""},
      // null matches no type, and no enum entry.
      {empty, "null", "$ must be an object"},
      {R"({"type":"array","items":{"type":"string"}})", "null", "$ must be an array"},
      {R"({"type":"string"})", "null", "$ must be a string"},
      {R"({"type":"number"})", "null", "$ must be a number"},
      {R"({"type":"integer"})", "null", "$ must be an integer"},
      {R"({"type":"boolean"})", "null", "$ must be a boolean"},
      {R"({"type":"string","enum":["a"]})", "null", "$ is not an allowed enum value"},
      // Enum membership by canonical form.
      {numbers, "1", ""},
      {numbers, "1.0", ""},
      {numbers, "1.00", "$ is not an allowed enum value"},
      {numbers, "1e0", "$ is not an allowed enum value"},
      {R"({"type":"string","enum":["<a>"]})", R"("\u003ca\u003e")", ""},
      {pair, R"({"b":2,"a":1})", ""},
      {pair, R"({"b":2,"a":1.0})", "$ is not an allowed enum value"},
      // Reading the value.
      {record, R"({"name":"ab"} {})", "value has a trailing JSON value"},
      {record, R"({"name":"ab"} x)", "value has a trailing JSON value"},
      {record, "", "value is not JSON: unexpected end of JSON input"},
      {record, R"({"name":"ab",})", "value is not JSON: invalid character '}' looking for beginning of object key string"},
      // The schema is checked first and its fault returned as it is.
      {R"({"type":"object"})", "{}", "object schema must set additionalProperties=false"},
  };
  // A schema that fails validation returns its own fault here, so the last case expects the schema
  // message rather than a value message.
  for (const auto& c : cases) {
    auto s = ValidateValue(c.schema, c.value);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.value << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.value;
      EXPECT_EQ(s.error().Message(), c.err) << c.value;
    }
  }
}

// Expected digests were computed outside the program with
//   printf '%s' '<canonical text>' | sha256sum
TEST(SchemaDigest, GoldenCanonicalForm) {
  // printf '%s' '{"a":"\u003ctag\u003e \u0026 \u2028 Grüße 线","b":[1.50,-0,1E+3,true,null],"ctl":"\b\f\u0001","type":"object"}'
  const std::string golden = "sha256:63e83d116dd70aea4e1cf37667320bf9e51d3aabd78712281a1589602bb436f7";
  // All four spellings reduce to the same canonical text. In the last one the later "type"
  // replaces "array", and the trailing word is ignored, unlike DecodeJSONValue at the end of this
  // file.
  const std::vector<std::string> spellings = {
      R"({"a":"\u003ctag\u003e \u0026 \u2028 Grüße 线","b":[1.50,-0,1E+3,true,null],"ctl":"\b\f\u0001","type":"object"})",
      // Other member order, raw <, >, &, white space.
      " {\n \"type\" : \"object\" , \"ctl\" : \"\\b\\f\\u0001\" ,\t\"b\" : [ 1.50 , -0 , 1E+3 , true , null ] , "
      "\"a\" : \"<tag> & \\u2028 Grüße 线\" } ",
      // Escapes of plain characters, a raw U+2028, and the short escapes spelled long.
      "{\"\\u0061\":\"\\u003ctag\\u003e \\u0026 \xE2\x80\xA8 Gr\\u00fc\\u00dfe \\u7ebf\",\"b\":[1.50,-0,1E+3,true,null],"
      "\"ctl\":\"\\u0008\\u000C\\u0001\",\"type\":\"ob\\u006aect\"}",
      // A repeated member: the later one wins. What follows the first value is ignored.
      R"({"type":"array","a":"<tag> & \u2028 Grüße 线","b":[1.50,-0,1E+3,true,null],"ctl":"\b\f\u0001","type":"object"} trailing)",
  };
  for (const auto& s : spellings) EXPECT_EQ(SchemaDigest(s), golden) << s;

  // printf '%s' '{"enum":[1.50,1],"type":"number"}' | sha256sum
  EXPECT_EQ(SchemaDigest(R"({ "type": "number", "enum": [1.50, 1] })"),
            "sha256:dee491069034fdadb4145ad1b05bd8fb775d97fc629847a12e5686f32da7d4ca");
  // printf '%s' '{"minLength":2,"type":"string"}' | sha256sum
  EXPECT_EQ(SchemaDigest("{\"type\" : \"string\",\n  \"minLength\" : 2}"),
            "sha256:aa999729891d4951d794a216197fb90d548393f7cafb0276037469ff28ab62e5");

  // Numbers are digested as written, so equal values spelled differently give different digests.
  EXPECT_NE(SchemaDigest("1.0"), SchemaDigest("1"));
  EXPECT_NE(SchemaDigest("1.50"), SchemaDigest("1.5"));
  // Input that cannot be read gives an empty digest rather than a fault.
  EXPECT_EQ(SchemaDigest("not json"), "");
  EXPECT_EQ(SchemaDigest(""), "");
}

TEST(CanonicalJSON, Form) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"d":[],"c":"\u2029"}})", R"({"a":{"c":"\u2029","d":[]},"b":1})"},
      // Byte order of names: upper case before lower case before non-ASCII.
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"(["\"\\\/\b\f\n\r\t\u001f\u007f"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u001f\x7f\"]"},
      {R"([-0,1E+3,0.10,1e-7])", R"([-0,1E+3,0.10,1e-7])"},
      // Bad UTF-8 and lone surrogates read as U+FFFD and are written as that character.
      {"[\"a\xff\",\"\\ud800\"]", "[\"a\xEF\xBF\xBD\",\"\xEF\xBF\xBD\"]"},
      {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
  };
  for (const auto& c : cases) {
    auto v = DecodeJSONValue(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(CanonicalJSON(*v), c.want) << c.in;
  }
  // DecodeJSONValue refuses a second value, whereas SchemaDigest ignores anything after the first
  // value.
  auto trailing = DecodeJSONValue("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "trailing JSON value");
}

}  // namespace
}  // namespace tarvinex::capabilitypack
