/*
 * Exercises Execute against a small command tree. Each case builds a fresh Tree whose leaf
 * handlers record three things: the command path, the positional arguments and which flags Changed
 * reports. Every flag writes into one Values record. Cases compare the recording and the stored
 * values against expectations and check error texts word for word. They also check that nothing
 * but help reaches the output stream. Float parsing and float defaults in usage get their own
 * tables, since they build a one-command root instead of Tree.
 */
#include "cliparse/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tarvinex::cliparse {
namespace {

using namespace std::chrono_literals;

// Everything the tree's flags write; the initialisers are the defaults the tree registers.
struct Values {
  // Each initialiser must equal the default Tree registers for that flag. A case's designated
  // initialiser therefore lists only the fields it expects to change, and Values{} stands for all
  // defaults.
  std::string artifactDir = "artifacts";
  bool verbose = false;
  std::string name = "job";
  bool dryRun = false;
  std::chrono::nanoseconds timeout = 30s;
  int64_t quality = 80;
  std::vector<std::string> labels = {"default"};
  std::vector<std::string> notes;
  bool operator==(const Values&) const = default;
};

// What a leaf handler saw. changed holds flag names in the fixed order of the handler's probe
// list, not in command-line order, so "-vl a" expects {"verbose", "label"}.
struct Ran {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> changed;
  bool operator==(const Ran&) const = default;
};

// tarvinex (group; persistent --artifact-dir, -v/--verbose)
//   media (group) > convert <in>   -q/--quality int64, one argument
//   run <x>                         -n/--name, --dry-run, -t/--timeout; one argument
//   tag [labels]                    -l/--label (comma-split), --note (repeatable)
//   version                         no arguments
class Tree {
 public:
  // The constructor body runs after every member is initialised, so out and v already exist when
  // their addresses are given to the tree. Registering each flag overwrites the junk in v with its
  // default.
  Tree() {
    root.SetOutput(&out);
    root.PersistentFlags().StringFlag("artifact-dir", &v.artifactDir, "artifacts", "where results go");
    root.PersistentFlags().BoolFlag("verbose", &v.verbose, false, "say more", 'v');

    // media gets no handler, which makes it a group: naming it alone prints its help instead of
    // running anything.
    Command& media = root.AddCommand(std::make_unique<Command>("media", "Media tools"));
    Command& convert = leaf(media, "convert <in>", "Convert a file");
    convert.SetArgs(ExactArgs(1));
    // quality is local to convert, so before the word convert it is an unknown flag, as one error
    // case checks.
    convert.Flags().Int64Flag("quality", &v.quality, 80, "quality", 'q');

    Command& run = leaf(root, "run <x>", "Run a spec");
    run.SetArgs(ExactArgs(1));
    run.Flags().StringFlag("name", &v.name, "job", "job name", 'n');
    run.Flags().BoolFlag("dry-run", &v.dryRun, false, "pretend");
    run.Flags().DurationFlag("timeout", &v.timeout, 30s, "how long to wait", 't');

    Command& tag = leaf(root, "tag [labels]", "Tag things");
    // label starts from {"default"}; the slice cases expect the first occurrence to replace that
    // default rather than append to it.
    tag.Flags().StringSliceFlag("label", &v.labels, {"default"}, "labels to set", 'l');
    tag.Flags().StringArrayFlag("note", &v.notes, {}, "notes, one per flag");

    // With NoArgs any extra word fails; the error table shows it reported as an unknown command of
    // version.
    leaf(root, "version", "Print the version").SetArgs(NoArgs());
  }

  // Every call runs with the background context; the tree and v keep whatever this parse changed,
  // which is why each case builds a new Tree.
  base::Expected<int> Execute(const std::vector<std::string>& args) {
    return cliparse::Execute(root, args, base::Context::Background());
  }

  // Storage starts as junk so that the defaults seen are the ones registration wrote.
  Values v{.artifactDir = "?", .verbose = true, .name = "?", .dryRun = true, .timeout = 1ns, .quality = -1,
           .labels = {"?"}, .notes = {"?"}};
  Command root{"tarvinex", "Test tool"};
  std::ostringstream out;
  // Empty until some leaf handler runs; tests use it to tell a handler run apart from help or a
  // parse error.
  std::optional<Ran> ran;

