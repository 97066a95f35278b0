/*
 * Defines a tree of commands with typed flags, parses argument words against it and runs the
 * chosen command's handler, printing cobra- and pflag-style usage text. Each flag in a FlagSet
 * holds a setter closure that parses a word into a caller-owned variable, plus a changed mark.
 * Each Command links to its parent, so flag lookup, the output stream and the help function fall
 * back through ancestors. Execute first adds a help subcommand and help flags. Then
 * Parser::resolve walks subcommand words to pick the command, parseWords parses every remaining
 * word against that command's reachable flags, and finally the argument rule and handler run.
 */
#include "cliparse/command.h"

#include <fmt/format.h>
#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"
#include "base/time.h"

namespace tarvinex::cliparse {

namespace {

// Shared wording for a word that names no subcommand of cmd; the quoted command path, such as
// "root sub", tells where the lookup stopped.
base::Error unknownCommand(std::string_view word, const Command& cmd) {
  return base::Errorf("unknown command {} for {}", base::Quote(word), base::Quote(cmd.CommandPath()));
}

// Go's %q of a single byte taken as a rune: 'x'.
std::string quoteShorthand(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte is widened through unsigned char, so a byte such as 0xE9 becomes the code point
  // U+00E9 rather than a negative value.
  base::AppendRune(utf8, static_cast<unsigned char>(c));
  const std::string q = base::Quote(utf8);
  // Drops the first and last characters of base::Quote's output and wraps what remains in single
  // quotes.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// strconv.ParseBool.
base::Expected<bool> parseBool(std::string_view s) {
  // Only these exact spellings count; "yes", "on" or " true" with a space fall through to the
  // error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == t) return false;
  }
  return base::Fail(base::Errorf("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(s)));
}

// Only A to Z are folded; every other byte, non-ASCII included, comes back unchanged.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only separate digits (or follow a base prefix), as in Go literals.
bool underscoreOK(std::string_view s) {
  // The sign is skipped so "-1_000" is checked like "1_000".
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  // saw is the class of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else, such as a dot or an exponent letter.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  // A base prefix counts as a digit, so "0x_ff" passes while "_1" fails; only 0x makes a to f
  // digits.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = lowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = lowerASCII(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      // An underscore must follow a digit: "1__2" fails at the second underscore, and "1._5" fails
      // at the one after the dot.
      if (saw != '0') return false;
      saw = '_';
    } else {
      // A non-digit right after an underscore also fails, as in "1_.5".
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore, as in "12_", fails.
  return saw != '_';
}

// strconv.ParseInt(s, 0, 64): optional sign, 0b/0o/0x or a leading 0 for octal, underscores
// between digits.
base::Expected<int64_t> parseInt64(std::string_view s) {
  // The message names the whole input, not the part left after the sign and prefix are removed.
  auto fail = [s](std::string_view why) {
    return base::Fail(base::Errorf("strconv.ParseInt: parsing {}: {}", base::Quote(s), why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A lone sign, or an empty string, is refused.
  if (digits.empty()) return fail("invalid syntax");
  uint64_t base = 10;
  if (digits[0] == '0') {
    // A prefix letter is only recognised when at least one more character follows, so "0x" falls
    // to the octal branch and its 'x' then fails as a digit.
    const char p = digits.size() >= 3 ? lowerASCII(digits[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      digits.remove_prefix(2);
    } else {
      // A leading 0 without a prefix letter means octal: "017" gives 15, "09" fails, and "0" alone
      // leaves no digits and gives 0.
      base = 8;
      digits.remove_prefix(1);
    }
  }
  // The magnitude limit is 2^63 - 1, or 2^63 for a negative value, so "-9223372036854775808" fits
  // but the same digits without the sign do not.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const char l = lowerASCII(c);
    // A character that is neither digit nor letter leaves d equal to base, which the next check
    // refuses.
    uint64_t d = base;
    if (l >= '0' && l <= '9') {
      d = static_cast<uint64_t>(l - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<uint64_t>(l - 'a' + 10);
    }
    if (d >= base) return fail("invalid syntax");
    // The check comes before multiplying so n never wraps: with base 10 and d = 8, n may be at
    // most (limit - 8) / 10.
    if (n > (limit - d) / base) return fail("value out of range");
    n = n * base + d;
  }
  // Underscores are skipped while accumulating, and their placement is checked once on the
  // original text, sign and prefix included.
  if (underscores && !underscoreOK(s)) return fail("invalid syntax");
  // Negation is done in unsigned arithmetic, so a magnitude of 2^63 converts to the smallest int64
  // value.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// strconv.ParseFloat(s, 64) without its special values: decimal or hexadecimal (0x, with a p
// exponent) literals, underscores between digits. NaN and the infinities, and literals beyond a
// double (1e400), are refused: such a value cannot be written as a JSON number later.
base::Expected<double> parseFloat64(std::string_view s) {
  auto fail = [s](std::string_view why) {
    return base::Fail(base::Errorf("strconv.ParseFloat: parsing {}: {}", base::Quote(s), why));
  };
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word;
  // word is the lower-cased text after the sign, so "-Inf" and "NAN" are caught as special
  // spellings.
  for (char c : s.substr(i)) word.push_back(lowerASCII(c));
  if (word == "nan") return fail("invalid syntax");
  if (word == "inf" || word == "infinity") return fail("value out of range");
  bool hex = false;
  // The x must be followed by at least one more character; "0x" alone is read as the digit 0
  // followed by a stray x and fails.
  if (i + 2 < s.size() && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  // The mantissa scan accepts one dot and, in hex, the letters a to f; the first other character
  // stops it and must begin the exponent or end the text.
  for (; i < s.size(); ++i) {
    const char c = lowerASCII(s[i]);
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !sawDot) {
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  // A mantissa made only of dots or underscores, such as "." or "_", is refused.
  if (!sawDigits) return fail("invalid syntax");
  // Decimal exponents start with e and hexadecimal ones with p; "1e5" and "0x1p-2" pass, while
  // "0x1.8" fails just below.
  if (i < s.size() && lowerASCII(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // The exponent needs at least one digit directly after its optional sign, so "1e" and "1e_5"
    // fail.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail("invalid syntax");
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) underscores |= s[i] == '_';
  } else if (hex) {
    return fail("invalid syntax");  // a hexadecimal literal needs its exponent
  }
  // Trailing characters, such as the x in "1.5x", leave i short of the end.
  if (i != s.size() || (underscores && !underscoreOK(s))) return fail("invalid syntax");
  // Underscores are dropped before strtod_l, which would otherwise stop at the first one.
  std::string clean;
  for (char c : s) {
    if (c != '_') clean.push_back(c);
  }
  // The C locale's decimal point whatever the process's locale; correctly rounded, and an
  // underflow gives zero or a subnormal as Go's parser does.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  const double d = ::strtod_l(clean.c_str(), nullptr, cLocale);
  // strtod_l overflows to an infinity for a literal like "1e400", which is refused here.
  if (!std::isfinite(d)) return fail("value out of range");
  return d;
}

// strconv.FormatFloat(d, 'g', -1, 64): the shortest digits, with an exponent below 1e-4 or from
// 1e+06 on.
std::string formatFloat64(double d) {
  char buf[64];
  // Without a precision, std::to_chars writes the shortest digits that read back as the same
  // double, such as "1.5e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
  // The exponent is read after the 'e': "1.5e+06" gives 6 and stays scientific, while "2.5e-03"
  // gives -3 and is rewritten in fixed form as "0.0025".
  const int exp = std::atoi(std::string(text.substr(text.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(text);
  // Fixed form is only reached for exponents from -4 to 5, so it is at most a few zeros longer
  // than the scientific text.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Empty input yields no elements; otherwise every comma splits, so "a,,b" gives "a", "", "b", and
// "a," ends with an empty element.
std::vector<std::string> splitCommas(std::string_view s) {
  std::vector<std::string> parts;
  if (s.empty()) return parts;
  for (;;) {
    const size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// An empty list gives empty text, which flagLines reads as no default; ["a","b"] gives "[a,b]".
std::string listText(const std::vector<std::string>& values) {
  return values.empty() ? "" : "[" + fmt::format("{}", fmt::join(values, ",")) + "]";
}

// One column of names, the help three spaces after the longest, like pflag.
std::string flagLines(std::vector<const Flag*> flags) {
  // flags is taken by value so it can be sorted by name without touching the caller's order.
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : flags) {
    // The six spaces used without a shorthand match the width of "  -x, ", keeping long names
    // aligned.
    std::string head = f->shorthand != '\0' ? fmt::format("  -{}, --{}", f->shorthand, f->name) : "      --" + f->name;
    // Boolean flags have no type text, so no value placeholder is shown for them.
    if (!f->type.empty()) head += " " + f->type;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    // Each help text starts three spaces after the widest head: heads of 14 and 20 characters get
    // 9 and 3 spaces.
    out += heads[i] + std::string(width - heads[i].size() + 3, ' ') + flags[i]->help;
    // Empty default text, as for zero numbers, false booleans and empty strings or lists, leaves
    // out the default note.
    if (!flags[i]->defaultText.empty()) out += " (default " + flags[i]->defaultText + ")";
    out += "\n";
  }
  return out;
}

const HelpFunc& defaultHelpFunc() {
  // A function-local static, so every command without its own help function shares this one.
  static const HelpFunc f = [](const Command& cmd, std::ostream& out) { out << cmd.UsageText(); };
  return f;
}

}  // namespace

ArgRule NoArgs() {
  // cobra's wording: a word given to a command without arguments reads as a mistyped subcommand.
  return [](const Command& cmd, const std::vector<std::string>& args) -> base::Status {
    // Only the first extra word is named in the error.
    if (!args.empty()) return base::Fail(unknownCommand(args[0], cmd));
    return {};
  };
}

ArgRule ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() != n) return base::Fail(base::Errorf("accepts {} arg(s), received {}", n, args.size()));
    return {};
  };
}

// Both bounds are inclusive; RangeArgs(1, 2) accepts one or two words.
ArgRule RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < min || args.size() > max) {
      return base::Fail(base::Errorf("accepts between {} and {} arg(s), received {}", min, max, args.size()));
    }
    return {};
  };
}

ArgRule MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> base::Status {
    if (args.size() < n) {
      return base::Fail(base::Errorf("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

ArgRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> base::Status { return {}; };
}

// Flags are held by unique_ptr so their addresses stay fixed as the set grows; lookups hand out
// Flag pointers, and UsageText compares them.
void FlagSet::add(Flag f) { flags_.push_back(std::make_unique<Flag>(std::move(f))); }

// The target takes the default at registration, before any parsing; the setter ignores the
// first-occurrence argument, so a repeated flag keeps the last value.
void FlagSet::StringFlag(std::string name, std::string* target, std::string def, std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "string",
       .defaultText = def.empty() ? "" : base::Quote(def),
       .set = [target](std::string_view v, bool) -> base::Status {
         *target = std::string(v);
         return {};
       }});
}

// boolean marks a flag that needs no value word: the parser supplies "true" when none is attached,
// and the setter still parses an explicit value such as "--v=false".
void FlagSet::BoolFlag(std::string name, bool* target, bool def, std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .defaultText = def ? "true" : "",
       .boolean = true,
       .set = [target](std::string_view v, bool) -> base::Status {
         TX_TRY(*target, parseBool(v));
         return {};
       }});
}

// The default note is left out for 0; any other default is shown in decimal.
void FlagSet::Int64Flag(std::string name, int64_t* target, int64_t def, std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "int64",
       .defaultText = def == 0 ? "" : std::to_string(def),
       .set = [target](std::string_view v, bool) -> base::Status {
         TX_TRY(*target, parseInt64(v));
         return {};
       }});
}

// The default note uses the g-style formatting above, so 1e6 shows as 1e+06.
void FlagSet::Float64Flag(std::string name, double* target, double def, std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "float64",
       .defaultText = def == 0 ? "" : formatFloat64(def),
       .set = [target](std::string_view v, bool) -> base::Status {
         TX_TRY(*target, parseFloat64(v));
         return {};
       }});
}

// A zero default gets no note; otherwise base::FormatDuration gives the default text and
// base::ParseDuration reads each value.
void FlagSet::DurationFlag(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                           std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "duration",
       .defaultText = def.count() == 0 ? "" : base::FormatDuration(def),
       .set = [target](std::string_view v, bool) -> base::Status {
         TX_TRY(*target, base::ParseDuration(v));
         return {};
       }});
}

// For both list kinds the first occurrence replaces the default rather than adding to it.
void FlagSet::StringArrayFlag(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                              std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "stringArray",
       .defaultText = listText(def),
       .set = [target](std::string_view v, bool first) -> base::Status {
         // first is true only until the flag's first successful set, so "--x a --x b" over the
         // default [d] gives [a, b].
         if (first) target->clear();
         target->emplace_back(v);
         return {};
       }});
}

