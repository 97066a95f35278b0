/*
 * Parses JSON text into Value trees and re-lays out already valid JSON text. Parser::Run keeps its
 * own stack of open containers instead of recursing, so nesting is bounded by kMaxDepth rather
 * than by the call stack. Literal, Number and String read scalars, and each finished value is
 * attached to the innermost frame. A frame's children collect on the shared scratch vectors
 * members_ and items_ until its closing bracket moves them into the container. Read wraps one Run
 * and moves the caller's position only on success, Parse also demands nothing but white space
 * after the value, and CompactBytes and IndentBytes copy string tokens through CopyString so their
 * escapes survive.
 */
#include "json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "json/scan.h"

namespace tarvinex::json {
namespace {

// Only JSON's four white-space bytes count, so a form feed or vertical tab between tokens is
// reported as an invalid character.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The character as error texts show it: 'x', '\'', '"', '\x01', 'é' for a byte 0xe9.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  // The byte value is taken as a code point, which is how byte 0xe9 comes to show as é.
  base::AppendRune(s, c);
  std::string q = base::Quote(s);
  // Drops the first and last characters of base::Quote's result and puts single quotes around what
  // is left.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// SyntaxError('x', "looking for beginning of value") gives "invalid character 'x' looking for
// beginning of value", with code json_syntax.
base::Error SyntaxError(unsigned char c, std::string_view context) {
  return base::Error(fmt::format("invalid character {} {}", QuoteChar(c), context)).WithCode("json_syntax");
}

base::Error EndError() { return base::Error(kUnexpectedEnd).WithCode("json_syntax"); }

// Returns -1 for anything that is not a hex digit, and callers test for d < 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Moves the children from `first` on off the scratch stack into a vector of exactly their count.
template <class T>
void takeChildren(std::vector<T>& scratch, size_t first, std::vector<T>& out) {
  // `first` must not exceed scratch.size(). With five entries on the scratch stack and first = 3,
  // `out` receives the last two and the scratch stack shrinks back to three, its size when the
  // container opened.
  const auto from = scratch.begin() + static_cast<std::ptrdiff_t>(first);
  out.reserve(scratch.size() - first);
  std::move(from, scratch.end(), std::back_inserter(out));
  scratch.erase(from, scratch.end());
}

// Reads one value starting at pos_ and leaves pos_ just past it; a Parser is used for a single
// Run.
class Parser {
 public:
  Parser(std::string_view in, size_t pos) : in_(in), pos_(pos) {}

  base::Expected<Value> Run();
  // Meaningful only after Run succeeds; on failure it points somewhere inside the rejected text.
  size_t Pos() const { return pos_; }

 private:
  // One open array or object; value carries its type and begin offset until the closing bracket
  // fills end and its children.
  struct Frame {
    Value value;
    std::string key;  // pending key of an object member
    size_t first = 0; // where its children start on members_ or items_
  };

  // Stops at the end of input, so callers must check pos_ against in_.size() afterwards.
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  base::Status Literal(std::string_view word, Value& out);
  base::Status Number(Value& out);
  base::Status String(std::string& out);

  std::string_view in_;
  size_t pos_;
  // The children of the open containers, innermost last: each container's own vector is then
  // made once at its close, at its final size, instead of growing member by member.
  std::vector<Member> members_;
  std::vector<Value> items_;
};

// Compares byte by byte. "tru" at the end of input is an unexpected end, and "trux" fails with
// "invalid character 'x' in literal true (expecting 'e')".
base::Status Parser::Literal(std::string_view word, Value& out) {
  size_t start = pos_;
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ >= in_.size()) return base::Fail(EndError());
    if (in_[pos_] != word[i]) {
      return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]),
                                    fmt::format("in literal {} (expecting {})", word, QuoteChar(word[i]))));
    }
    ++pos_;
  }
  // Only "true", "false" and "null" are passed in, so any word other than "null" yields a Bool set
  // by comparing with "true".
  if (word == "null") {
    out.type = Type::Null;
  } else {
    out.type = Type::Bool;
    out.boolean = word == "true";
  }
  out.begin = start;
  out.end = pos_;
  return {};
}

