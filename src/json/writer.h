#pragma once
// JSON writers. Compact or two-space indented; members in the order written; strings escaped
// with \" \\ \n \r \t, other control characters as \u00XX, U+2028 and U+2029 always escaped,
// invalid UTF-8 as \ufffd, and <, >, & as \u003c, \u003e, \u0026 when the document asks for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tarvinex::json {

struct WriteOptions {
  bool escapeHTML = true;
  bool indent = false;  // two spaces per level
};

class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  void Null();
  void Bool(bool b);
  void Number(std::string_view literal);  // written as given
  void Int(int64_t n);
  void Uint(uint64_t n);
  base::Status Double(double d);  // Go's shortest form; NaN and infinities are refused
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view k);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A complete, valid JSON value copied token for token (escapes and literals as given; <, >, &
  // escaped when this writer escapes them), re-laid out when indenting. A document that escaped
  // its own bytes keeps those escapes inside a writer that does not escape.
  void Raw(std::string_view validJson);

  const WriteOptions& Options() const { return opts_; }
  const std::string& Out() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  WriteOptions opts_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Escapes `s` as a JSON string (quotes included) onto `out`.
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML);

// Go's shortest text of a float64: 1, 0.000001, 1e-7, 1e+21.
std::string FormatDouble(double d);

void WriteValue(Writer& w, const Value& v);
std::string Compact(const Value& v, bool escapeHTML = true);

// The canonical form that digests over JSON are taken from: no white space, members sorted by key
// bytes (a repeated key keeps its last value), number literals as given, <, >, & and U+2028,
// U+2029 escaped, U+0008 and U+000C as \b and \f, and bytes that are not UTF-8 as U+FFFD itself.
std::string Canonical(const Value& v);
// One string of that form, quotes included, onto `out`.
void AppendCanonicalQuoted(std::string& out, std::string_view s);

}  // namespace tarvinex::json
