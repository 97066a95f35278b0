/*
 * Drives the command-line entry point in-process through runCLI, which gives ExecuteArgs string
 * streams for standard input, output and error, then returns the exit code with both captured
 * texts. The tests cover help and parser errors, reading a spec from a file or from "-", the
 * request size limit, and invalid specs answered with a one-line result document. They also check
 * that a cancelled root context stops every command before it writes. Further tests cover the JSON
 * encoder and strict decoder, and the default state directories derived from HOME, XDG_CACHE_HOME
 * and XDG_CONFIG_HOME. The Requests fixture writes request files into a temporary directory owned
 * by each test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/runtime.h"
#include "json/reader.h"
#include "localaction/result.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;

// Everything one in-process run leaves behind: the exit code plus the full text written to
// standard output and to standard error.
struct outcome {
  int code;
  std::string out;
  std::string err;
};

// The streams are locals, so the runtime's pointers into them are only used during the ExecuteArgs
// call; passing a cancelled ctx lets a test start a command whose root context has already ended.
outcome runCLI(const std::vector<std::string>& args, const std::string& input = "",
               const base::Context& ctx = base::Context::Background()) {
  std::istringstream in(input);
  std::ostringstream out, err;
  CommandRuntime rt;
  rt.stdinStream = &in;
  rt.stdoutStream = &out;
  rt.stderrStream = &err;
  int code = ExecuteArgs(ctx, rt, args);
  return {code, out.str(), err.str()};
}

// A minimal request with spec id "p" that probes the git tool; RequestSizeLimit pads this exact
// text up to the limit, so its size matters there.
const std::string kProbeGit =
    R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"p","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"inputs":{"tools":["git"]}})";

// Checks that the output is exactly one newline-terminated line before decoding; on a decode
// failure it records the error and returns an empty view, so the caller's later comparisons fail
// instead of crashing.
localaction::ResultView decode(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  auto r = localaction::DecodeResult(line);
  EXPECT_TRUE(r) << r.error().Message() << "\n" << line;
  return r ? r->View() : localaction::ResultView{};
}

// Request files in a temporary directory.
class Requests : public ::testing::Test {
 protected:
  // Writes the bytes unchanged in binary mode, replacing any file of the same name, and returns
  // the full path as a string ready to pass as a command argument.
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = tmp_.Path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  testsupport::TempDir tmp_;
  // Bound to the TempDir's path, so it relies on tmp_ being declared, and therefore constructed,
  // before it.
  const fs::path& dir_ = tmp_.Path();
};

TEST(Usage, HelpAndParserErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errContains;
  };
  // Help paths exit 0 and parser errors exit 3; in every case standard output stays empty, so help
  // text is searched for on standard error. The empty argument list prints the root description.
  const std::vector<Case> cases = {
      {{}, 0, "枢霁生态的本机确定性动作层"},
      {{"--help"}, 0, "run"},
      {{"-h"}, 0, "--artifact-dir"},
      {{"run", "--help"}, 0, "run <spec-file|->"},
      {{"help", "run"}, 0, "run <spec-file|->"},
      {{"nope"}, 3, "unknown command \"nope\" for \"tarvinex\""},
      {{"run"}, 3, "accepts 1 arg(s), received 0"},
      {{"run", "a", "b"}, 3, "accepts 1 arg(s), received 2"},
      {{"run", "--bogus", "x"}, 3, "unknown flag: --bogus"},
      {{"run", "x", "--artifact-dir"}, 3, "flag needs an argument: --artifact-dir"},
  };
  for (const auto& c : cases) {
    auto o = runCLI(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(o.code, c.code) << joined;
    EXPECT_EQ(o.out, "") << joined;
    EXPECT_NE(o.err.find(c.errContains), std::string::npos) << joined << ": " << o.err;
    // Parser errors must be a single line, while help text may span many.
    if (c.code == 3) {
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
  }
}

TEST_F(Requests, RunFromStdinAndFile) {
  auto viaStdin = runCLI({"run", "-"}, kProbeGit);
  EXPECT_EQ(viaStdin.code, 0) << viaStdin.err;
  EXPECT_EQ(decode(viaStdin.out).outcome, "passed");

  // The same spec read from a file, with the global flag before the subcommand, in --flag=value
  // form after the argument, and after "--", which ends flag parsing.
  std::string file = write("spec.json", kProbeGit);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", file}, {"--artifact-dir", "x", "run", file}, {"run", file, "--artifact-dir=x"}, {"run", "--", file}}) {
    auto o = runCLI(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(decode(o.out).spec.id, "p");
  }

  // " -" names a file, not standard input.
  auto spaced = runCLI({"run", " -"}, kProbeGit);
  EXPECT_EQ(spaced.code, 3);
  EXPECT_EQ(spaced.out, "");
  // The message repeats the path exactly as given, which is why two spaces follow "open".
  EXPECT_EQ(spaced.err, "open  -: no such file or directory\n");

  // A missing file is a usage failure with exit 3 and no document, unlike an invalid spec, which
  // still writes one.
  auto missing = runCLI({"run", (dir_ / "absent.json").string()});
  EXPECT_EQ(missing.code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "open " + (dir_ / "absent.json").string() + ": no such file or directory\n");
}

TEST_F(Requests, InvalidSpecsGiveDocuments) {
  struct Case {
    std::string in;
    std::string message;
  };
  // Each malformed input still exits 3 and writes one result document with outcome invalid and a
  // single invalid_spec diagnostic carrying the reader's message. The deep-nesting case hits the
  // depth limit; the NUL is shown escaped as \x00, and the invalid bytes and the lone surrogate
  // escape come back replaced.
  const std::vector<Case> cases = {
      {"not json", "invalid spec JSON: invalid character 'o' in literal null (expecting 'u')"},
      {kProbeGit + "{}", "invalid spec JSON: trailing JSON value"},
      {R"({"apiVersion":"tarvinex.localaction/v1","bogus":1})", "invalid spec JSON: json: unknown field \"bogus\""},
      {R"({"apiVersion":"tarvinex.localaction/v0"})", "unsupported apiVersion \"tarvinex.localaction/v0\""},
      {std::string(100000, '['), "invalid spec JSON: exceeded max depth"},
      {"{\"apiVersion\":\"\xff\xfe\"}", "unsupported apiVersion \"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"({"apiVersion":"\ud800"})", "unsupported apiVersion \"\xEF\xBF\xBD\""},
      {R"({"apiVersion":"a\u0000b"})", "unsupported apiVersion \"a\\x00b\""},
      {R"({"apiVersion":1e400})", "invalid spec JSON: json: cannot unmarshal number 1e400 into field Spec.apiVersion of type string"},
  };
  for (const auto& c : cases) {
    auto o = runCLI({"run", "-"}, c.in);
    // Only the first 40 bytes are printed on failure, so the 100000-byte case stays readable.
    EXPECT_EQ(o.code, 3) << c.in.substr(0, 40);
    auto v = decode(o.out);
    EXPECT_EQ(v.outcome, "invalid");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, "invalid_spec");
    EXPECT_EQ(v.diagnostics[0].message, c.message);
  }
}

TEST_F(Requests, RequestSizeLimit) {
  // Pads the spec with trailing spaces to exactly kMaxRequestBytes, which the assert pins at 8 <<
  // 20 = 8388608 bytes; whitespace after the JSON value is accepted, so this request still passes.
  std::string exact = kProbeGit + std::string(kMaxRequestBytes - kProbeGit.size(), ' ');
  ASSERT_EQ(exact.size(), 8u << 20);
  auto ok = runCLI({"run", write("exact.json", exact)});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(decode(ok.out).outcome, "passed");
  auto okStdin = runCLI({"run", "-"}, exact);
  EXPECT_EQ(okStdin.code, 0) << okStdin.err;
  EXPECT_EQ(decode(okStdin.out).outcome, "passed");
  // One byte past the limit is refused before parsing, for a file and for standard input alike,
  // with a plain message and no document.
  auto over = runCLI({"run", write("over.json", exact + " ")});
  EXPECT_EQ(over.code, 3);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "request exceeds 8 MiB limit\n");
  auto overStdin = runCLI({"run", "-"}, exact + " ");
  EXPECT_EQ(overStdin.code, 3);
  EXPECT_EQ(overStdin.out, "");
  EXPECT_EQ(overStdin.err, "request exceeds 8 MiB limit\n");
}

// Once the root context has ended (the program was asked to stop), no command writes a document.
TEST_F(Requests, NoDocumentAfterTheRootContextEnded) {
  // Cancelling before any run means each command sees an already ended context from its start.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // version and env probe take no request, so they show the rule is not limited to run.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"env", "probe", "--tool", "git"}, {"run", "-"}, {"run", write("spec.json", kProbeGit)}}) {
    // kProbeGit is fed as standard input in every case, though only "run -" reads it.
    auto o = runCLI(args, kProbeGit, ctx);
    EXPECT_EQ(o.code, 3) << args[0];
    EXPECT_EQ(o.out, "") << args[0];
    EXPECT_EQ(o.err, "context canceled\n") << args[0];
  }
}

// Characters such as < and & stay literal in the encoded output, and the document ends with a
// newline.
TEST(Documents, CommandLineKeepsMarkupLiteral) {
  struct Doc {
    std::string text;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("text", &Doc::text)); }
  };
  std::ostringstream out;
  ASSERT_TRUE(EncodeJSON(base::Context::Background(), out, Doc{"<a & b>"}));
  EXPECT_EQ(out.str(), "{\"text\":\"<a & b>\"}\n");
}

TEST(Documents, StrictDecodeTrailing) {
  struct Doc {
    std::string a;
    static constexpr auto JsonFields() { return std::make_tuple(json::Field("a", &Doc::a)); }
  };
  Doc d;
  // Whitespace after the value is allowed; a second value after it is refused.
  EXPECT_TRUE(json::DecodeStrict(R"({"a":"x"}  )", d));
  auto s = json::DecodeStrict(R"({"a":"x"}{})", d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "trailing JSON value");
}

TEST(Env, DefaultDirectories) {
  struct Case {
    const char* home;
    const char* cache;
    const char* config;
    std::string artifact, workspace, runbook, packs, platform, signingKey;
  };
  const std::string c = fs::current_path().string();
  // HOME=/h with no XDG variables puts cache paths under /h/.cache/tarvinex and config paths under
  // /h/.config/tarvinex. An empty XDG value is treated like an unset one, but a relative one drops
  // to the working-directory fallbacks instead of HOME. In those fallbacks, artifacts and
  // workspace stay relative while the rest are absolute under the current directory.
  const std::vector<Case> cases = {
      {"/h", nullptr, nullptr, "/h/.cache/tarvinex/artifacts", "/h/.cache/tarvinex/workspace", "/h/.cache/tarvinex/runbook",
       "/h/.config/tarvinex/capability-packs", "/h/.config/tarvinex/platform", "/h/.config/tarvinex/signing-key.json"},
      {"/h", "/xc", "/xg", "/xc/tarvinex/artifacts", "/xc/tarvinex/workspace", "/xc/tarvinex/runbook",
       "/xg/tarvinex/capability-packs", "/xg/tarvinex/platform", "/xg/tarvinex/signing-key.json"},
      {"/h", "", "", "/h/.cache/tarvinex/artifacts", "/h/.cache/tarvinex/workspace", "/h/.cache/tarvinex/runbook",
       "/h/.config/tarvinex/capability-packs", "/h/.config/tarvinex/platform", "/h/.config/tarvinex/signing-key.json"},
      {"", nullptr, nullptr, ".tarvinex-artifacts", ".tarvinex-workspace", c + "/.tarvinex-runbook",
       c + "/.tarvinex-capability-packs", c + "/.tarvinex-platform", c + "/.tarvinex/signing-key.json"},
      {"/h", "relative", "relative", ".tarvinex-artifacts", ".tarvinex-workspace", c + "/.tarvinex-runbook",
       c + "/.tarvinex-capability-packs", c + "/.tarvinex-platform", c + "/.tarvinex/signing-key.json"},
      {nullptr, "/xc", nullptr, "/xc/tarvinex/artifacts", "/xc/tarvinex/workspace", "/xc/tarvinex/runbook",
       c + "/.tarvinex-capability-packs", c + "/.tarvinex-platform", c + "/.tarvinex/signing-key.json"},
  };
  for (const auto& k : cases) {
    testsupport::ScopedEnv home("HOME", k.home);
    testsupport::ScopedEnv cache("XDG_CACHE_HOME", k.cache);
    testsupport::ScopedEnv config("XDG_CONFIG_HOME", k.config);
    EXPECT_EQ(DefaultArtifactDir(), k.artifact);
    EXPECT_EQ(DefaultWorkspaceStateDir(), k.workspace);
    EXPECT_EQ(DefaultRunbookStateDir(), k.runbook);
    EXPECT_EQ(DefaultCapabilityStoreDir(), k.packs);
    EXPECT_EQ(DefaultPlatformStateDir(), k.platform);
    // The signing key path follows the config directory, and the default policy path is
    // execution-policy.json in the key's directory.
    CommandRuntime rt;
    EXPECT_EQ(*rt.SigningKeyPath(), k.signingKey);
    EXPECT_EQ(*rt.ResolvedPolicyPath(), fs::path(k.signingKey).parent_path().string() + "/execution-policy.json");
  }
}

TEST(Env, PolicyPathAsTyped) {
  CommandRuntime rt;
  rt.policyPath = "rel/policy.json";
  EXPECT_EQ(rt.EffectivePolicyPath(), "rel/policy.json");
  // A typed relative policy path is kept as typed by EffectivePolicyPath; only ResolvedPolicyPath
  // makes it absolute against the current directory.
  EXPECT_EQ(*rt.ResolvedPolicyPath(), fs::current_path().string() + "/rel/policy.json");
}

}  // namespace
}  // namespace tarvinex::cli