// Precondition: pos_ is in range and in_[pos_] is '-' or a digit, which Run checks before calling,
// so the first read needs no bounds test.
base::Status Parser::Number(Value& out) {
  size_t start = pos_;
  auto digit = [&](size_t p) { return p < in_.size() && in_[p] >= '0' && in_[p] <= '9'; };
  auto fail = [&](std::string_view ctx) -> base::Status {
    if (pos_ >= in_.size()) return base::Fail(EndError());
    return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), ctx));
  };
  if (in_[pos_] == '-') {
    ++pos_;
    if (!digit(pos_)) return fail("in numeric literal");
  }
  // A leading zero ends the integer part. For "012", Number returns "0" and the '1' is rejected by
  // the caller, e.g. "invalid character '1' after top-level value".
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (digit(pos_)) ++pos_;
  }
  // A decimal point must be followed by at least one digit, so "1." fails here.
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (!digit(pos_)) return fail("after decimal point in numeric literal");
    while (digit(pos_)) ++pos_;
  }
  // The exponent sign is optional, but a digit must follow it, so "1e" and "1e+" are both
  // rejected.
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) return fail("in exponent of numeric literal");
    while (digit(pos_)) ++pos_;
  }
  out.type = Type::Number;
  // The literal is kept exactly as written, e.g. "-1.5E+3", with no conversion to a number.
  out.text.assign(in_.substr(start, pos_ - start));
  out.begin = start;
  out.end = pos_;
  return {};
}

// Precondition: in_[pos_] is the opening quote. Decodes escapes into `out` and leaves pos_ just
// past the closing quote.
base::Status Parser::String(std::string& out) {
  ++pos_;  // opening quote
  out.clear();
  while (true) {
    if (pos_ >= in_.size()) return base::Fail(EndError());
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    // Raw control bytes below 0x20 are not allowed inside strings and must be escaped.
    if (c < 0x20) return base::Fail(SyntaxError(c, "in string literal"));
    if (c == '\\') {
      ++pos_;
      if (pos_ >= in_.size()) return base::Fail(EndError());
      char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits, accumulating r = r * 16 + d, so "00e9" gives 0xe9.
          auto hex4 = [&](char32_t& r) -> base::Status {
            r = 0;
            for (int i = 0; i < 4; ++i) {
              if (pos_ >= in_.size()) return base::Fail(EndError());
              int d = HexDigit(in_[pos_]);
              if (d < 0) {
                return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), "in \\u hexadecimal character escape"));
              }
              r = r * 16 + static_cast<char32_t>(d);
              ++pos_;
            }
            return {};
          };
          char32_t r;
          TX_TRY_STATUS(hex4(r));
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only with a low one right behind it.
            if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
              size_t save = pos_;
              pos_ += 2;
              char32_t lo;
              TX_TRY_STATUS(hex4(lo));
              if (lo >= 0xDC00 && lo < 0xE000) {
                base::AppendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                // Leaves the switch, and the continue below resumes the main loop.
                break;
              }
              // The second escape is not a low surrogate, so it is rewound and read again as its
              // own escape, and only the high surrogate becomes U+FFFD. A malformed second escape
              // fails the whole read through TX_TRY_STATUS.
              pos_ = save;
            }
            base::AppendRune(out, 0xFFFD);
          } else if (r >= 0xDC00 && r < 0xE000) {
            // A low surrogate without a high one before it also becomes U+FFFD.
            base::AppendRune(out, 0xFFFD);
          } else {
            base::AppendRune(out, r);
          }
          break;
        }
        default:
          return base::Fail(SyntaxError(static_cast<unsigned char>(e), "in string escape code"));
      }
      continue;
    }
    if (c < 0x80) {
      // Copy a run of plain ASCII at once.
      size_t start = pos_;
      // Here c is printable ASCII and neither a quote nor a backslash, so PlainEnd moves at least
      // one byte and the loop cannot stall.
      pos_ = PlainEnd(in_, pos_, false);
      out.append(in_.substr(start, pos_ - start));
      continue;
    }
    size_t p = pos_;
    char32_t r = base::DecodeRune(in_, p);
    // A U+FFFD result that consumed a single byte marks an undecodable byte, which is replaced by
    // U+FFFD's three-byte encoding. Any other sequence is copied unchanged.
    if (r == 0xFFFD && p == pos_ + 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in_.substr(pos_, p - pos_));
    }
    pos_ = p;
  }
}