void FlagSet::StringSliceFlag(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                              std::string help, char shorthand) {
  *target = def;
  add({.name = std::move(name),
       .shorthand = shorthand,
       .help = std::move(help),
       .type = "strings",
       .defaultText = listText(def),
       .set = [target](std::string_view v, bool first) -> base::Status {
         // A slice value is split on commas, so "--s a,b --s c" gives [a, b, c]; an empty first
         // value only clears the default.
         if (first) target->clear();
         for (std::string& part : splitCommas(v)) target->push_back(std::move(part));
         return {};
       }});
}

Command::Command(std::string use, std::string shortText) : use_(std::move(use)), short_(std::move(shortText)) {}

// Setting parent_ lets path, flag, output and help lookups climb; the returned reference points
// into the child the parent now owns.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The name is use_ up to its first space, so "help [command]" is named "help".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  // Recurses up to the root, giving for example "root sub leaf".
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

// Linear search by name; the first matching child wins, and nullptr means no match.
Command* Command::child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

namespace {

template <class Pred>
Flag* findIn(const FlagSet& set, Pred pred) {
  for (const auto& f : set.All()) {
    if (pred(*f)) return f.get();
  }
  return nullptr;
}

}  // namespace

// The command's own flags are tried first, then the persistent flags of itself and each ancestor,
// nearest first, so a nearer flag shadows a farther one of the same name.
Flag* Command::lookup(std::string_view name) const {
  auto byName = [name](const Flag& f) { return f.name == name; };
  if (Flag* f = findIn(flags_, byName)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = findIn(c->persistent_, byName)) return f;
  }
  return nullptr;
}

