// The installed program as a user meets it: standard streams, exit codes, SIGPIPE, a full disk,
// the request size limit.

#include <gtest/gtest.h>

#include <fstream>

#include "base/process.h"
#include "json/reader.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

// Path of the built program under the build tree. Every test here runs this binary as a separate
// process rather than calling library code.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// Runs the program with the given arguments placed after argv[0], feeding input on standard input
// when it is present, with a 30-second timeout. If the process cannot be started, the expectation
// records the error and a default-constructed result comes back so the caller's loop can still
// name the case.
base::ProcessResult program(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec;
  spec.path = kProgram;
  // argv[0] is the program path itself, so the appended arguments become argv[1] onward.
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
  // Exit 3 covers every refused request in this table: text that is not JSON, empty standard
  // input, a missing file and an unknown command. Help and the bare program print to standard
  // error with exit 0 and leave standard output empty.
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
    auto r = program(c.args, c.input);
    // Label for failure messages built from the first two arguments. For example, {"run", "-"}
    // gives "run -" and no arguments gives "(none)".
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ASSERT_TRUE(r.exitCode.has_value()) << name;
    EXPECT_EQ(*r.exitCode, c.code) << name << ": " << r.stderrData;
    if (c.document) {
      ASSERT_FALSE(r.stdoutData.empty()) << name;
      // The first newline must be the last byte, so the answer is exactly one line ending in a
      // newline. For "{}\n", of size 3, the newline is found at index 2.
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
  // bash -c hands the trailing argument to the script as $0, so "$0" is the program. `true` exits
  // without reading, which closes the pipe early. PIPESTATUS[0] then prints the program's own exit
  // status once per run.
  spec.argv = {"/bin/bash", "-c", "for i in 1 2 3 4 5; do \"$0\" version | true; echo ${PIPESTATUS[0]}; done", kProgram};
  auto r = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(r);
  // Every printed digit must be 0 or 3, so a status such as 141 fails on its '1' and '4'.
  for (char c : r->stdoutData) {
    if (c != '\n') {
      EXPECT_TRUE(c == '0' || c == '3') << r->stdoutData;
    }
  }
}

// The error the write returned, not a closed reader's.
TEST(Program, FullDisk) {
  // Writes to /dev/full fail with ENOSPC. exec replaces the shell, so the exit code seen is the
  // program's own.
  auto r = base::RunProcess(base::Context::Background(),
                            {.path = "/bin/sh", .argv = {"/bin/sh", "-c", "exec \"$0\" version >/dev/full", kProgram}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->exitCode.has_value()) << r->FailureText();
  EXPECT_EQ(*r->exitCode, 3);
  // Compared byte for byte, including the single trailing newline.
  EXPECT_EQ(r->stderrData, "write /dev/stdout: no space left on device\n");
}

// The limit edge, from a file and from standard input (a pipe): 8 MiB is read, one byte more is
// refused before anything runs.
TEST(Program, RequestSizeLimit) {
  const std::string probe =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"p","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"inputs":{"tools":["git"]}})";
  // 8u << 20 is 8,388,608 bytes. The probe is padded with trailing spaces, which JSON allows, so
  // the document stays valid at exactly the limit.
  const std::string exact = probe + std::string((8u << 20) - probe.size(), ' ');
  testsupport::TempDir tmp;
  const std::string exactFile = (tmp.Path() / "exact.json").string();
  const std::string overFile = (tmp.Path() / "over.json").string();
  std::ofstream(exactFile, std::ios::binary) << exact;
  // The same bytes plus one space, 8,388,609 in all.
  std::ofstream(overFile, std::ios::binary) << exact << ' ';
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"file of 8 MiB", {"run", exactFile}, std::nullopt, true},
      {"stdin of 8 MiB", {"run", "-"}, exact, true},
      {"file of 8 MiB + 1", {"run", overFile}, std::nullopt, false},
      {"stdin of 8 MiB + 1", {"run", "-"}, exact + " ", false},
  };
  for (const auto& c : cases) {
    auto r = program(c.args, c.input);
    ASSERT_TRUE(r.exitCode.has_value()) << c.name;
    if (c.accepted) {
      EXPECT_EQ(*r.exitCode, 0) << c.name << ": " << r.stderrData;
      // Accepted input must actually run the probe to a passed outcome, not merely get past the
      // size check.
      EXPECT_NE(r.stdoutData.find("\"outcome\":\"passed\""), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(*r.exitCode, 3) << c.name;
      EXPECT_EQ(r.stdoutData, "") << c.name;
      // Refused input produces nothing on standard output and only this exact line on standard
      // error.
      EXPECT_EQ(r.stderrData, "request exceeds 8 MiB limit\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvinex::cli
