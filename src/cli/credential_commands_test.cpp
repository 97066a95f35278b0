// `credential guide` through the built program: one document line naming the handle's variable,
// or the plain refusal on standard error with exit code 3.

#include <gtest/gtest.h>

#include "base/process.h"

namespace tarvinex::cli {
namespace {

// Path of the built program under the build tree; these tests run it as a separate process rather
// than in-process.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// The first 32 hex digits of `printf %s HANDLE | sha256sum`, upper case.
std::string upperHex32(const std::string& handle) {
  // Gets the expected digits from sh and sha256sum, independent of the code under test; the handle
  // is passed as a positional argument to the script rather than spliced into its text.
  base::ProcessOptions spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "printf %s \"$1\" | sha256sum", "sh", handle};
  spec.timeout = std::chrono::seconds(10);
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r && r->exitCode == 0);
  // A failed hash run yields an empty string, which makes the document comparison fail rather than
  // crash.
  std::string hex = r ? r->stdoutData.substr(0, 32) : "";
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(CredentialGuideCommand, Program) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string handle;  // for a document; empty: a refusal
    std::string stderrText;
  };
  // Handles up to 512 bytes are accepted, with surrounding spaces kept as part of the handle and
  // its hash; empty, blank (including an ideographic space) and 513-byte handles are refused. The
  // last two cases check argument-count errors without pinning their text.
  const std::vector<Case> cases = {
      {{"credential", "guide", "openai-main"}, 0, "openai-main", ""},
      {{"credential", "guide", std::string(512, 'x')}, 0, std::string(512, 'x'), ""},
      {{"credential", "guide", " Spaced Handle "}, 0, " Spaced Handle ", ""},
      {{"credential", "guide", ""}, 3, "", "credential handle is invalid"},
      {{"credential", "guide", "   "}, 3, "", "credential handle is invalid"},
      {{"credential", "guide", "\u3000"}, 3, "", "credential handle is invalid"},
      {{"credential", "guide", std::string(513, 'x')}, 3, "", "credential handle is invalid"},
      {{"credential", "guide"}, 3, "", ""},
      {{"credential", "guide", "a", "b"}, 3, "", ""},
  };
  for (const auto& c : cases) {
    // The trace names the handle's length rather than the handle, so the 512-byte cases stay
    // readable.
    SCOPED_TRACE(c.args.size() > 2 ? "handle of " + std::to_string(c.args[2].size()) + " bytes" : "argument count");
    base::ProcessOptions spec;
    spec.path = kProgram;
    spec.argv = {kProgram};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    spec.timeout = std::chrono::seconds(30);
    auto r = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->exitCode.has_value());
    EXPECT_EQ(*r->exitCode, c.code) << r->stderrData;
    if (c.code == 0) {
      // The variable name is the fixed prefix plus the upper-case hash digits of the handle, and
      // the document carries no secret.
      EXPECT_EQ(r->stdoutData,
                R"({"apiVersion":"tarvinex.credential-guide/v1","kind":"CredentialBindingGuide",)"
                R"("accountSetup":"external-provider-or-orrel","credentialOwner":"caller-secret-store",)"
                R"("resolver":"process-environment","environmentVariable":"TARVINEX_CREDENTIAL_)" +
                    upperHex32(c.handle) +
                    R"(","resolverLeaseSeconds":300,"persistsSecret":false,"acceptsSecretInArgs":false,)"
                    R"("nextAction":"inject-secret-into-current-process-environment"})"
                    "\n");
      EXPECT_EQ(r->stderrData, "");
    } else {
      EXPECT_EQ(r->stdoutData, "");
      EXPECT_NE(r->stderrData, "");
      if (!c.stderrText.empty()) {
        EXPECT_NE(r->stderrData.find(c.stderrText), std::string::npos) << r->stderrData;
      }
    }
  }
}

}  // namespace
}  // namespace tarvinex::cli