// Same search order as lookup, matching the shorthand letter instead.
Flag* Command::lookupShort(char s) const {
  auto byShort = [s](const Flag& f) { return f.shorthand == s; };
  if (Flag* f = findIn(flags_, byShort)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = findIn(c->persistent_, byShort)) return f;
  }
  return nullptr;
}

// False both for an unknown name and for a flag never set by parsing.
bool Command::Changed(std::string_view flagName) const {
  const Flag* f = lookup(flagName);
  return f != nullptr && f->changed;
}

// The nearest command with an output stream set decides; if none in the chain has one, std::cout
// is used.
std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

const HelpFunc& Command::helpFunc() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->helpFunc_) return c->helpFunc_;
  }
  return defaultHelpFunc();
}

void Command::printHelp() const { helpFunc()(*this, Out()); }

// Every command gets --help, and -h unless one of its own flags already uses that letter.
void Command::addHelpFlags() {
  // lookup also sees inherited persistent flags, so an ancestor's persistent help flag stops a new
  // one being added, and a second run adds nothing twice.
  if (lookup("help") == nullptr) {
    // The -h test also searches ancestors' persistent flags; a request sets this command's own
    // helpRequested_.
    flags_.BoolFlag("help", &helpRequested_, false, "help for " + Name(), lookupShort('h') == nullptr ? 'h' : '\0');
  }
  // Recursion covers every child present at the time of the call.
  for (const auto& c : children_) c->addHelpFlags();
}

