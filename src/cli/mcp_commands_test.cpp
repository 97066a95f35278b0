// `tarvinex mcp serve` as an agent meets it: raw lines in, reply lines out, the exit code, and
// what the engines' children may touch of the server's standard streams.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/digest.h"
#include "base/process.h"
#include "base/text.h"
#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "json/reader.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;

// The built program, run as a separate process so that exit codes and real pipes are what gets
// exercised.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// Handshake lines that open every session. Each ends in a newline because the transport reads one
// message per line.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"t"}}})"
    "\n";
const std::string kReady = R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
// A ping and its exact reply. They serve as markers that the server is still reading after the
// request before them.
const std::string kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n";
const std::string kPong = R"({"jsonrpc":"2.0","id":"p","result":{}})" "\n";

// The fixture's temporary directory serves both as HOME for the child and as scratch space for
// workspace files.
class Serve : public ::testing::Test {
 protected:
  // A private home for the program's default directories, and PATH with a directory of our own first.
  base::ProcessResult run(std::vector<std::string> args, std::optional<std::string> input,
                          const std::string& pathPrefix = "") {
    // The environment given here replaces the inherited one, so variables not listed are absent in
    // the child. A failed launch records a failure and returns an empty result.
    base::ProcessOptions spec;
    spec.path = kProgram;
    spec.argv = {kProgram};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const std::string home = dir_.Path().string();
    const char* path = std::getenv("PATH");
    spec.env = std::vector<std::string>{"HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache",
                                        "XDG_CONFIG_HOME=" + home + "/config",
                                        "PATH=" + pathPrefix + (path != nullptr ? path : "/usr/bin:/bin")};
    spec.stdinData = std::move(input);
    // 64 << 20 is 64 MiB of captured output; the 60 second timeout bounds a server that never
    // exits.
    spec.maxOutputBytes = 64 << 20;
    spec.timeout = std::chrono::seconds(60);
    auto r = base::RunProcess(base::Context::Background(), spec);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  // Each reply must end in a newline: a trailing fragment fails the check and ends the split. A
  // line that is not a JSON-RPC object is reported and dropped, so later count checks fail too.
  std::vector<json::Value> replies(const std::string& out) {
    std::vector<json::Value> all;
    size_t start = 0;
    while (start < out.size()) {
      const size_t nl = out.find('\n', start);
      EXPECT_NE(nl, std::string::npos) << "unterminated reply";
      if (nl == std::string::npos) break;
      auto v = json::Parse(std::string_view(out).substr(start, nl - start));
      EXPECT_TRUE(v && v->IsObject() && v->Find("jsonrpc") != nullptr) << out.substr(start, nl - start);
      if (v) all.push_back(*v);
      start = nl + 1;
    }
    return all;
  }

  testsupport::TempDir dir_;
};

TEST_F(Serve, TransportOtherThanStdio) {
  // The leading-space, upper-case and empty values are all refused, so the transport value is
  // compared exactly as given.
  for (const std::string value : {" stdio", "STDIO", "sse", ""}) {
    // Whatever the program left unread is still in the pipe when it has gone.
    base::ProcessOptions spec;
    spec.path = "/bin/sh";
    // A shell sits around the program so the pipe can be read after the program exits. Output of
    // "rc=3" then "unread" shows it exits with 3 without taking any input.
    spec.argv = {"/bin/sh", "-c", R"(printf 'unread\n' | { "$0" mcp serve --transport="$1"; echo "rc=$?"; cat; })",
                 kProgram, value};
    spec.timeout = std::chrono::seconds(60);
    auto r = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdoutData, "rc=3\nunread\n") << value;
    // The message quotes the value with `base::Quote`, the empty value included.
    EXPECT_EQ(r->stderrData, "unsupported MCP transport " + base::Quote(value) + ": only stdio is enabled\n");
  }
}

TEST_F(Serve, InputThatEndsAtOnce) {
  // With empty input the server ends with exit 0 and writes nothing on either stream.
  auto r = run({"mcp", "serve"}, "");
  EXPECT_EQ(r.exitCode, 0) << r.stderrData;
  EXPECT_EQ(r.stdoutData, "");
  EXPECT_EQ(r.stderrData, "");
}