// Each pass of the outer loop reads the start of one value. A container pushes a frame and loops
// again for its first element, while a scalar or an empty container falls through to be attached.
base::Expected<Value> Parser::Run() {
  std::vector<Frame> stack;
  while (true) {
    SkipSpace();
    if (pos_ >= in_.size()) return base::Fail(EndError());
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    Value scalar;
    switch (c) {
      case '{':
      case '[': {
        // The stack counts open containers, so opening one more when kMaxDepth are already open
        // fails.
        if (stack.size() >= kMaxDepth) return base::Fail(base::Error("exceeded max depth").WithCode("json_syntax"));
        Frame f;
        f.value.type = c == '{' ? Type::Object : Type::Array;
        f.value.begin = pos_;
        // Recorded before any child is pushed, so the frame's children are exactly the scratch
        // entries from `first` on.
        f.first = c == '{' ? members_.size() : items_.size();
        ++pos_;
        SkipSpace();
        if (pos_ >= in_.size()) return base::Fail(EndError());
        char close = c == '{' ? '}' : ']';
        // An empty container is complete at once, needs no frame, and is attached like a scalar.
        if (in_[pos_] == close) {
          ++pos_;
          f.value.end = pos_;
          scalar = std::move(f.value);
          break;
        }
        // The first key is read here; the keys after it are read after each comma in the attach
        // loop below.
        if (c == '{') {
          if (in_[pos_] != '"') {
            return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), "looking for beginning of object key string"));
          }
          TX_TRY_STATUS(String(f.key));
          SkipSpace();
          if (pos_ >= in_.size()) return base::Fail(EndError());
          if (in_[pos_] != ':') return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), "after object key"));
          ++pos_;
        }
        stack.push_back(std::move(f));
        continue;
      }
      case '"':
        scalar.type = Type::String;
        scalar.begin = pos_;
        TX_TRY_STATUS(String(scalar.text));
        scalar.end = pos_;
        break;
      case 't': TX_TRY_STATUS(Literal("true", scalar)); break;
      case 'f': TX_TRY_STATUS(Literal("false", scalar)); break;
      case 'n': TX_TRY_STATUS(Literal("null", scalar)); break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          TX_TRY_STATUS(Number(scalar));
          break;
        }
        return base::Fail(SyntaxError(c, "looking for beginning of value"));
    }
    // A complete value: attach it to its container, closing containers as their ends arrive.
    Value v = std::move(scalar);
    // Attaches v to the innermost frame, then looks at the next byte. A comma goes back to read
    // another element, a matching close bracket finishes the container, which becomes v for its
    // own parent, and an empty stack means the top-level value is done.
    while (true) {
      if (stack.empty()) return v;
      Frame& top = stack.back();
      if (top.value.type == Type::Object) {
        // The key is moved out here, and top.key is refilled when the next comma is read.
        members_.push_back(Member{std::move(top.key), std::move(v)});
      } else {
        items_.push_back(std::move(v));
      }
      SkipSpace();
      if (pos_ >= in_.size()) return base::Fail(EndError());
      char n = in_[pos_];
      bool isObject = top.value.type == Type::Object;
      if (n == ',') {
        ++pos_;
        if (isObject) {
          SkipSpace();
          if (pos_ >= in_.size()) return base::Fail(EndError());
          if (in_[pos_] != '"') {
            return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), "looking for beginning of object key string"));
          }
          TX_TRY_STATUS(String(top.key));
          SkipSpace();
          if (pos_ >= in_.size()) return base::Fail(EndError());
          if (in_[pos_] != ':') return base::Fail(SyntaxError(static_cast<unsigned char>(in_[pos_]), "after object key"));
          ++pos_;
        }
        // Leaves only the inner loop; the outer loop then reads the next element.
        break;  // read the next element
      }
      if (n == (isObject ? '}' : ']')) {
        ++pos_;
        top.value.end = pos_;
        if (isObject) {
          takeChildren(members_, top.first, top.value.members);
        } else {
          takeChildren(items_, top.first, top.value.items);
        }
        // top.value is moved out before pop_back, because the reference `top` is invalid after the
        // pop.
        v = std::move(top.value);
        stack.pop_back();
        continue;
      }
      // For "[1 2]" this gives "invalid character '2' after array element".
      return base::Fail(SyntaxError(static_cast<unsigned char>(n), isObject ? "after object key:value pair" : "after array element"));
    }
  }
}