std::string Command::UsageText() const {
  std::vector<const Flag*> local;
  std::vector<const Flag*> inherited;
  // A flag shadowed by a nearer one of the same name is not accepted here, so it is not listed.
  auto collect = [this](const FlagSet& set, std::vector<const Flag*>& into) {
    for (const auto& f : set.All()) {
      if (lookup(f->name) == f.get()) into.push_back(f.get());
    }
  };
  collect(flags_, local);
  // A command's own persistent flags are listed with its local ones; ancestors' persistent flags
  // go under Global Flags.
  collect(persistent_, local);
  for (const Command* c = parent_; c != nullptr; c = c->parent_) collect(c->persistent_, inherited);

  // What the command does comes first, then how to call it.
  std::string out = short_.empty() ? std::string() : short_ + "\n\n";
  out += "Usage:\n";
  // A usage line is shown only for a command with a handler; a pure group shows only the [command]
  // form.
  if (handler_) {
    // Built from the parent's path plus the full use_ text, so argument hints written in use_
    // appear.
    std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
    if (!local.empty() || !inherited.empty()) line += " [flags]";
    out += "  " + line + "\n";
  }
  if (!children_.empty()) {
    out += "  " + CommandPath() + " [command]\n";
    out += "\nAvailable Commands:\n";
    size_t width = 0;
    for (const auto& c : children_) width = std::max(width, c->Name().size());
    for (const auto& c : children_) {
      const std::string name = c->Name();
      // Names are padded to the longest name plus two spaces.
      out += "  " + name + std::string(width - name.size() + 2, ' ') + c->short_ + "\n";
    }
  }
  if (!local.empty()) out += "\nFlags:\n" + flagLines(local);
  if (!inherited.empty()) out += "\nGlobal Flags:\n" + flagLines(inherited);
  return out;
}