TEST_F(Serve, RawLines) {
  struct Case {
    std::string line;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E+2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1E+2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":12345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"\u0041","method":"ping"})", R"({"jsonrpc":"2.0","id":"\u0041","result":{}})"},
      {R"({"jsonrpc":"2.0", "id" : "<a&b>" ,"method":"ping"})", R"({"jsonrpc":"2.0","id":"\u003ca\u0026b\u003e","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"}{})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"jsonrpc":"2.0","method":"tools/list"})", ""},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"system.capabilities","_meta":"x"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid tool call parameters"}})"},
  };
  // `want` holds only the lines between the initialize reply and the final call's reply.
  std::string input = kInit + kReady, want;
  for (const auto& c : cases) {
    input += c.line + "\n" + kPing;
    if (!c.want.empty()) want += c.want + "\n";
    want += kPong;
  }
  // _meta as an object, as the SDK sends a progress token.
  input += R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"system.capabilities","arguments":{},"_meta":{"progressToken":3}}})"
           "\n";
  auto r = run({"mcp", "serve"}, input);
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  // `first` skips the initialize reply. `last` is where the final line starts: the search begins
  // before its closing newline. The slice between them therefore holds every case reply and pong.
  const size_t first = r.stdoutData.find('\n') + 1;
  const size_t last = r.stdoutData.rfind('\n', r.stdoutData.size() - 2) + 1;
  EXPECT_EQ(r.stdoutData.substr(first, last - first), want);
  auto all = replies(r.stdoutData);
  ASSERT_FALSE(all.empty());
  const json::Value& call = all.back();
  // The final call, whose `_meta` is an object, gets a result that has no `isError` member.
  ASSERT_NE(call.Find("result"), nullptr) << r.stdoutData.substr(last);
  EXPECT_EQ(call.Find("result")->Find("isError"), nullptr);
}

TEST_F(Serve, LongLines) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The first line has (8 << 20) - 1 bytes, 8 MiB with its newline, and is answered along with the
  // ping after it. The second line has one more space; the server stops with exit 3 and a message
  // containing "exceeds", and leaves the last ping unanswered.
  const std::string longest = ping + std::string((8 << 20) - 1 - ping.size(), ' ');
  auto r = run({"mcp", "serve"}, longest + "\n" + kPing + longest + " \n" + kPing);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutData, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n" + kPong);
  EXPECT_NE(r.stderrData.find("exceeds"), std::string::npos) << r.stderrData;
}

TEST_F(Serve, SpacedArgumentsDigestAsSent) {
  const std::string root = dir_.Path().string();
  std::ofstream(root + "/a.txt") << "a\n";
  const std::string spec =
      R"({ "apiVersion": "tarvinex.localaction/v1", "kind": "ActionSpec", "metadata": {"id": "m\u0041", "version": "1.0.0"},)"
      R"( "action": {"id": "files.manifest", "version": "v1"}, "target": {"workspace": ")" + root +
      R"("}, "inputs": {"files": [{"id": "a", "path": "a.txt", "kind": "text", "mime": "text/plain"}]} })";
  auto r = run({"mcp", "serve"}, kInit + kReady +
                                     R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"verification.run","arguments": )" +
                                     spec + " }}\n");
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  auto all = replies(r.stdoutData);
  ASSERT_EQ(all.size(), 2u);
  const json::Value* doc = all[1].Find("result")->Find("structuredContent");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Find("outcome")->text, "passed");
  const std::string digest = doc->Find("provenance")->Find("specDigest")->text;
  EXPECT_EQ(digest, base::DigestBytes(spec));
  // The same text through the run command must give the same digest, so the two entry points
  // digest alike.
  auto cli = run({"run", "-"}, spec);
  ASSERT_EQ(cli.exitCode, 0) << cli.stderrData;
  auto cliDoc = json::Parse(cli.stdoutData);
  ASSERT_TRUE(cliDoc);
  EXPECT_EQ(cliDoc->Find("provenance")->Find("specDigest")->text, digest);
}

// A probed tool that reads its standard input and writes to its standard output: it must see
// neither the server's input (it would swallow the next request) nor its output.
TEST_F(Serve, ChildrenNeverShareTheStreams) {
  // A fake git in a private directory that `run` places first on PATH.
  const fs::path bin = dir_.Path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "git");
    // The script copies its standard input to its output, then prints a line that is not JSON,
    // then a version line.
    s << "#!/bin/sh\ncat\necho 'not a reply'\necho 'git version 9.9.9'\n";
  }
  ::chmod((bin / "git").c_str(), 0755);
  const std::string probe =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"p","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"inputs":{"tools":["git"]}})";
  // Most of the ping is still in the pipe while the tool runs: a child holding the server's input
  // would swallow it.
  const std::string paddedPing = R"({"jsonrpc":"2.0","id":"p","method":"ping")" + std::string(1 << 20, ' ') + "}\n";
  auto r = run({"mcp", "serve"},
               kInit + kReady + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"verification.run","arguments":)" +
                   probe + "}}\n" + paddedPing,
               bin.string() + ":");
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  auto all = replies(r.stdoutData);
  // There are three replies: initialize, the call, and the padded ping. The ping's reply shows the
  // child did not consume it.
  ASSERT_EQ(all.size(), 3u) << r.stdoutData;
  const json::Value* doc = all[1].Find("result")->Find("structuredContent");
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->Find("outcome")->text, "passed");
  // The fake's version string reaches the output, which proves the fake ran rather than a real
  // git.
  EXPECT_NE(r.stdoutData.find("9.9.9"), std::string::npos) << "the stand-in did not run";
  // Its output is inside the result document, never a line of its own.
  EXPECT_EQ(r.stdoutData.find("\nnot a reply"), std::string::npos);
  // Together with the check above: no output line begins with the script's text.
  EXPECT_FALSE(r.stdoutData.starts_with("not a reply"));
  // The last line is the pong to the padded ping.
  EXPECT_TRUE(r.stdoutData.ends_with(kPong));
}

