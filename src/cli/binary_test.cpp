// The installed program as a user meets it: standard streams, exit codes, SIGPIPE.

#include <gtest/gtest.h>

#include "base/process.h"
#include "json/reader.h"

namespace tarvinex::cli {
namespace {

const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

base::ProcessResult Program(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec;
  spec.path = kProgram;
  spec.argv = {kProgram};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdinData = std::move(input);
  spec.timeout = std::chrono::seconds(30);
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

TEST(Program, StreamsAndExitCodes) {
  const std::string probe =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"p","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"inputs":{"tools":["git"]}})";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    bool document;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, false},
      {{"--help"}, std::nullopt, 0, false},
      {{"run", "--help"}, std::nullopt, 0, false},
      {{"run", "-"}, probe, 0, true},
      {{"run", "-"}, "not json", 3, true},
      {{"run", "-"}, std::nullopt, 3, true},  // standard input is empty
      {{"run", "/nonexistent/spec.json"}, std::nullopt, 3, false},
      {{"bogus"}, std::nullopt, 3, false},
      {{"version"}, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    auto r = Program(c.args, c.input);
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_TRUE(r.exitCode.has_value()) << name;
    EXPECT_EQ(*r.exitCode, c.code) << name << ": " << r.stderrData;
    if (c.document) {
      ASSERT_FALSE(r.stdoutData.empty()) << name;
      EXPECT_EQ(r.stdoutData.find('\n'), r.stdoutData.size() - 1) << name;
      EXPECT_TRUE(json::Parse(r.stdoutData)) << name;
    } else {
      EXPECT_EQ(r.stdoutData, "") << name;
      EXPECT_FALSE(r.stderrData.empty()) << name;
    }
  }
}

TEST(Program, ReaderThatGoesAway) {
  // A reader that closes its end early must not kill the program with SIGPIPE (exit 141).
  base::ProcessOptions spec;
  spec.path = "/bin/bash";
  spec.argv = {"/bin/bash", "-c", "for i in 1 2 3 4 5; do \"$0\" version | true; echo ${PIPESTATUS[0]}; done", kProgram};
  auto r = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(r);
  for (char c : r->stdoutData) {
    if (c != '\n') {
      EXPECT_TRUE(c == '0' || c == '3') << r->stdoutData;
    }
  }
}

}  // namespace
}  // namespace tarvinex::cli