// Parsing in two passes, as cobra does: first the subcommand words pick the command, then every
// other word is parsed against the flags that command accepts, so flags may sit anywhere.
class Parser {
 public:
  static base::Expected<int> Execute(Command& root, const std::vector<std::string>& args, const base::Context& ctx);

 private:
  // Result of the first pass: the chosen command, which words named subcommands, and the first
  // stray word.
  struct Resolution {
    Command* cmd;
    // One entry per input word; true marks a word consumed as a subcommand name, which is removed
    // before flag parsing.
    std::vector<bool> commandWord;
    // The first word that is neither a subcommand nor a flag: an argument, or a mistyped command.
    std::optional<std::string> stray;
  };

  static void addHelpCommand(Command& root);
  static Resolution resolve(Command& root, const std::vector<std::string>& args);
  static std::optional<bool> takesNextWord(const Command& cmd, std::string_view word);
  static base::Expected<std::vector<std::string>> parseWords(const Command& cmd, const std::vector<std::string>& words);
  static base::Status parseLong(const Command& cmd, const std::vector<std::string>& words, size_t& i);
  static base::Status parseShorts(const Command& cmd, const std::vector<std::string>& words, size_t& i);
  static base::Status setFlag(Flag& f, std::string_view value);
};

// A help subcommand is added only to a root that has subcommands and no child named help; a later
// Execute finds it and adds nothing.
void Parser::addHelpCommand(Command& root) {
  if (root.children_.empty() || root.child("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  // The handler captures root by reference, so the tree must outlive it; its words walk child
  // names from root, so "help sub leaf" prints the help of "root sub leaf".
  help->SetHandler([&root](const base::Context&, const std::vector<std::string>& args) -> base::Expected<int> {
    const Command* target = &root;
    for (const std::string& word : args) {
      const Command* next = target->child(word);
      if (next == nullptr) return base::Fail(unknownCommand(word, *target));
      target = next;
    }
    target->printHelp();
    return 0;
  });
  root.AddCommand(std::move(help));
}

Parser::Resolution Parser::resolve(Command& root, const std::vector<std::string>& args) {
  Resolution r{&root, std::vector<bool>(args.size(), false), std::nullopt};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // After "--" no word can name a subcommand; the next word, if any, is recorded as stray so a
      // command without a handler reports it.
      if (i + 1 < args.size()) r.stray = args[i + 1];
      break;
    }
    // A lone "-" is not a flag and is tried as a subcommand name.
    if (word.size() > 1 && word[0] == '-') {
      const std::optional<bool> takes = takesNextWord(*r.cmd, word);
      // An unknown flag ends the walk; parsing then reports it against the command found so far.
      if (!takes) break;
      // A flag that takes the next word as its value skips it, so in "root --out sub", with a
      // valued --out, "sub" is a value and not a subcommand.
      if (*takes) ++i;
      continue;
    }
    Command* sub = r.cmd->child(word);
    if (sub == nullptr) {
      // The walk stops at the first word that is not a child name; later words cannot select
      // subcommands.
      r.stray = word;
      break;
    }
    r.cmd = sub;
    r.commandWord[i] = true;
  }
  return r;
}

