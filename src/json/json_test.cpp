/*
 * Tests the reader, the writers and record binding through their public calls. Reader tests check
 * exact error messages, decoded string text, value spans into the input, nesting and the depth
 * limit. Writer tests check string escaping, number formatting, indented and canonical output.
 * Bind tests use the Inner, Outer, Declared and Derived records to check round trips, omission of
 * empty members, strict-mode errors with their dotted paths, trailing input, and records whose
 * tables come from TX_JSON_DECLARE and TX_JSON_DEFINE.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvinex::json {
namespace {

// count is an OptField, so a zero count is left out when written; id is always written.
struct Inner {
  std::string id;
  int64_t count = 0;
  static constexpr std::string_view kJsonName = "Inner";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Inner::id), OptField("count", &Inner::count));
  }
};

// Holds one member of each codec kind: string, bool, vector of records, string map, optional
// record, raw value, int32 and double; only name and items are written when empty.
struct Outer {
  std::string name;
  bool flag = false;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::optional<Inner> extra;
  Raw raw;
  int32_t small = 0;
  double ratio = 0;
  static constexpr std::string_view kJsonName = "Outer";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Outer::name), OptField("flag", &Outer::flag), Field("items", &Outer::items),
                           OptField("labels", &Outer::labels), OptField("extra", &Outer::extra),
                           OptField("raw", &Outer::raw), OptField("small", &Outer::small),
                           OptField("ratio", &Outer::ratio));
  }
};

// A record whose codec is compiled once (as a header and one .cpp would say it), and one derived
// from it with members of its own: each keeps its own table.
struct Declared {
  std::string id;
  std::vector<Outer> outers;
  static constexpr std::string_view kJsonName = "Declared";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Declared::id), OptField("outers", &Declared::outers));
  }
};
// Declares the lookup that makes Declared a DeclaredRecord, so its codec uses the tables returned
// by the definition below.
TX_JSON_DECLARE(Declared);

// Derived redeclares id and adds extra; its own JsonFields replaces the inherited list, so outers
// is not one of its JSON members.
struct Derived : Declared {
  bool extra = false;
  static constexpr std::string_view kJsonName = "Derived";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Derived::id), Field("extra", &Derived::extra));
  }
};

// Supplies the one table pair for Declared; its static_assert also checks that Declared has
// JsonFields().
TX_JSON_DEFINE(Declared);

TEST(Reader, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"[1]x", "invalid character 'x' after top-level value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  // Every case must fail, and the message must match character for character.
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Message(), c.err) << c.in;
  }
}

TEST(Reader, StringsNumbersAndSpans) {
  std::string in = R"( {"s":"a\u00e9\ud83d\ude00\u0000b","lone":"\ud800x","n":1.50,"big":1e400,"neg":-0,"arr":[true,null]} )";
  auto v = Parse(in);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Find("s")->text, std::string("a\xC3\xA9\xF0\x9F\x98\x80\0b", 9));
  // A high surrogate with no low surrogate after it decodes to the replacement character, and the
  // x after it is kept.
  EXPECT_EQ(v->Find("lone")->text, "\xEF\xBF\xBDx");
  // Number text is kept as written, with no normalising of 1.50, 1e400 or -0.
  EXPECT_EQ(v->Find("n")->text, "1.50");
  EXPECT_EQ(v->Find("big")->text, "1e400");
  EXPECT_EQ(v->Find("neg")->text, "-0");
  const Value* arr = v->Find("arr");
  EXPECT_EQ(in.substr(arr->begin, arr->end - arr->begin), "[true,null]");
  // The root's span leaves out the leading and trailing space: it starts at offset 1 and is two
  // bytes shorter than the input.
  EXPECT_EQ(in.substr(v->begin, v->end - v->begin), in.substr(1, in.size() - 2));

  // Invalid UTF-8 inside a string is accepted, and each bad byte becomes one replacement
  // character.
  auto bad = Parse("\"a\xff\xc3(b\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

// Each kind of byte that ends a run of plain text, at every place relative to the words the
// reader scans: before it, inside it and after it.
TEST(Reader, StringRunsEndAtEveryOffset) {
  struct Special {
    std::string in;
    std::string decoded;  // empty with err set: refused
    std::string err;
  };
  const std::vector<Special> specials = {
      {"\\n", "\n", ""},
      {"\\\"", "\"", ""},
      {"\\\\", "\\", ""},
      {"\\u00e9", "\xC3\xA9", ""},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80", ""},
      {"\\ud83d", "\xEF\xBF\xBD", ""},
      {"\xC3\xA9", "\xC3\xA9", ""},
      {"\xFF", "\xEF\xBF\xBD", ""},
      {"\x7F", "\x7F", ""},
      {" ", " ", ""},
      {"\x01", "", "invalid character '\\x01' in string literal"},
      {"\x1F", "", "invalid character '\\x1f' in string literal"},
      {"\t", "", "invalid character '\\t' in string literal"},
  };
  for (const auto& sp : specials) {
    // Before-runs of 0 to 17 bytes put the special byte at 18 different offsets after the opening
    // quote.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + sp.in + std::string(after, 'b');
        const std::string in = "\"" + text + "\"";
        auto v = Parse(in);
        // Refused cases skip the text and span checks and go on to the next combination.
        if (!sp.err.empty()) {
          ASSERT_FALSE(v) << in;
          EXPECT_EQ(v.error().Message(), sp.err) << in;
          continue;
        }
        ASSERT_TRUE(v) << in << ": " << v.error().Message();
        EXPECT_EQ(v->text, std::string(before, 'a') + sp.decoded + std::string(after, 'b')) << in;
        // The value's span ends just past the closing quote, which is the last byte of the input.
        EXPECT_EQ(v->end, in.size()) << in;
      }
    }
  }
  // A string cut off inside a long plain run, and one whose closing quote is the last byte.
  EXPECT_EQ(Parse("\"" + std::string(40, 'x')).error().Message(), kUnexpectedEnd);
  EXPECT_EQ(Parse("[\"" + std::string(40, 'x') + "\"]")->items.at(0).text, std::string(40, 'x'));
}

// The tree as text: every container with its children in input order (repeated keys too), every
// scalar as the bytes of its span.
std::string shape(const Value& v, std::string_view in) {
  std::string out;
  if (v.IsObject()) {
    out += '{';
    // out starts as just the opening brace, so the size test adds a comma before every child but
    // the first.
    for (const auto& m : v.members) out += (out.size() > 1 ? "," : "") + m.key + ":" + shape(m.value, in);
    return out + '}';
  }
  if (v.IsArray()) {
    out += '[';
    for (const auto& item : v.items) out += (out.size() > 1 ? "," : "") + shape(item, in);
    return out + ']';
  }
  // Scalars are shown as their raw input bytes, so a string keeps its quotes and escapes.
  return std::string(in.substr(v.begin, v.end - v.begin));
}

TEST(Reader, NestedContainersKeepTheirOwnChildren) {
  // The top-level key a and the inner key b each appear twice, and shape must list both copies in
  // input order.
  const std::string flat = R"({"a":[1,{"b":[],"c":[[2,3],[]],"b":{}},4],"d":{"e":[5,"x"]},"a":null})";
  auto v = Parse(flat);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(shape(*v, flat), R"({a:[1,{b:[],c:[[2,3],[]],b:{}},4],d:{e:[5,"x"]},a:null})");
  // Find returns the later of the repeated keys, here the null.
  EXPECT_EQ(v->Find("a")->type, Type::Null);
  // Siblings before and after a child at every level of a deep nesting.
  std::string in = "0";
  std::string want = "0";
  // Sixty wrappings alternate between an array level, which puts a number before the child and an
  // empty object and an array after it, and an object level with the key k repeated around the
  // child.
  for (int depth = 0; depth < 60; ++depth) {
    if (depth % 2 == 0) {
      in = "[" + std::to_string(depth) + "," + in + ",{},[" + std::to_string(depth) + "]]";
      want = "[" + std::to_string(depth) + "," + want + ",{},[" + std::to_string(depth) + "]]";
    } else {
      in = "{\"k\":true,\"n\":" + in + ",\"k\":[]}";
      want = "{k:true,n:" + want + ",k:[]}";
    }
  }
  auto deep = Parse(in);
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(shape(*deep, in), want);
  // A failure deep inside leaves nothing behind for the next read.
  EXPECT_FALSE(Parse("[{\"a\":[1,2,{\"b\":x}]}]"));
  auto again = Parse(flat);
  ASSERT_TRUE(again);
  EXPECT_EQ(shape(*again, flat), shape(*v, flat));
}

TEST(Reader, RepeatedKeyLaterWins) {
  auto v = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("a")->text, "2");
  // Canonical output keeps only the value that wins for a repeated key.
  EXPECT_EQ(Canonical(*v), R"({"a":2})");
}

TEST(Reader, DepthLimit) {
  // kMaxDepth nested arrays is the deepest input that parses, and both writers must reproduce it
  // exactly.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  auto deepest = Parse(ok);
  ASSERT_TRUE(deepest);
  // Whatever the reader accepts, the writers can write.
  EXPECT_EQ(Compact(*deepest), ok);
  EXPECT_EQ(Canonical(*deepest), ok);
  // A hundred thousand open brackets fail with the depth message, not with an end-of-input error.
  std::string deep(100000, '[');
  auto v = Parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "exceeded max depth");
}

// Each case gives the input text, whether HTML characters are escaped, and the quoted output
// expected from AppendQuoted.
TEST(Writer, Escaping) {
  struct Case {
    std::string in;
    bool html;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"q\"\\/", true, R"("q\"\\/")"},
      {"\n\r\t\b\f\x01\x1f", true, R"("\n\r\t\u0008\u000c\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
      {"bad\xff", true, R"("bad\ufffd")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {std::string("a\0b", 3), true, R"("a\u0000b")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, c.in, c.html);
    EXPECT_EQ(out, c.out);
    // The same between plain runs of every length around it.
    const std::string inner = c.out.substr(1, c.out.size() - 2);
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 8, 9}) {
        std::string wrapped;
        AppendQuoted(wrapped, std::string(before, 'p') + c.in + std::string(after, 's'), c.html);
        EXPECT_EQ(wrapped, "\"" + std::string(before, 'p') + inner + std::string(after, 's') + "\"") << c.out;
      }
    }
  }
  // Tokens copied from valid JSON keep their escapes as given and escape only what the copy asks.
  struct Copied {
    std::string token;  // inside a string literal of the input
    std::string html;   // as copied with <, >, & escaped
    std::string plain;  // as copied without
  };
  const std::vector<Copied> copied = {
      {"<&>", R"(\u003c\u0026\u003e)", "<&>"},
      {R"(\"\n\u00e9)", R"(\"\n\u00e9)", R"(\"\n\u00e9)"},
      {"\xE2\x80\xA8\xC3\xA9", "\\u2028\xC3\xA9", "\\u2028\xC3\xA9"},
  };
  for (const auto& c : copied) {
    for (size_t before = 0; before <= 17; ++before) {
      const std::string pad(before, 'p');
      const std::string in = "[ \"" + pad + c.token + pad + "\" , 1 ]";
      // CompactBytes drops the white space outside strings, keeps escapes that are already in the
      // token, and escapes raw <, & and > only when html is set.
      EXPECT_EQ(CompactBytes(in, true), "[\"" + pad + c.html + pad + "\",1]") << in;
      EXPECT_EQ(CompactBytes(in, false), "[\"" + pad + c.plain + pad + "\",1]") << in;
    }
  }
}

TEST(Writer, Doubles) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1, "1"}, {0.000001, "0.000001"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789, "123456789"},
      {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"}, {0, "0"}};
  // Plain decimal form covers 0.000001 up to 1e20, which is written with all 21 digits, while 1e-7
  // and 1e21 switch to exponent form with an explicit sign for positive exponents.
  for (const auto& [d, s] : cases) EXPECT_EQ(FormatDouble(d), s);
  Writer w;
  // NaN has no JSON form, so Double returns a failed status.
  EXPECT_FALSE(w.Double(std::nan("")));
}

TEST(Writer, IndentedAndCanonical) {
  auto v = Parse(R"({"b":[1,{}],"a":{"z":[],"y":"<"},"c":1.0})");
  ASSERT_TRUE(v);
  Writer w(WriteOptions{.escapeHTML = true, .indent = true});
  WriteValue(w, *v);
  // Indentation is two spaces per level, keys stay in input order, empty containers stay on one
  // line, and 1.0 keeps its text.
  EXPECT_EQ(w.Out(), "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"z\": [],\n    \"y\": \"\\u003c\"\n  },\n  \"c\": 1.0\n}");
  // Canonical form sorts keys at every level and escapes < the same way.
  EXPECT_EQ(Canonical(*v), R"({"a":{"y":"\u003c","z":[]},"b":[1,{}],"c":1.0})");
  EXPECT_EQ(IndentBytes(R"({"a":[1,2],"b":{}})", 0, false), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
}

TEST(Bind, RoundTripAndOmitEmpty) {
  Outer o;
  // The raw member is copied from the source span, spaces included, because Unmarshal passes the
  // input bytes as the source.
  ASSERT_TRUE(Unmarshal(R"({"name":"n","items":[{"id":"x","count":3}],"raw": { "k" : [1, 2.50] },"labels":{"b":"2","a":"1"}})", o));
  EXPECT_EQ(o.raw.bytes, R"({ "k" : [1, 2.50] })");
  auto out = Marshal(o);
  ASSERT_TRUE(out);
  // Members come out in JsonFields order, not input order, labels are sorted by the map, raw is
  // compacted, and the empty optional members flag, extra, small and ratio are left out.
  EXPECT_EQ(*out, R"({"name":"n","items":[{"id":"x","count":3}],"labels":{"a":"1","b":"2"},"raw":{"k":[1,2.50]}})");
  Outer empty;
  // Only the plain Field members name and items are written for a default record, with items as an
  // empty array.
  EXPECT_EQ(*Marshal(empty), R"({"name":"","items":[]})");
}

TEST(Bind, StrictRules) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  // The accepted cases show that NAME and Items match by folding case, that null leaves any field
  // empty, and that members inside raw values and maps are not checked against a record.
  const std::vector<Case> cases = {
      {R"({"NAME":"n","Items":[]})", ""},
      {R"({"name":null,"items":null,"extra":null})", ""},
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"items":[{"id":"x","other":1}]})", R"(json: unknown field "other")"},
      {R"({"raw":{"anything":1}})", ""},
      {R"({"labels":{"free":"x"}})", ""},
      {R"({"name":1})", "json: cannot unmarshal number 1 into field Outer.name of type string"},
      {R"({"items":[{"count":1.0}]})", "json: cannot unmarshal number 1.0 into field Outer.items.count of type int64"},
      {R"({"items":[{"count":"1"}]})", "json: cannot unmarshal string into field Outer.items.count of type int64"},
      {R"({"small":2147483648})", "json: cannot unmarshal number 2147483648 into field Outer.small of type int32"},
      {R"({"small":1e3})", "json: cannot unmarshal number 1e3 into field Outer.small of type int32"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field Outer.ratio of type float64"},
      {R"({"extra":[]})", "json: cannot unmarshal array into field Outer.extra of type Inner"},
      {R"([])", "json: cannot unmarshal array into field Outer of type Outer"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Outer.flag of type bool"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = DecodeStrict(c.in, o);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.in << ": " << s.error().Message();
    } else {
      ASSERT_FALSE(s) << c.in;
      EXPECT_EQ(s.error().Message(), c.err) << c.in;
    }
  }
}

// Each tail is appended after one complete document, so these errors come from RefuseTrailing, not
// from binding.
TEST(Bind, TrailingValues) {
  struct Case {
    std::string tail;
    std::string err;
  };
  // Null and the empty object get the trailing-value message, an object with members names its
  // first key as an unknown field, bad syntax gives the reader's message, and an array gets a type
  // error at location value.
  const std::vector<Case> cases = {
      {" \n\t", ""},
      {"{}", "trailing JSON value"},
      {" null", "trailing JSON value"},
      {R"({"a":1})", R"(json: unknown field "a")"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into field value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto s = DecodeStrict(R"({"name":"n"})" + c.tail, o);
    if (c.err.empty()) {
      EXPECT_TRUE(s) << c.tail;
    } else {
      ASSERT_FALSE(s) << c.tail;
      EXPECT_EQ(s.error().Message(), c.err) << c.tail;
    }
  }
}

TEST(Bind, DeclaredRecordsBindAlike) {
  // Declared's macro provides JsonRecordCodec for its own tag; RecordTag<Derived> does not convert
  // to RecordTag<Declared>, so Derived is not a declared record and builds its own tables.
  static_assert(detail::DeclaredRecord<Declared>);
  static_assert(!detail::DeclaredRecord<Derived>);
  Declared d;
  ASSERT_TRUE(DecodeStrict(R"({"ID":"a","outers":[{"name":"n","items":[{"id":"x"}],"flag":true}]})", d));
  // ID binds to id by folding case, and writing uses the declared names and Outer's field order,
  // so name comes before flag and items.
  EXPECT_EQ(*Marshal(d), R"({"id":"a","outers":[{"name":"n","flag":true,"items":[{"id":"x"}]}]})");
  // outers is an OptField, so an empty list is left out.
  EXPECT_EQ(*Marshal(Declared{}), R"({"id":""})");
  Declared bad;
  auto s = DecodeStrict(R"({"outers":[{"name":1}]})", bad);
  ASSERT_FALSE(s);
  // The path goes through the nested Outer records while the root name stays Declared.
  EXPECT_EQ(s.error().Message(), "json: cannot unmarshal number 1 into field Declared.outers.name of type string");
  // The same record is reused; decoding stops at the first unknown member.
  s = DecodeStrict(R"({"outers":[],"nope":1})", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(json: unknown field "nope")");
  s = DecodeStrict(R"("x")", bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "json: cannot unmarshal string into field Declared of type Declared");

  Derived e;
  // Derived's table holds only id and extra, so only these two are written.
  ASSERT_TRUE(DecodeStrict(R"({"id":"b","extra":true})", e));
  EXPECT_EQ(*Marshal(e), R"({"id":"b","extra":true})");
  // outers is a data member Derived inherits but not one of its JSON members, so strict decoding
  // refuses it.
  s = DecodeStrict(R"({"outers":[]})", e);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), R"(json: unknown field "outers")");
}

}  // namespace
}  // namespace tarvinex::json
