// Feeds arbitrary lines to an agent-server session whose engines work over temporary directories,
// once as they come and once after a completed handshake. Beyond not crashing: every line written
// is one JSON object naming "jsonrpc" "2.0" with exactly one of "result" and "error", and no line
// read gets more than one reply.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "capabilitypack/store.h"
#include "json/reader.h"
#include "localaction/engine.h"
#include "mcp/server.h"
#include "mcp/unavailable.h"

using namespace tarvinex;

namespace {

// Any failed step aborts the run, so an input that breaks an invariant shows up as a crash the
// fuzzer records.
void check(bool ok) {
  if (!ok) std::abort();
}

const mcp::Server& server() {
  // Built on first call and kept for the whole process, so every input is served by one server
  // over one temporary root; if mkdtemp, an engine or the server cannot be made, check aborts.
  static const mcp::Server* s = [] {
    static std::string root = [] {
      std::string tmpl = "/tmp/tarvinex-mcp-fuzz-XXXXXX";
      check(::mkdtemp(tmpl.data()) != nullptr);
      return tmpl;
    }();
    const localaction::Tool tool{.name = "tarvinex", .version = "0.0.0", .build = ""};
    auto verification = localaction::NewEngine({.tool = tool, .interface = "mcp", .artifactDir = root + "/artifacts"});
    check(bool(verification));
    auto packs = capabilitypack::NewManager(root + "/packs");
    check(bool(packs));
    auto workspace = mcp::UnavailableWorkspaceEngine(tool, "mcp");
    // The otherwise unavailable workspace engine still answers with the pack catalog, read from a
    // copy of the manager captured in the lambda.
    workspace.capabilityPacks = [m = *packs] { return m.Catalog(); };
    auto made = mcp::NewServer({.tool = tool,
                                .verification = *verification,
                                .workspace = workspace,
                                .runbook = mcp::UnavailableRunbookEngine(tool, "mcp"),
                                .artifactDir = root + "/artifacts"});
    check(bool(made));
    return new mcp::Server(std::move(*made));
  }();
  return *s;
}

void session(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  check(bool(server().Serve(base::Context::Background(), in, out)));
  const std::string written = out.str();
  // lines starts at 1 because the text after the last newline also counts as a line: "a\nb" and
  // "a\n" both count 2.
  size_t lines = 1, replies = 0, start = 0;
  for (char c : input) lines += c == '\n';
  while (start < written.size()) {
    const size_t nl = written.find('\n', start);
    // Every reply must end in a newline; a trailing unterminated reply aborts.
    check(nl != std::string::npos);
    auto v = json::Parse(std::string_view(written).substr(start, nl - start));
    check(v && v->IsObject());
    const json::Value* version = v->Find("jsonrpc");
    check(version != nullptr && version->text == "2.0" && v->Find("id") != nullptr);
    // Comparing the two presence tests with != is an exclusive or, so a reply with both members or
    // with neither fails.
    check((v->Find("result") != nullptr) != (v->Find("error") != nullptr));
    replies++;
    start = nl + 1;
  }
  // Replies may be fewer than lines, since a line can get no reply, but never more.
  check(replies <= lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  session(input);
  // Prefixing a handshake lets the same input reach the post-handshake paths; the two prefix lines
  // are counted with the input's lines in session's bound.
  session(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n" +
      input);
  return 0;
}
