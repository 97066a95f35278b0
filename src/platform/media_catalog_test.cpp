// The catalog decoder, the input schema and the argument checks, with the service's varied
// spellings and the exact messages people read.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/process.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/error.h"
#include "platform/media_catalog.h"
#include "platform/media_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::platform {
namespace {

// Parses JSON text for a test. A parse failure is recorded as a non-fatal failure that names the
// text, and the case then goes on with a default-constructed value, so the later expectations
// report their own mismatch instead of dereferencing an error.
json::Value parse(const std::string& s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value{};
}

// Serialises with json::Compact, with its second argument false. Every expected string below is
// written in this compact form and compared byte for byte.
std::string compact(const json::Value& v) { return json::Compact(v, false); }

// Decodes a catalog that the test expects to be valid. On failure it records the input and the
// error message, then returns an empty Catalog, so the caller's size assertion fails cleanly.
Catalog decode(const std::string& s) {
  auto c = DecodeCatalog(s);
  EXPECT_TRUE(c) << s << ": " << (c ? "" : c.error().Message());
  return c ? *c : Catalog{};
}

// Marshals a whole tier with HTML escaping off, so one string comparison covers every field. The
// dereference assumes marshalling succeeds. raw is not among the JsonFields, so it never appears
// in this text.
std::string tierJSON(const Tier& t) { return *json::Marshal(t, {.escapeHTML = false}); }

// Table-driven. A case with a wantCode must fail with kind blocked and exactly that code and
// message. Any other case must decode, keep the input text in raw, and pass its optional check
// callback.
TEST(MediaCatalog, DecodesTheServicesSpellings) {
  struct Case {
    std::string name;
    std::string data;
    std::string wantCode;  // empty: decodes
    std::string wantMessage;
    std::function<void(const Catalog&)> check;
  };
  // Several cases pin precedence rules. An id key with a non-null value is taken even when it is
  // not a string, which leaves the tier nameless. A fundingModes value given as one string is
  // ignored, and the tier falls back to platform_points. A string enabled counts as absent, so the
  // tier stays enabled.
  const std::vector<Case> cases = {
      {"items only, name as id", R"({"items":[{"name":"a"}]})", "", "",
       [](const Catalog& c) {
         ASSERT_EQ(c.tiers.size(), 1u);
         // A tier given only a name gets it as its id. It is enabled, has platform_points as its
         // single funding mode and has an empty option list. Empty optional fields are left out of
         // the marshalled text.
         EXPECT_EQ(tierJSON(c.tiers[0]), R"({"id":"a","enabled":true,"fundingModes":["platform_points"],"options":[]})");
       }},
      {"empty tiers fall back to items", R"({"tiers":[],"items":[{"id":"i"}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).id, "i"); }},
      {"tiers win over items", R"({"tiers":[{"id":"t"}],"items":[{"id":"i"}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.size(), 1u); EXPECT_EQ(c.tiers.at(0).id, "t"); }},
      {"id before tier", R"({"tiers":[{"id":"x","tier":"y"}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).id, "x"); }},
      {"null id gives way", R"({"tiers":[{"id":null,"tier":"y"}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).id, "y"); }},
      {"numeric id is taken and empty", R"({"tiers":[{"id":5,"tier":"y"}]})", "platform_capabilities_invalid",
       "有一档能力没有名称", nullptr},
      {"enabled as a string counts as absent", R"({"tiers":[{"id":"a","enabled":"false"}]})", "", "",
       [](const Catalog& c) { EXPECT_TRUE(c.tiers.at(0).enabled); }},
      {"enabled false before available true", R"({"tiers":[{"id":"a","enabled":false,"available":true}]})", "", "",
       [](const Catalog& c) { EXPECT_FALSE(c.tiers.at(0).enabled); }},
      {"funding modes as one string", R"({"tiers":[{"id":"a","fundingModes":"user_connection"}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).fundingModes, std::vector<std::string>{"platform_points"}); }},
      {"funding modes trimmed, blanks dropped", R"({"tiers":[{"id":"a","fundingModes":[""," user_connection "]}]})",
       "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).fundingModes, std::vector<std::string>{"user_connection"}); }},
      {"option object keyed by name", R"({"tiers":[{"id":"a","options":{"speed":{"type":"float"}}}]})", "", "",
       [](const Catalog& c) {
         // The map key becomes the option's name and the type float becomes number. Only a
         // substring is checked, because the rest of the tier is not under test here.
         EXPECT_EQ(tierJSON(c.tiers.at(0)).find(R"("options":[{"name":"speed","type":"number"}])") != std::string::npos,
                   true)
             << tierJSON(c.tiers.at(0));
       }},
      {"a name inside the option wins over its key",
       R"({"tiers":[{"id":"a","options":{"speed":{"type":"float","name":"rate"}}}]})", "", "",
       [](const Catalog& c) { EXPECT_EQ(c.tiers.at(0).options.at(0).name, "rate"); }},
      {"types inferred from the enumeration",
       R"({"tiers":[{"id":"a","options":[{"name":"s","enum":["x","y"]},{"name":"m","enum":[1,"x"]},{"name":"b","type":"file","enum":[true]}]}]})",
       "", "",
       [](const Catalog& c) {
         const Tier& t = c.tiers.at(0);
         // A string-only enumeration yields string. The mixed [1,"x"] leaves the type empty. An
         // all-boolean enumeration replaces even the declared type file with boolean.
         EXPECT_EQ(t.Option("s")->type, "string");
         EXPECT_EQ(t.Option("m")->type, "");
         EXPECT_EQ(t.Option("b")->type, "boolean");
       }},
      {"common options merged before the tier's own",
       R"({"common":{"options":[{"name":"format"},{"name":"seed","description":"common"}]},"tiers":[{"id":"a","options":[{"name":"seed"},{"name":"prompt"}]}]})",
       "", "",
       [](const Catalog& c) {
         // The common options come first in the input, but the result is in name order. The tier's
         // own seed replaces the common one whole, so the common description does not survive.
         const auto& o = c.tiers.at(0).options;
         ASSERT_EQ(o.size(), 3u);
         EXPECT_EQ(o[0].name, "format");
         EXPECT_EQ(o[1].name, "prompt");
         EXPECT_EQ(o[2].name, "seed");
         EXPECT_EQ(o[2].description, "");
       }},
      {"catalog numbers are 64-bit floats",
       R"({"tiers":[{"id":"a","options":[{"name":"n","enum":[1.50,2e0],"default":1.0,"min":0.50,"maxLength":1e300,"minLength":-2.7}]}]})",
       "", "",
       [](const Catalog& c) {
         // 1.50 and 2e0 print as 1.5 and 2, the key min lands in minimum, and minLength -2.7
         // becomes -2 (toward zero, not down to -3). maxLength 1e300 is clamped to the largest
         // int64, 9223372036854775807.
         EXPECT_EQ(*json::Marshal(c.tiers.at(0).options.at(0)),
                   R"({"name":"n","type":"number","enum":[1.5,2],"default":1,"minimum":0.5,"minLength":-2,"maxLength":9223372036854775807})");
       }},
      {"tiers sorted by id, version from catalogVersion",
       R"({"CatalogVersion":"v9","TIERS":[{"id":"b"},{"id":"a"}]})", "", "",
       [](const Catalog& c) {
         // The keys spelled CatalogVersion and TIERS are both accepted, and the input order b, a
         // comes out sorted as a, b.
         EXPECT_EQ(c.version, "v9");
         EXPECT_EQ(c.tiers.at(0).id, "a");
         EXPECT_EQ(c.tiers.at(1).id, "b");
       }},
      {"enrollment kept as given, null included", R"({"tiers":[{"id":"a","enrollment":null},{"id":"b","enrollment":{"x" : 1}}]})",
       "", "",
       [](const Catalog& c) {
         // enrollment keeps the exact bytes received, spaces around the colon included, and an
         // explicit null is kept as the text null rather than dropped.
         EXPECT_EQ(c.tiers.at(0).enrollment->bytes, "null");
         EXPECT_EQ(c.tiers.at(1).enrollment->bytes, R"({"x" : 1})");
       }},
      {"not an object", "[1]", "platform_capabilities_invalid", "读不出当前可用的能力清单", nullptr},
      {"version not a string", R"({"version":1,"tiers":[{"id":"a"}]})", "platform_capabilities_invalid",
       "读不出当前可用的能力清单", nullptr},
      {"common not an object", R"({"common":[1],"tiers":[{"id":"a"}]})", "platform_capabilities_invalid",
       "读不出当前可用的能力清单", nullptr},
      {"no tiers", R"({"tiers":[],"items":null})", "platform_capabilities_empty", "当前没有可用的能力档位", nullptr},
      {"tier not an object", R"({"tiers":["a"]})", "platform_capabilities_invalid", "有一档能力信息读不出来", nullptr},
      {"options neither list nor object", R"({"tiers":[{"id":"a","options":"x"}]})", "platform_capabilities_invalid",
       "这一档的参数信息读不出来", nullptr},
      {"option not an object", R"({"tiers":[{"id":"a","options":[1]}]})", "platform_capabilities_invalid",
       "这一档有一个参数读不出来", nullptr},
      {"option without a name", R"({"tiers":[{"id":"a","options":[{"name":"  "}]}]})", "platform_capabilities_invalid",
       "这一档有一个参数没有名称", nullptr},
      {"enumeration not a list", R"({"tiers":[{"id":"a","options":[{"name":"x","enum":"a"}]}]})",
       "platform_capabilities_invalid", "这一档有一个参数的可选值读不出来", nullptr},
      {"enumeration value past a double", R"({"tiers":[{"id":"a","options":[{"name":"x","enum":[1e400]}]}]})",
       "platform_capabilities_invalid", "这一档有一个参数的可选值读不出来", nullptr},
  };
  // Each case runs under its own trace name, so a failure inside the shared loop shows which table
  // entry produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeCatalog(c.data);
    if (!c.wantCode.empty()) {
      ASSERT_FALSE(got);
      const Error e = Classify(got.error());
      EXPECT_EQ(e.kind, "blocked");
      EXPECT_EQ(e.code, c.wantCode);
      EXPECT_EQ(e.message, c.wantMessage);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // raw must equal the case data unchanged, not a re-serialised form of it.
    EXPECT_EQ(got->raw, c.data);
    if (c.check) c.check(*got);
  }
}

// Each tier is placed alone in a catalog and its schema is compared as compact text. Unless the
// tier declares them itself, fundingMode and idempotencyKey are added. The required list then
// holds fundingMode first, the tier's required top-level names in byte order, and idempotencyKey
// last.
TEST(MediaCatalog, InputSchemas) {
  struct Case {
    std::string name;
    std::string tier;
    std::string want;
  };
  // The added fundingMode property; its enum here holds platform_points, the default funding mode
  // every tier in these cases gets.
  const std::string fm =
      R"("fundingMode":{"description":"必填。选择这次调用由谁付费；不提供时不会替你选。","enum":["platform_points"],"type":"string"})";
  // The added idempotencyKey property, a string of 8 to 128 characters.
  const std::string ik =
      R"("idempotencyKey":{"description":"同一业务键重复提交返回同一个任务，不会重复计费。换计费来源会被拒绝。","maxLength":128,"minLength":8,"type":"string"})";
  // Every schema opens this way. Because members are in byte order, description, properties,
  // required, title and type follow in that order.
  const std::string head = R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)";
  // voice.speed marked required makes voice required at the top and speed required inside voice,
  // while untyped voice.id gets the empty schema {}. An option that has dotted children becomes an
  // object and loses its declared string type. When a tier declares fundingMode and idempotencyKey
  // itself, only its own required flags count.
  const std::vector<Case> cases = {
      {"no options", R"({"id":"t"})",
       head + R"("properties":{)" + fm + "," + ik + R"(},"required":["fundingMode","idempotencyKey"],"title":"t","type":"object"})"},
      {"nested required member",
       R"({"id":"t","description":"d","options":[{"name":"voice.speed","type":"number","required":true},{"name":"voice.id"}]})",
       head + R"("description":"d","properties":{)" + fm + "," + ik +
           R"(,"voice":{"additionalProperties":false,"properties":{"id":{},"speed":{"type":"number"}},"required":["speed"],"type":"object"}},"required":["fundingMode","voice","idempotencyKey"],"title":"t","type":"object"})"},
      {"required order", R"({"id":"t","options":[{"name":"size","required":true},{"name":"prompt","required":true}]})",
       head + R"("properties":{)" + fm + "," + ik +
           R"(,"prompt":{},"size":{}},"required":["fundingMode","prompt","size","idempotencyKey"],"title":"t","type":"object"})"},
      {"a leaf with children is an object", R"({"id":"t","options":[{"name":"a","type":"string"},{"name":"a.b"}]})",
       head + R"("properties":{"a":{"additionalProperties":false,"properties":{"b":{}},"required":[],"type":"object"},)" +
           fm + "," + ik + R"(},"required":["fundingMode","idempotencyKey"],"title":"t","type":"object"})"},
      {"two dots name an empty member", R"({"id":"t","options":[{"name":"a..b"}]})",
       head +
           R"("properties":{"a":{"additionalProperties":false,"properties":{"":{"additionalProperties":false,"properties":{"b":{}},"required":[],"type":"object"}},"required":[],"type":"object"},)" +
           fm + "," + ik + R"(},"required":["fundingMode","idempotencyKey"],"title":"t","type":"object"})"},
      {"a tier's own protocol options", R"({"id":"t","options":[{"name":"fundingMode","type":"string"},{"name":"idempotencyKey","required":true}]})",
       head + R"("properties":{"fundingMode":{"type":"string"},"idempotencyKey":{}},"required":["idempotencyKey"],"title":"t","type":"object"})"},
      {"leaf members in byte order",
       R"({"id":"t","options":[{"name":"l","type":"list","itemType":"float","enum":[[{"z":1,"a":2}]],"default":{"y":1,"b":true},"pattern":"^x$","minLength":1,"maxLength":2,"min":0,"max":1e21}]})",
       head +
           R"("properties":{)" + fm + "," + ik +
           R"(,"l":{"default":{"b":true,"y":1},"enum":[[{"a":2,"z":1}]],"items":{"type":"number"},"maxLength":2,"maximum":1e+21,"minLength":1,"minimum":0,"pattern":"^x$","type":"array"}},"required":["fundingMode","idempotencyKey"],"title":"t","type":"object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's tier is wrapped as the only member of tiers; decode fails the test on any decode
    // error.
    Catalog cat = decode(R"({"tiers":[)" + c.tier + "]}");
    ASSERT_EQ(cat.tiers.size(), 1u);
    EXPECT_EQ(compact(cat.tiers[0].InputSchema()), c.want);
  }
}

// Every schema of the fixture catalog is a valid draft 2020-12 schema for Debian's jsonschema.
TEST(MediaCatalog, FixtureSchemasPassCheckSchema) {
  // The fixture is expected to hold exactly three tiers.
  Catalog cat = decode(testing::kFixtureCatalog);
  ASSERT_EQ(cat.tiers.size(), 3u);
  std::string all = "[";
  // Builds one JSON array of all schemas; a comma is added only once the string holds more than
  // the opening bracket.
  for (const auto& t : cat.tiers) all += (all.size() > 1 ? "," : "") + compact(t.InputSchema());
  all += "]";
  testsupport::TempDir tmp;
  const std::string file = (tmp.Path() / "schemas.json").string();
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // python reads the file.
  std::ofstream(file) << all;
  // check_schema raises on an invalid schema, which makes python exit non-zero. ok is printed only
  // after every schema passes, and the run is bounded at 60 seconds.
  auto r = base::RunProcess(
      base::Context::Background(),
      {.path = "/usr/bin/python3",
       .argv = {"python3", "-c",
                "import json,sys\nfrom jsonschema import Draft202012Validator as V\n"
                "for s in json.load(open(sys.argv[1])): V.check_schema(s)\nprint('ok', end='')",
                file},
       .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().Message();
  // An absent exit code counts as -1, so it fails like a non-zero exit, and stderr is shown.
  EXPECT_EQ(r->exitCode.value_or(-1), 0) << r->stderrData;
  EXPECT_EQ(r->stdoutData, "ok");
}

// The flat arguments are a std::map, so keys reach ExpandArguments in byte order: voice comes
// before voice.speed. Reaching through a scalar and setting a member twice are separate conflicts
// with separate messages. An empty or blank piece rejects the name, while spaces around a
// non-blank piece are kept.
TEST(MediaArguments, Expand) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> flat;  // values as JSON
    std::string want;                          // the object, or "code: message"
  };
  const std::vector<Case> cases = {
      {"object first, dotted member added", {{"voice", R"({"id":"v"})"}, {"voice.speed", "1.5"}},
       R"({"voice":{"id":"v","speed":1.5}})"},
      {"through a scalar", {{"voice", "1"}, {"voice.speed", "2"}},
       "media_argument_conflict: 参数 voice.speed 与另一个同名参数冲突"},
      {"set twice", {{"voice", R"({"speed":1})"}, {"voice.speed", "2"}},
       "media_argument_conflict: 参数 voice.speed 给了不止一次"},
      {"empty inner piece", {{"a..b", "1"}}, "media_argument_name_invalid: 参数名 a..b 格式不对"},
      {"empty first piece", {{".a", "1"}}, "media_argument_name_invalid: 参数名 .a 格式不对"},
      {"blank piece", {{"a. ", "1"}}, "media_argument_name_invalid: 参数名 a.  格式不对"},
      {"empty name", {{"", "1"}}, "media_argument_name_invalid: 参数名  格式不对"},
      {"pieces kept as written", {{" a .b", "1"}}, R"({" a ":{"b":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, json::Value> flat;
    // Each value is JSON text parsed into a value before expansion.
    for (const auto& [k, v] : c.flat) flat[k] = parse(v);
    auto got = ExpandArguments(flat);
    if (got) {
      EXPECT_EQ(compact(*got), c.want);
    } else {
      // Expansion errors must classify with kind invalid; the code and message are compared as one
      // string.
      const Error e = Classify(got.error());
      EXPECT_EQ(e.kind, "invalid");
      EXPECT_EQ(e.code + ": " + e.message, c.want);
    }
  }
}

// Wraps leaf in levels objects under the key o: nested(2, "1") gives {"o":{"o":1}}.
std::string nested(int levels, const std::string& leaf) {
  std::string s = leaf;
  for (int i = 0; i < levels; ++i) s = R"({"o":)" + s + "}";
  return s;
}

// Tier t covers each option type, and it declares dup twice with different types. Tier empty has
// no options. Tier deep has one option whose name runs 33 levels down.
TEST(MediaArguments, Validate) {
  const std::string tiers = R"({"tiers":[
    {"id":"t","options":[
      {"name":"n","type":"integer","min":1},{"name":"m","type":"integer","min":1,"max":1000000},
      {"name":"s","type":"string","maxLength":4,"minLength":2},{"name":"e","enum":["a"]},
      {"name":"mixed","type":"string","enum":["1","2",1]},{"name":"b","type":"boolean"},
      {"name":"voice.speed","type":"number","required":true},{"name":"meta","type":"object"},
      {"name":"l","type":"array"},{"name":"x","type":"number","max":0.0001},{"name":"two","enum":["a","b"]},
      {"name":"dup","type":"string"},{"name":"dup","type":"integer"}]},
    {"id":"empty"},
    {"id":"deep","options":[{"name":")" + [] {
    // Builds the dotted name: "o" followed by 32 more ".o", giving 33 pieces.
    std::string n = "o";
    for (int i = 1; i < 33; ++i) n += ".o";
    return n;
  }() + R"("}]}]})";
  Catalog cat = decode(tiers);
  const Tier t = *cat.Tier("t");
  const std::string ok = "";
  struct Case {
    std::string name;
    std::string tier;
    std::string args;
    std::string want;  // "" passes, else "code: message"
  };
  // The list a not-offered message shows: every option name in byte order, with dup repeated,
  // joined by the ideographic comma.
  const std::string offered = "b、dup、dup、e、l、m、meta、mixed、n、s、two、voice.speed、x";
  // Messages print numbers through NumberText: the maximum 1000000 shows as 1e+06 and 3000000 as
  // 3e+06, while 0.0001 and 0.001 stay plain. A fraction and 1e19, past int64, both fail as
  // non-integers. Lengths count characters, not bytes, so four three-byte characters pass
  // maxLength 4. A one-value enumeration has its own message.
  const std::vector<Case> cases = {
      {"required by a nested member", "t", R"({"voice":{"speed":1}})", ok},
      {"required by a dotted key", "t", R"({"voice.speed":1})", ok},
      {"required missing", "t", R"({"n":2})", "media_argument_required_missing: t 这一档还需要：voice.speed"},
      {"below minimum", "t", R"({"voice.speed":1,"n":0})", "media_argument_below_minimum: n 不能小于 1，这次给的是 0"},
      {"fraction for an integer", "t", R"({"voice.speed":1,"n":2.5})", "media_argument_type_invalid: n 需要一个整数"},
      {"integer past int64", "t", R"({"voice.speed":1,"n":1e19})", "media_argument_type_invalid: n 需要一个整数"},
      {"large without a maximum", "t", R"({"voice.speed":1,"n":3000000})", ok},
      {"above maximum", "t", R"({"voice.speed":1,"m":3000000})",
       "media_argument_above_maximum: m 不能大于 1e+06，这次给的是 3e+06"},
      {"small numbers as plain text", "t", R"({"voice.speed":1,"x":0.001})",
       "media_argument_above_maximum: x 不能大于 0.0001，这次给的是 0.001"},
      {"five characters", "t", R"({"voice.speed":1,"s":"你好你好你"})", "media_argument_too_long: s 最多 4 个字"},
      {"four characters, twelve bytes", "t", R"({"voice.speed":1,"s":"你好你好"})", ok},
      {"too short", "t", R"({"voice.speed":1,"s":"你"})", "media_argument_too_short: s 至少需要 2 个字"},
      {"single enumeration value", "t", R"({"voice.speed":1,"e":"b"})",
       "media_argument_not_in_enum: t 这一档的 e 只接受：a（这一档没有其它选择）"},
      {"several enumeration values", "t", R"({"voice.speed":1,"two":"c"})",
       "media_argument_not_in_enum: t 这一档的 two 接受以下之一：a、b"},
      {"number 1 in an enumeration holding it", "t", R"({"voice.speed":1,"mixed":1})",
       "media_argument_type_invalid: mixed 需要一段文字"},
      {"number 2 equals a string in plain text", "t", R"({"voice.speed":1,"mixed":2})",
       "media_catalog_enum_type_mismatch: t 这一档的 mixed 声明成 string，可选值却是另一种类型，暂时无法校验；这是能力目录本身的问题，不是你填错了"},
      {"number 3", "t", R"({"voice.speed":1,"mixed":3})", "media_argument_not_in_enum: t 这一档的 mixed 接受以下之一：1、2、1"},
      {"boolean as a string", "t", R"({"voice.speed":1,"b":"true"})", "media_argument_type_invalid: b 需要true 或 false"},
      {"null", "t", R"({"voice.speed":null})", "media_argument_null: voice.speed 不能为空"},
      {"number past a double", "t", R"({"voice.speed":1e400})", "media_argument_type_invalid: voice.speed 需要一个数字"},
      {"list", "t", R"({"voice.speed":1,"l":{}})", "media_argument_type_invalid: l 需要一个列表"},
      {"empty object for an object option", "t", R"({"voice.speed":1,"meta":{}})", ok},
      {"members of an object option", "t", R"({"voice.speed":1,"meta":{"a":1}})",
       "media_argument_not_offered: t 这一档没有 \"meta.a\" 这个参数；它接受的是：" + offered},
      {"the later of two options decides", "t", R"({"voice.speed":1,"dup":"x"})",
       "media_argument_type_invalid: dup 需要一个数字"},
      {"no options, no arguments", "empty", "{}", ok},
      {"no options, one argument", "empty", R"({"a":1})", "media_argument_not_offered: empty 这一档没有 \"a\" 这个参数；它接受的是："},
      // The top object is level 0: 33 objects put the innermost at level 32.
      {"a value 32 levels below the top", "deep", nested(33, "1"), ok},
      {"a value 33 levels below the top", "deep", nested(34, "1"), "media_argument_nesting_exceeded: 参数嵌套层数过多"},
      {"an empty object 33 levels below is a leaf", "deep", nested(33, "{}"), ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tier is dereferenced without a check; every case names a tier the catalog defines.
    auto s = cat.Tier(c.tier)->ValidateArguments(parse(c.args));
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    const Error e = Classify(s.error());
    EXPECT_EQ(e.kind, "invalid");
    EXPECT_EQ(e.code + ": " + e.message, c.want);
  }
}

// Traces the header's rule. 123456 stays plain while 1234567 switches to 1.234567e+06. 0.0001 is
// plain while 0.00001 becomes 1e-05. Exponents are padded to two digits, as in 1.5e-07.
TEST(MediaArguments, NumberText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1e6, "1e+06"},   {3e6, "3e+06"}, {123456, "123456"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {2.5, "2.5"},     {1.5e-7, "1.5e-07"}, {-0.5, "-0.5"}, {1e21, "1e+21"},    {1234567, "1.234567e+06"}};
  for (const auto& [d, want] : cases) EXPECT_EQ(NumberText(d), want) << d;
}

}  // namespace
}  // namespace tarvinex::platform
