#pragma once
// The program's command tree: commands with subcommands, local and persistent flags bound to
// caller-owned storage, argument rules, and usage text. Parsing follows pflag's syntax; the tree
// and its error texts follow cobra.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvinex::cliparse {

class Command;
class Parser;

// Runs a command; its value is the process exit code (a command that wrote a document returns
// the code of that document's outcome). An error ends the command before any document.
using Handler = std::function<base::Expected<int>(const base::Context& ctx, const std::vector<std::string>& args)>;
// Checks the positional arguments a command received.
using ArgRule = std::function<base::Status(const Command& cmd, const std::vector<std::string>& args)>;
// Writes the help of cmd to out.
using HelpFunc = std::function<void(const Command& cmd, std::ostream& out)>;

ArgRule NoArgs();
ArgRule ExactArgs(size_t n);
ArgRule RangeArgs(size_t min, size_t max);
ArgRule MinimumNArgs(size_t n);
ArgRule ArbitraryArgs();

struct Flag {
  std::string name;
  char shorthand = '\0';
  std::string help;
  // Shown after the name in usage; empty for booleans, which take no separate value.
  std::string type;
  // Shown as "(default ...)" in usage; empty when the default is the zero value.
  std::string defaultText;
  bool boolean = false;
  // Stores one occurrence's value; first is true for the first occurrence on the command line.
  std::function<base::Status(std::string_view value, bool first)> set;
  bool changed = false;
};

// Flags of one kind (local or persistent) of one command. Registering a flag writes its default
// to the target. A shorthand of '\0' means none.
class FlagSet {
 public:
  void StringFlag(std::string name, std::string* target, std::string def, std::string help, char shorthand = '\0');
  void BoolFlag(std::string name, bool* target, bool def, std::string help, char shorthand = '\0');
  void Int64Flag(std::string name, int64_t* target, int64_t def, std::string help, char shorthand = '\0');
  // Go's float syntax; NaN, the infinities and values beyond a double are refused.
  void Float64Flag(std::string name, double* target, double def, std::string help, char shorthand = '\0');
  void DurationFlag(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                    std::string help, char shorthand = '\0');
  // Repeatable; each occurrence appends its value as given.
  void StringArrayFlag(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                       std::string help, char shorthand = '\0');
  // Repeatable; each occurrence is split at commas and appended.
  void StringSliceFlag(std::string name, std::vector<std::string>* target, std::vector<std::string> def,
                       std::string help, char shorthand = '\0');

  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  void add(Flag f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  // use: the command's name, then a description of its arguments ("run <spec-file|->").
  Command(std::string use, std::string shortText);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& AddCommand(std::unique_ptr<Command> child);
  // Without a handler the command is a group: it only holds subcommands.
  void SetHandler(Handler h) { handler_ = std::move(h); }
  void SetArgs(ArgRule rule) { args_ = std::move(rule); }
  void SetLong(std::string text) { long_ = std::move(text); }
  // Where help goes; inherited by subcommands. Standard output when no command sets one.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Replaces the help printer; inherited by subcommands.
  void SetHelpFunc(HelpFunc f) { helpFunc_ = std::move(f); }

  FlagSet& Flags() { return flags_; }
  // Flags accepted by this command and every descendant.
  FlagSet& PersistentFlags() { return persistent_; }

  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  std::string Name() const;
  // Names from the root down to this command, space separated ("tarvinex media convert").
  std::string CommandPath() const;
  const Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }

  // True when the named flag, local or inherited, was given on the command line.
  bool Changed(std::string_view flagName) const;
  std::ostream& Out() const;
  // The default help: usage line, subcommands, local flags and inherited flags.
  std::string UsageText() const;

 private:
  friend class Parser;

  Command* child(std::string_view name) const;
  // The flag this command accepts for a long name or a shorthand (local first, then the nearest
  // persistent one).
  Flag* lookup(std::string_view name) const;
  Flag* lookupShort(char c) const;
  const HelpFunc& helpFunc() const;
  void printHelp() const;
  void addHelpFlags();

  std::string use_;
  std::string short_;
  std::string long_;
  Handler handler_;
  ArgRule args_;
  std::ostream* out_ = nullptr;
  HelpFunc helpFunc_;
  FlagSet flags_;
  FlagSet persistent_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  bool helpRequested_ = false;
};

// Parses args (without the program name) against the tree, then prints help (exit code 0) or runs
// the found command's handler and returns its exit code. A parse error or the handler's error
// otherwise; prints nothing but help.
base::Expected<int> Execute(Command& root, const std::vector<std::string>& args, const base::Context& ctx);

}  // namespace tarvinex::cliparse