 private:
  // Adds a child with a recording handler. c refers to the child owned through parent's
  // unique_ptr, so the captured reference stays valid for the Tree's lifetime.
  Command& leaf(Command& parent, std::string use, std::string shortText) {
    Command& c = parent.AddCommand(std::make_unique<Command>(std::move(use), std::move(shortText)));
    c.SetHandler([this, &c](const base::Context&, const std::vector<std::string>& args) -> base::Expected<int> {
      ran = Ran{c.CommandPath(), args, {}};
      // Probes every flag name in the tree, including names this command does not accept; the
      // expectations require Changed to be false for those.
      for (const char* f : {"artifact-dir", "verbose", "name", "dry-run", "timeout", "quality", "label", "note"}) {
        if (c.Changed(f)) ran->changed.push_back(f);
      }
      // The handler records before failing, so the "boom" case sees both the error and ran set.
      if (!args.empty() && args[0] == "boom") return base::Fail("boom failed");
      // "exit-N" asks the handler to return N as its exit code.
      if (!args.empty() && args[0].starts_with("exit-")) return std::stoi(args[0].substr(5));
      return 0;
    });
    return c;
  }
};

TEST(Execute, ParsesCommandsFlagsAndArguments) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    Ran want;
    Values values;
  };
  // Every case must succeed with exit code 0 and no output. In {"--artifact-dir", "run", "run",
  // "f"} the first run is consumed as the flag's value and the second selects the command. Words
  // after -- are plain arguments, never commands or flags.
  const std::vector<Case> cases = {
      {"defaults", {"run", "f"}, {"tarvinex run", {"f"}, {}}, {}},
      {"persistent before command", {"--artifact-dir", "x", "run", "f"}, {"tarvinex run", {"f"}, {"artifact-dir"}},
       {.artifactDir = "x"}},
      {"persistent after argument", {"run", "f", "--artifact-dir", "x"}, {"tarvinex run", {"f"}, {"artifact-dir"}},
       {.artifactDir = "x"}},
      {"persistent between group and leaf", {"media", "-v", "convert", "in"},
       {"tarvinex media convert", {"in"}, {"verbose"}}, {.verbose = true}},
      {"flag value that names a command is a value", {"--artifact-dir", "run", "run", "f"},
       {"tarvinex run", {"f"}, {"artifact-dir"}}, {.artifactDir = "run"}},
      {"--f=v", {"run", "--name=a=b", "f"}, {"tarvinex run", {"f"}, {"name"}}, {.name = "a=b"}},
      {"--f= is empty", {"run", "f", "--name="}, {"tarvinex run", {"f"}, {"name"}}, {.name = ""}},
      {"value may start with a dash", {"run", "--name", "-x", "f"}, {"tarvinex run", {"f"}, {"name"}},
       {.name = "-x"}},
      {"-s v", {"run", "-n", "a", "f"}, {"tarvinex run", {"f"}, {"name"}}, {.name = "a"}},
      {"-s=v", {"run", "-n=a", "f"}, {"tarvinex run", {"f"}, {"name"}}, {.name = "a"}},
      {"-sv", {"run", "-na", "f"}, {"tarvinex run", {"f"}, {"name"}}, {.name = "a"}},
      {"-s= is empty", {"run", "-n=", "f"}, {"tarvinex run", {"f"}, {"name"}}, {.name = ""}},
      {"last value wins", {"run", "--name", "a", "f", "-n", "b", "--name=c"}, {"tarvinex run", {"f"}, {"name"}},
       {.name = "c"}},
      {"-- ends flags", {"run", "--", "--name"}, {"tarvinex run", {"--name"}, {}}, {}},
      {"words after -- are not commands", {"tag", "--", "run", "-v"}, {"tarvinex tag", {"run", "-v"}, {}}, {}},
      {"lone dash is an argument", {"run", "-"}, {"tarvinex run", {"-"}, {}}, {}},
      {"bool takes no separate value", {"run", "--dry-run", "f"}, {"tarvinex run", {"f"}, {"dry-run"}},
       {.dryRun = true}},
      {"bool =false", {"--verbose=false", "run", "f"}, {"tarvinex run", {"f"}, {"verbose"}}, {}},
      {"bool =1", {"run", "f", "--dry-run=1"}, {"tarvinex run", {"f"}, {"dry-run"}}, {.dryRun = true}},
      {"bool =t", {"run", "f", "--dry-run=t"}, {"tarvinex run", {"f"}, {"dry-run"}}, {.dryRun = true}},
      {"bool =TRUE", {"run", "f", "--dry-run=TRUE"}, {"tarvinex run", {"f"}, {"dry-run"}}, {.dryRun = true}},
      {"bool =True then =F", {"run", "f", "--dry-run=True", "--dry-run=F"}, {"tarvinex run", {"f"}, {"dry-run"}},
       {}},
      {"bool shorthand =0", {"run", "f", "-v", "-v=0"}, {"tarvinex run", {"f"}, {"verbose"}}, {}},
      {"bool cluster then value", {"tag", "-vl", "a"}, {"tarvinex tag", {}, {"verbose", "label"}},
       {.verbose = true, .labels = {"a"}}},
      {"duration", {"run", "f", "--timeout", "1m30s"}, {"tarvinex run", {"f"}, {"timeout"}}, {.timeout = 90s}},
      {"duration attached", {"run", "-t1.5h", "f"}, {"tarvinex run", {"f"}, {"timeout"}}, {.timeout = 90min}},
      {"int64 negative", {"media", "convert", "--quality=-5", "in"}, {"tarvinex media convert", {"in"}, {"quality"}},
       {.quality = -5}},
      {"int64 hex and underscores", {"media", "convert", "in", "-q", "0x1_0"},
       {"tarvinex media convert", {"in"}, {"quality"}}, {.quality = 16}},
      {"int64 zero", {"media", "convert", "in", "-q0"}, {"tarvinex media convert", {"in"}, {"quality"}},
       {.quality = 0}},
      {"slice splits and accumulates, replacing the default", {"tag", "--label", "a,b", "-l", "c"},
       {"tarvinex tag", {}, {"label"}}, {.labels = {"a", "b", "c"}}},
      {"slice keeps empty parts", {"tag", "--label", "a,,b,"}, {"tarvinex tag", {}, {"label"}},
       {.labels = {"a", "", "b", ""}}},
      {"slice empty value clears", {"tag", "--label="}, {"tarvinex tag", {}, {"label"}}, {.labels = {}}},
      {"array appends without splitting", {"tag", "--note", "a,b", "--note=", "--note", "c"},
       {"tarvinex tag", {}, {"note"}}, {.notes = {"a,b", "", "c"}}},
      {"interspersed arguments", {"tag", "x", "--label", "a", "y", "-v", "z"},
       {"tarvinex tag", {"x", "y", "z"}, {"verbose", "label"}}, {.verbose = true, .labels = {"a"}}},
      {"subcommand name after the walk is an argument", {"tag", "run", "version"},
       {"tarvinex tag", {"run", "version"}, {}}, {}},
      {"--help=false runs the handler", {"run", "--help=false", "f"}, {"tarvinex run", {"f"}, {}}, {}},
      {"no arguments", {"version"}, {"tarvinex version", {}, {}}, {}},
  };
  // A fresh Tree per case, since parsing writes into v and marks flags as changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    const base::Expected<int> st = t.Execute(c.argv);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, 0);
    ASSERT_TRUE(t.ran.has_value());
    EXPECT_EQ(*t.ran, c.want);
    EXPECT_EQ(t.v, c.values);
    // Parsing writes nothing to the output; only help does.
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(Execute, ReportsErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
    bool handlerRuns = false;
  };
  // Messages are compared in full. "-vx" accepts -v and reports only the unknown letter as -x.
  // "9223372036854775808" is one past the largest int64, so it fails as out of range rather than
  // as invalid syntax.
  const std::vector<Case> cases = {
      {{"run", "f", "--nope"}, "unknown flag: --nope"},
      {{"run", "f", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "f", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "f", "-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "f", "---x"}, "bad flag syntax: ---x"},
      {{"run", "f", "--=x"}, "bad flag syntax: --=x"},
      // A leaf's own flag is not known before the leaf's word.
      {{"media", "--quality", "5", "convert", "in"}, "unknown flag: --quality"},
      {{"version", "--name", "x"}, "unknown flag: --name"},
      {{"run", "f", "--name"}, "flag needs an argument: --name"},
      {{"--artifact-dir"}, "flag needs an argument: --artifact-dir"},
      {{"run", "f", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"run", "f", "-vn"}, "flag needs an argument: 'n' in -n"},
      {{"media", "convert", "in", "--quality", "abc"},
       R"(invalid argument "abc" for "-q, --quality" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"media", "convert", "in", "-q="},
       R"(invalid argument "" for "-q, --quality" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {{"media", "convert", "in", "-q", "9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-q, --quality" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {{"media", "convert", "in", "-q", "1__0"},
       R"(invalid argument "1__0" for "-q, --quality" flag: strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {{"run", "f", "--dry-run=maybe"},
       R"(invalid argument "maybe" for "--dry-run" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      {{"run", "f", "--timeout", "soon"},
       R"(invalid argument "soon" for "-t, --timeout" flag: time: invalid duration "soon")"},
      {{"nope"}, R"(unknown command "nope" for "tarvinex")"},
      {{"nope", "--name", "x"}, R"(unknown command "nope" for "tarvinex")"},
      {{"-v", "nope"}, R"(unknown command "nope" for "tarvinex")"},
      {{"--", "run"}, R"(unknown command "run" for "tarvinex")"},
      {{"media", "nope"}, R"(unknown command "nope" for "tarvinex media")"},
      {{"media", "nope", "--help"}, R"(unknown command "nope" for "tarvinex media")"},
      {{"help", "nope"}, R"(unknown command "nope" for "tarvinex")"},
      {{"help", "media", "nope"}, R"(unknown command "nope" for "tarvinex media")"},
      {{"run"}, "accepts 1 arg(s), received 0"},
      {{"run", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"version", "x"}, R"(unknown command "x" for "tarvinex version")"},
      {{"run", "boom"}, "boom failed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Tree t;
    const base::Expected<int> st = t.Execute(c.argv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    // Only the boom case reaches the handler; every parse or argument-rule error must stop before
    // it.
    EXPECT_EQ(t.ran.has_value(), c.handlerRuns);
    EXPECT_EQ(t.out.str(), "");
  }
}

// A float flag reads Go's float literals, and refuses what JSON could not carry afterwards.
TEST(Execute, FloatFlagReadsGoLiteralsAndRefusesNonFinite) {
  struct Case {
    std::string value;
    double want = 0;
    std::string error;  // empty: accepted with `want`
  };
  // A case with an empty error must parse to want exactly. 4.9e-324 is the smallest positive
  // subnormal double and 1.7976931348623157e308 the largest finite one, so both pass while 1e400
  // and -1.8e308 overflow.
  const std::vector<Case> cases = {
      {"1", 1},
      {"-0.5", -0.5},
      {"+2.", 2},
      {".25", 0.25},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"1_000.5", 1000.5},
      {"0x1.8p1", 3},
      {"0X_1P-2", 0.25},
      {"1e-400", 0},  // underflow is zero, as in Go
      {"4.9e-324", 4.9e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"NaN", 0, "invalid syntax"},
      {"nan", 0, "invalid syntax"},
      {"Inf", 0, "value out of range"},
      {"-Infinity", 0, "value out of range"},
      {"+inf", 0, "value out of range"},
      {"1e400", 0, "value out of range"},
      {"-1.8e308", 0, "value out of range"},
      {"0x1p2000", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"1 ", 0, "invalid syntax"},
      {"1,5", 0, "invalid syntax"},
      {".", 0, "invalid syntax"},
      {"1e", 0, "invalid syntax"},
      {"1e+", 0, "invalid syntax"},
      {"0x1.8", 0, "invalid syntax"},  // hexadecimal needs its p exponent
      {"0x", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"1._5", 0, "invalid syntax"},
      {"--1", 0, "invalid syntax"},
      {"1.5.2", 0, "invalid syntax"},
      {"nan1", 0, "invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Built per case without Tree, so only the float flag is in play. speed starts at -7, and
    // registration must overwrite it with 1.0.
    Command root("tarvinex", "Test tool");
    std::ostringstream out;
    root.SetOutput(&out);
    double speed = -7;
    Command& say = root.AddCommand(std::make_unique<Command>("say", "Say"));
    say.Flags().Float64Flag("speed", &speed, 1.0, "speed");
    bool ran = false;
    say.SetHandler([&ran](const base::Context&, const std::vector<std::string>&) -> base::Expected<int> {
      ran = true;
      return 0;
    });
    // The --speed=value form hands even an empty or space-padded value to the parser unchanged.
    const base::Expected<int> st = cliparse::Execute(root, {"say", "--speed=" + c.value}, base::Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(speed, c.want);
      EXPECT_TRUE(ran);
    } else {
      ASSERT_FALSE(st);
      // The expected message is assembled from the value, so each reason is checked inside the
      // full wrapper text.
      EXPECT_EQ(st.error().Message(), "invalid argument \"" + c.value + "\" for \"--speed\" flag: " +
                                          "strconv.ParseFloat: parsing \"" + c.value + "\": " + c.error);
      EXPECT_FALSE(ran);
    }
  }
}

TEST(Execute, FloatFlagDefaultInUsage) {
  struct Case {
    double def;
    std::string shown;  // Go's %g, shortest
  };
  // shown follows the help text. A zero default shows nothing. The pairs 1e6 and 123456, and
  // 0.0001 and 0.00001, mark where %g switches to exponent form.
  const std::vector<Case> cases = {{1.0, " (default 1)"}, {0.5, " (default 0.5)"},      {0, ""},
                                   {1e6, " (default 1e+06)"}, {123456, " (default 123456)"},
                                   {0.0001, " (default 0.0001)"}, {0.00001, " (default 1e-05)"}};
  for (const Case& c : cases) {
    Command root("tarvinex", "Test tool");
    double v = 0;
    Command& say = root.AddCommand(std::make_unique<Command>("say", "Say"));
    say.Flags().Float64Flag("speed", &v, c.def, "how fast");
    say.SetHandler([](const base::Context&, const std::vector<std::string>&) -> base::Expected<int> { return 0; });
    // Registration alone writes the default; no Execute is needed to see it.
    EXPECT_EQ(v, c.def);
    // The match includes the padding between the type and the help, so the column layout is
    // checked too.
    EXPECT_NE(say.UsageText().find("--speed float64   how fast" + c.shown + "\n"), std::string::npos)
        << say.UsageText();
  }
}

// The handler's return becomes Execute's value: "exit-42" makes the run handler return 42, and
// Execute passes it through as a value, not as an error.
TEST(Execute, ReturnsTheHandlersExitCode) {
  for (int code : {0, 1, 2, 3, 42}) {
    Tree t;
    const base::Expected<int> st = t.Execute({"run", "exit-" + std::to_string(code)});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, code);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST(Execute, PrintsHelpWithoutRunningTheHandler) {
  // Root help lists a help command and -h, --help, neither of which Tree registers. The root's
  // persistent flags appear under Flags here but under Global Flags in every descendant. Groups
  // show [command] in the usage line, while leaves show their use text followed by [flags].
  const std::string rootUsage =
      "Test tool\n\n"
      "Usage:\n"
      "  tarvinex [command]\n"
      "\n"
      "Available Commands:\n"
      "  media    Media tools\n"
      "  run      Run a spec\n"
      "  tag      Tag things\n"
      "  version  Print the version\n"
      "  help     Help about any command\n"
      "\n"
      "Flags:\n"
      "      --artifact-dir string   where results go (default \"artifacts\")\n"
      "  -h, --help                  help for tarvinex\n"
      "  -v, --verbose               say more\n";
  const std::string mediaUsage =
      "Media tools\n\n"
      "Usage:\n"
      "  tarvinex media [command]\n"
      "\n"
      "Available Commands:\n"
      "  convert  Convert a file\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for media\n"
      "\n"
      "Global Flags:\n"
      "      --artifact-dir string   where results go (default \"artifacts\")\n"
      "  -v, --verbose               say more\n";
  const std::string convertUsage =
      "Convert a file\n\n"
      "Usage:\n"
      "  tarvinex media convert <in> [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help            help for convert\n"
      "  -q, --quality int64   quality (default 80)\n"
      "\n"
      "Global Flags:\n"
      "      --artifact-dir string   where results go (default \"artifacts\")\n"
      "  -v, --verbose               say more\n";
  const std::string runUsage =
      "Run a spec\n\n"
      "Usage:\n"
      "  tarvinex run <x> [flags]\n"
      "\n"
      "Flags:\n"
      "      --dry-run            pretend\n"
      "  -h, --help               help for run\n"
      "  -n, --name string        job name (default \"job\")\n"
      "  -t, --timeout duration   how long to wait (default 30s)\n"
      "\n"
      "Global Flags:\n"
      "      --artifact-dir string   where results go (default \"artifacts\")\n"
      "  -v, --verbose               say more\n";
  const std::string tagUsage =
      "Tag things\n\n"
      "Usage:\n"
      "  tarvinex tag [labels] [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help               help for tag\n"
      "  -l, --label strings      labels to set (default [default])\n"
      "      --note stringArray   notes, one per flag\n"
      "\n"
      "Global Flags:\n"
      "      --artifact-dir string   where results go (default \"artifacts\")\n"
      "  -v, --verbose               say more\n";
  struct Case {
    std::vector<std::string> argv;
    // A reference to one of the usage strings above, which outlive the table.
    const std::string& want;
  };
  // Empty argv prints root help because root is a group. Help wins over a missing or extra
  // argument. Flags given before help, such as --artifact-dir x, are still parsed.
  const std::vector<Case> cases = {
      {{}, rootUsage},
      {{"--help"}, rootUsage},
      {{"help"}, rootUsage},
      {{"media"}, mediaUsage},
      {{"-v", "media"}, mediaUsage},
      {{"media", "-h"}, mediaUsage},
      {{"help", "media"}, mediaUsage},
      {{"help", "media", "convert"}, convertUsage},
      {{"media", "convert", "--help"}, convertUsage},
      {{"run", "--help"}, runUsage},
      // Help wins over a missing argument.
      {{"run", "-h"}, runUsage},
      {{"run", "f", "extra", "-vh"}, runUsage},
      {{"--artifact-dir", "x", "help", "run"}, runUsage},
      {{"tag", "--help"}, tagUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    Tree t;
    const base::Expected<int> st = t.Execute(c.argv);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*st, 0);
    // When help is printed the handler never runs and the exit code is 0.
    EXPECT_FALSE(t.ran.has_value());
    EXPECT_EQ(t.out.str(), c.want);
  }
}

// Setting the printer on root alone must change help for a grandchild, whether it is reached by -h
// or by the help command.
TEST(Execute, ReplacedHelpFuncIsInherited) {
  Tree t;
  t.root.SetHelpFunc([](const Command& cmd, std::ostream& out) { out << "help of " << cmd.CommandPath() << "\n"; });
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"media", "convert", "-h"}, {"help", "media", "convert"}}) {
    // One Tree serves both runs, so the stream is emptied before each.
    t.out.str("");
    ASSERT_TRUE(t.Execute(argv));
    EXPECT_EQ(t.out.str(), "help of tarvinex media convert\n");
  }
  EXPECT_FALSE(t.ran.has_value());
}

}  // namespace
}  // namespace tarvinex::cliparse