std::optional<bool> Parser::takesNextWord(const Command& cmd, std::string_view word) {
  // The caller guarantees at least two characters.
  if (word[1] == '-') {
    // An inline value ("--out=x") leaves the next word alone.
    if (word.find('=') != std::string_view::npos) return false;
    const Flag* f = cmd.lookup(word.substr(2));
    // nullopt marks an unknown flag, which ends resolution.
    if (f == nullptr) return std::nullopt;
    return !f->boolean;
  }
  // Letters are checked in order: "-vn" with boolean v and valued n takes the next word, but "-nv"
  // does not, because v becomes n's value.
  for (size_t i = 1; i < word.size(); ++i) {
    const Flag* f = cmd.lookupShort(word[i]);
    if (f == nullptr) return std::nullopt;
    if (i + 1 < word.size() && word[i + 1] == '=') return false;
    // Stops at the first valued letter, matching parseShorts, which lets such a flag take the rest
    // of the word.
    if (!f->boolean) return i + 1 == word.size();
  }
  // A cluster made only of booleans takes no value.
  return false;
}

base::Expected<std::vector<std::string>> Parser::parseWords(const Command& cmd, const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      // Everything after "--" is positional, even words that start with a dash.
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // Plain words and a lone "-" are positional arguments, kept in order.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
    } else if (word[1] == '-') {
      // The helpers may advance i past a value word they consume.
      TX_TRY_STATUS(parseLong(cmd, words, i));
    } else {
      TX_TRY_STATUS(parseShorts(cmd, words, i));
    }
  }
  return positional;
}

