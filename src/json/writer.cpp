/*
 * Writes JSON text. Writer emits tokens one call at a time, keeping a stack of open levels to
 * decide where commas and, with indentation, newlines go. WriteValue walks a Value through a
 * Writer, and Compact uses it without indentation. Canonical builds its form without a Writer,
 * keeping its own explicit stack, with object members sorted by name, for a deterministic form.
 * appendQuotedAs escapes string text for all of them.
 */
#include "json/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "base/text.h"
#include "json/reader.h"
#include "json/scan.h"

namespace tarvinex::json {

namespace {

// One string token. The canonical form differs from the ordinary writers in two places: U+0008 and
// U+000C take their short escapes, and a byte that is not UTF-8 becomes U+FFFD itself, so that the
// form of a value equals the form of that value read back.
void appendQuotedAs(std::string& out, std::string_view s, bool escapeHTML, bool canonical) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t end = PlainEnd(s, i, escapeHTML); end != i) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (canonical && c == '\b') {
        out += "\\b";
      } else if (canonical && c == '\f') {
        out += "\\f";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    size_t p = i;
    char32_t r = base::DecodeRune(s, p);
    if (r == 0xFFFD && p == i + 1) {
      out += canonical ? "\xEF\xBF\xBD" : "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, p - i));
    }
    i = p;
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) { appendQuotedAs(out, s, escapeHTML, false); }

void AppendCanonicalQuoted(std::string& out, std::string_view s) { appendQuotedAs(out, s, true, true); }

// to_chars without a precision yields the shortest digits that read back exactly. 1e-7 first
// formats as "1e-07", and the leading zero is stripped to give "1e-7"; 1e21 gives "1e+21", and 0
// takes the fixed branch and gives "0".
std::string FormatDouble(double d) {
  // Shortest round-trip digits, laid out the way Go's encoder does: plain decimal between
  // 1e-6 and 1e21, otherwise exponent form with at least one exponent digit.
  double a = std::fabs(d);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string mant = s.substr(0, e);
    char sign = s[e + 1];
    std::string exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + sign + exp;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// After a key, the separator is already written, so only the flag is cleared. At top level nothing
// is written; inside a container, every value after the first gets a comma, and with indentation
// it also gets a newline at the container's depth.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& l = levels_.back();
  if (l.count > 0) out_ += ',';
  if (opts_.indent) Newline(levels_.size());
  ++l.count;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Number(std::string_view literal) {
  BeforeValue();
  out_ += literal;
}

void Writer::Int(int64_t n) {
  BeforeValue();
  out_ += fmt::format("{}", n);
}

void Writer::Uint(uint64_t n) {
  BeforeValue();
  out_ += fmt::format("{}", n);
}

base::Status Writer::Double(double d) {
  if (std::isnan(d) || std::isinf(d)) {
    return base::Fail(base::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  BeforeValue();
  out_ += FormatDouble(d);
  return {};
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s, opts_.escapeHTML);
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  levels_.push_back({true, 0});
}

// Precondition: the innermost level is an object. The comma and newline are written here, and
// afterKey_ makes the value's BeforeValue skip them.
void Writer::Key(std::string_view k) {
  Level& l = levels_.back();
  if (l.count > 0) out_ += ',';
  if (opts_.indent) Newline(levels_.size());
  ++l.count;
  AppendQuoted(out_, k, opts_.escapeHTML);
  out_ += opts_.indent ? ": " : ":";
  afterKey_ = true;
}

// With indentation, {"a":1} becomes "{\n  \"a\": 1\n}", while an empty object stays "{}" because
// count is 0.
void Writer::EndObject() {
  Level l = levels_.back();
  levels_.pop_back();
  if (opts_.indent && l.count > 0) Newline(levels_.size());
  out_ += '}';
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  levels_.push_back({false, 0});
}

void Writer::EndArray() {
  Level l = levels_.back();
  levels_.pop_back();
  if (opts_.indent && l.count > 0) Newline(levels_.size());
  out_ += ']';
}

// The raw text is indented from the current number of open levels, so it lines up with the values
// around it.
void Writer::Raw(std::string_view validJson) {
  BeforeValue();
  if (opts_.indent) {
    out_ += IndentBytes(validJson, static_cast<int>(levels_.size()), opts_.escapeHTML);
  } else {
    AppendCompactBytes(out_, validJson, opts_.escapeHTML);
  }
}

// Recursive, so its depth follows the Value's nesting. Numbers are written as their stored
// literal.
void WriteValue(Writer& w, const Value& v) {
  switch (v.type) {
    case Type::Null: w.Null(); break;
    case Type::Bool: w.Bool(v.boolean); break;
    case Type::Number: w.Number(v.text); break;
    case Type::String: w.String(v.text); break;
    case Type::Array:
      w.BeginArray();
      for (const auto& item : v.items) WriteValue(w, item);
      w.EndArray();
      break;
    case Type::Object:
      w.BeginObject();
      for (const auto& m : v.members) {
        w.Key(m.key);
        WriteValue(w, m.value);
      }
      w.EndObject();
      break;
  }
}

std::string Compact(const Value& v, bool escapeHTML) {
  Writer w(WriteOptions{.escapeHTML = escapeHTML, .indent = false});
  WriteValue(w, v);
  return w.Take();
}

namespace {

// Writes nothing for a container; Canonical opens and closes containers itself.
void appendCanonicalScalar(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += v.boolean ? "true" : "false"; return;
    case Type::Number: out += v.text; return;
    case Type::String: AppendCanonicalQuoted(out, v.text); return;
    case Type::Array:
    case Type::Object: return;
  }
}

// One open array or object of the canonical writer; objects hold their members in name order,
// the later of a repeated name winning.
struct canonicalFrame {
  const Value* container;
  std::vector<std::pair<std::string_view, const Value*>> members;
  size_t next = 0;
};

// Because of the map assignment, a later repeated key replaces an earlier one, and keys are
// ordered by byte-wise string_view comparison. The views point into v.members, so v must outlive
// the frame.
canonicalFrame openCanonical(std::string& out, const Value& v) {
  canonicalFrame f{&v, {}, 0};
  if (v.IsObject()) {
    std::map<std::string_view, const Value*> sorted;
    for (const auto& m : v.members) sorted[m.key] = &m.value;
    f.members.assign(sorted.begin(), sorted.end());
    out += '{';
  } else {
    out += '[';
  }
  return f;
}

}  // namespace

// Iterative, so that values as deep as the reader allows cannot exhaust the stack.
std::string Canonical(const Value& v) {
  std::string out;
  if (!v.IsArray() && !v.IsObject()) {
    appendCanonicalScalar(out, v);
    return out;
  }
  std::vector<canonicalFrame> stack;
  stack.push_back(openCanonical(out, v));
  // Each pass either closes the top container or writes exactly one of its children.
  while (!stack.empty()) {
    canonicalFrame& top = stack.back();
    bool object = top.container->IsObject();
    size_t count = object ? top.members.size() : top.container->items.size();
    if (top.next == count) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    const Value* item;
    if (object) {
      AppendCanonicalQuoted(out, top.members[top.next].first);
      out += ':';
      item = top.members[top.next].second;
    } else {
      item = &top.container->items[top.next];
    }
    ++top.next;
    if (item->IsArray() || item->IsObject()) {
      // push_back may reallocate the stack, which is why `top` is not used again in this pass.
      stack.push_back(openCanonical(out, *item));
    } else {
      appendCanonicalScalar(out, *item);
    }
  }
  return out;
}

}  // namespace tarvinex::json