// Appends one string token (quotes included) from valid JSON, escaping as asked.
size_t CopyString(std::string_view in, size_t p, bool escapeHTML, std::string& out) {
  // Precondition: in[p] is the opening quote of a string in valid JSON. Returns the index just
  // past the closing quote.
  out += '"';
  ++p;
  while (p < in.size() && in[p] != '"') {
    if (const size_t end = PlainEnd(in, p, escapeHTML); end != p) {
      out.append(in.substr(p, end - p));
      p = end;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(in[p]);
    if (c == '\\') {
      out.append(in.substr(p, 2));
      p += 2;
      continue;
    }
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += fmt::format("\\u00{:02x}", c);
      ++p;
      continue;
    }
    // The UTF-8 bytes E2 80 A8 and E2 80 A9 encode U+2028 and U+2029, which are always written as
    // escapes.
    if (c == 0xE2 && p + 2 < in.size() && static_cast<unsigned char>(in[p + 1]) == 0x80 &&
        (static_cast<unsigned char>(in[p + 2]) == 0xA8 || static_cast<unsigned char>(in[p + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(in[p + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      continue;
    }
    out += static_cast<char>(c);
    ++p;
  }
  out += '"';
  return p + 1;
}

}  // namespace

// On failure the caller's pos is left unchanged, so it still points at where reading began.
base::Expected<Value> Read(std::string_view input, size_t& pos) {
  Parser p(input, pos);
  auto v = p.Run();
  if (v) pos = p.Pos();
  return v;
}

bool AtEnd(std::string_view input, size_t pos) {
  while (pos < input.size() && IsSpace(input[pos])) ++pos;
  return pos >= input.size();
}

// For "1 x", Read succeeds at "1" and Parse then fails with "invalid character 'x' after top-level
// value".
base::Expected<Value> Parse(std::string_view input) {
  size_t pos = 0;
  TX_TRY(Value v, Read(input, pos));
  while (pos < input.size() && IsSpace(input[pos])) ++pos;
  if (pos < input.size()) {
    return base::Fail(SyntaxError(static_cast<unsigned char>(input[pos]), "after top-level value"));
  }
  return v;
}

void AppendCompactBytes(std::string& out, std::string_view in, bool escapeHTML) {
  // Reserves only for the case where nothing is dropped or escaped; escaping can still make the
  // output longer.
  out.reserve(out.size() + in.size());
  size_t p = 0;
  while (p < in.size()) {
    char c = in[p];
    if (IsSpace(c)) {
      ++p;
    } else if (c == '"') {
      p = CopyString(in, p, escapeHTML, out);
    } else {
      out += c;
      ++p;
    }
  }
}

std::string CompactBytes(std::string_view in, bool escapeHTML) {
  std::string out;
  AppendCompactBytes(out, in, escapeHTML);
  return out;
}

// For "[1]" at depth 0 the output is "[\n  1\n]". The justOpened flag delays the newline after an
// opening bracket until the next token shows the container is not empty, so "{}" stays "{}".
std::string IndentBytes(std::string_view in, int depth, bool escapeHTML) {
  std::string out;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  size_t p = 0;
  bool justOpened = false;
  while (p < in.size()) {
    char c = in[p];
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    if (justOpened && c != '}' && c != ']') newline(depth);
    justOpened = false;
    switch (c) {
      case '{':
      case '[':
        out += c;
        ++depth;
        justOpened = true;
        ++p;
        break;
      case '}':
      case ']':
        --depth;
        // Right after an opener, out.back() is that opener, so an empty container closes on the
        // same line.
        if (out.back() != '{' && out.back() != '[') newline(depth);
        out += c;
        ++p;
        break;
      case ',':
        out += ',';
        newline(depth);
        ++p;
        break;
      case ':':
        out += ": ";
        ++p;
        break;
      case '"':
        p = CopyString(in, p, escapeHTML, out);
        break;
      default:
        out += c;
        ++p;
    }
  }
  return out;
}

}  // namespace tarvinex::json