base::Status Parser::parseLong(const Command& cmd, const std::vector<std::string>& words, size_t& i) {
  const std::string_view word = words[i];
  std::string_view name = word.substr(2);
  // "---x" and "--=x" are syntax errors rather than unknown flags.
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(base::Errorf("bad flag syntax: {}", word));
  std::optional<std::string_view> value;
  if (const size_t eq = name.find('='); eq != std::string_view::npos) {
    // Only the first '=' splits, so "--set=a=b" gives the value "a=b", and "--name=" gives an
    // empty value.
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* f = cmd.lookup(name);
  if (f == nullptr) return base::Fail(base::Errorf("unknown flag: --{}", name));
  if (!value) {
    if (f->boolean) {
      // A boolean with no attached value is set true; in "--v false", "false" stays a positional
      // word.
      value = "true";
    } else if (i + 1 < words.size()) {
      // A valued flag takes the next word whatever it looks like, even "-x" or "--".
      value = words[++i];
    } else {
      return base::Fail(base::Errorf("flag needs an argument: {}", word));
    }
  }
  return setFlag(*f, *value);
}

// A cluster of shorthands: booleans may be combined ("-vq"); a flag with a value ends the
// cluster, taking the rest of the word ("-n5", "-n=5", "-n=") or the next word.
base::Status Parser::parseShorts(const Command& cmd, const std::vector<std::string>& words, size_t& i) {
  // rest shrinks as letters are consumed, so errors quote only the unconsumed part: for "-vx" with
  // an unknown x, the message names "-x".
  std::string_view rest = std::string_view(words[i]).substr(1);
  while (!rest.empty()) {
    const char c = rest[0];
    Flag* f = cmd.lookupShort(c);
    if (f == nullptr) return base::Fail(base::Errorf("unknown shorthand flag: {} in -{}", quoteShorthand(c), rest));
    std::string_view value;
    // An '=' after any letter, boolean or not, makes the remainder its value, so "-v=false" sets v
    // false.
    if (rest.size() >= 2 && rest[1] == '=') {
      value = rest.substr(2);
      rest = {};
    } else if (f->boolean) {
      value = "true";
      rest.remove_prefix(1);
    } else if (rest.size() > 1) {
      value = rest.substr(1);
      rest = {};
    } else if (i + 1 < words.size()) {
      // As with the long form, the next word is taken whatever it is.
      value = words[++i];
      rest = {};
    } else {
      return base::Fail(base::Errorf("flag needs an argument: {} in -{}", quoteShorthand(c), rest));
    }
    // Each letter is set as soon as it is read, so letters before an error stay set.
    TX_TRY_STATUS(setFlag(*f, value));
  }
  return {};
}

base::Status Parser::setFlag(Flag& f, std::string_view value) {
  // first is true until a successful set, letting list flags drop their default once; a failed set
  // leaves changed false.
  if (auto st = f.set(value, !f.changed); !st) {
    // The message then reads like: invalid argument "x" for "-n, --num" flag: followed by the
    // setter's error.
    const std::string shown = f.shorthand != '\0' ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
    return base::Fail(base::Wrap(std::move(st).error(), fmt::format("invalid argument {} for {} flag: ",
                                                                    base::Quote(value), base::Quote(shown))));
  }
  f.changed = true;
  return {};
}

base::Expected<int> Parser::Execute(Command& root, const std::vector<std::string>& args, const base::Context& ctx) {
  // The help command and flags are added before resolving, so "help" can be chosen as a subcommand
  // and --help or -h parse on every command.
  addHelpCommand(root);
  root.addHelpFlags();
  const Resolution r = resolve(root, args);
  Command& cmd = *r.cmd;
  // A group without a handler that is given an unknown word fails before any flag parsing, as in
  // "root frob".
  if (!cmd.handler_ && r.stray) return base::Fail(unknownCommand(*r.stray, cmd));

  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    // Subcommand names are removed; every other word, including flags placed before the
    // subcommand, is parsed against the chosen command.
    if (!r.commandWord[i]) words.push_back(args[i]);
  }
  TX_TRY(const std::vector<std::string> positional, parseWords(cmd, words));
  // A help request wins over argument rules and the handler, once all words have parsed.
  if (cmd.helpRequested_) {
    cmd.printHelp();
    return 0;
  }
  if (!cmd.handler_) {
    // A group given positional words, such as those after "--", reports the first as an unknown
    // command; with none, it prints its help and succeeds.
    if (!positional.empty()) return base::Fail(unknownCommand(positional[0], cmd));
    cmd.printHelp();
    return 0;
  }
  // The argument rule, when set, sees only the positional words.
  if (cmd.args_) TX_TRY_STATUS(cmd.args_(cmd, positional));
  return cmd.handler_(ctx, positional);
}

base::Expected<int> Execute(Command& root, const std::vector<std::string>& args, const base::Context& ctx) {
  return Parser::Execute(root, args, ctx);
}

}  // namespace tarvinex::cliparse