TEST_F(Serve, InstalledPacksInTheCapabilityDocument) {
  const std::string call =
      kInit + kReady + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"system.capabilities"}})" "\n";
  // Runs one session and returns `capabilityPacks` from the capability document, or an empty list
  // when any part is missing.
  const auto packs = [&] {
    auto r = run({"mcp", "serve"}, call);
    EXPECT_EQ(r.exitCode, 0) << r.stderrData;
    auto all = replies(r.stdoutData);
    EXPECT_EQ(all.size(), 2u);
    const json::Value* doc = all.size() == 2 ? all[1].Find("result")->Find("structuredContent") : nullptr;
    return doc != nullptr && doc->Find("capabilityPacks") != nullptr ? doc->Find("capabilityPacks")->items
                                                                     : std::vector<json::Value>{};
  };
  // A fresh HOME starts with no packs.
  EXPECT_EQ(packs().size(), 0u);
  // Installs under the fixture's XDG_CONFIG_HOME, which the next server run reads.
  auto manager = capabilitypack::NewManager((dir_.Path() / "config/tarvinex/capability-packs").string());
  ASSERT_TRUE(manager) << manager.error().Message();
  auto installed = builtinpack::InstallMiniMax(&*manager);
  ASSERT_TRUE(installed) << installed.error().Message();
  const auto items = packs();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Find("pack")->Find("id")->text, builtinpack::kMiniMaxPackID);
  EXPECT_TRUE(items[0].Find("available")->boolean);
}

namespace {
// Tool names in the order `tools/list` gave them; empty when the reply has no result or no tools.
std::vector<std::string> toolNames(const json::Value& reply) {
  std::vector<std::string> out;
  const json::Value* result = reply.Find("result");
  const json::Value* tools = result != nullptr ? result->Find("tools") : nullptr;
  if (tools == nullptr) return out;
  for (const auto& t : tools->items) out.push_back(t.Find("name")->text);
  return out;
}
const std::string kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
}  // namespace

TEST_F(Serve, UnusableMediaAddressServesTheFixedTools) {
  // The ftp address fails when the media client is built. A warning line goes to standard error
  // and only these eight fixed tools are listed.
  auto r = run({"--media-base-url", "ftp://127.0.0.1:1", "mcp", "serve"}, kInit + kReady + kList);
  EXPECT_EQ(r.exitCode, 0) << r.stderrData;
  EXPECT_TRUE(r.stderrData.starts_with("媒体工具未启用：")) << r.stderrData;
  EXPECT_TRUE(r.stderrData.ends_with("\n"));
  auto all = replies(r.stdoutData);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(toolNames(all[1]),
            (std::vector<std::string>{"runbook.apply", "runbook.rollback", "system.capabilities", "verification.run",
                                      "workspace.adapter.call", "workspace.process.run", "workspace.provider.call",
                                      "workspace.script.run"}));
}

TEST_F(Serve, NotSignedInListsMediaToolsAndAnswersAToolError) {
  // Nothing listens on these addresses; not being signed in stops every call before it is sent.
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"media.job.status","arguments":{"jobId":"j1"}}})"
      "\n";
  // Both addresses name a port with nothing listening. The client still builds, so media tools are
  // listed, and the call stops at sign-in before any request is sent.
  auto r = run({"--media-base-url", "http://127.0.0.1:1", "--account-base-url", "http://127.0.0.1:1", "mcp", "serve"},
               kInit + kReady + kList + call);
  EXPECT_EQ(r.exitCode, 0) << r.stderrData;
  EXPECT_EQ(r.stderrData, "");
  auto all = replies(r.stdoutData);
  ASSERT_EQ(all.size(), 3u);
  auto names = toolNames(all[1]);
  // Fourteen names: the fixed tools plus the media tools. Media names start the list.
  ASSERT_EQ(names.size(), 14u);
  EXPECT_EQ(names[0], "media.capabilities");
  EXPECT_EQ(names[5], "media.reconciling");
  const json::Value* result = all[2].Find("result");
  ASSERT_NE(result, nullptr);
  // A tool failure is a normal JSON-RPC result with `isError` true. Its structured content carries
  // the sign-in code and outcome blocked, and the exit code stays 0.
  EXPECT_TRUE(result->Find("isError")->boolean);
  EXPECT_EQ(result->Find("structuredContent")->Find("code")->text, "platform_not_signed_in");
  EXPECT_EQ(result->Find("structuredContent")->Find("outcome")->text, "blocked");
}

}  // namespace
}  // namespace tarvinex::cli
