/*
 * Runs the local commands in-process and checks what they write. `execute` gives a fresh
 * `CommandRuntime` string streams for its three standard streams, runs the argument list through
 * `ExecuteArgs`, and returns the exit code with both outputs. `doc` parses standard output as one
 * JSON document. The cases cover three areas: the version document; repeated and comma-joined
 * `--tool` flags reaching the same spec digest; and evidence upload, from request validation
 * through a real HTTPS upload of collected files to a blocked run that uploads nothing.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/runtime.h"
#include "base/digest.h"
#include "json/reader.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::cli {
namespace {

// Exit code and the full text of both output streams from one in-process run.
struct ran {
  int code;
  std::string out;
  std::string err;
};

// The input string becomes standard input, so a command told to read "-" gets it. A new runtime is
// built on every call.
ran execute(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  CommandRuntime rt;
  rt.stdinStream = &in;
  rt.stdoutStream = &out;
  rt.stderrStream = &err;
  int code = ExecuteArgs(base::Context::Background(), rt, args);
  return {code, out.str(), err.str()};
}

// A parse failure records a test failure that shows the raw output, then returns an empty value,
// so the caller keeps running instead of stopping.
json::Value doc(const ran& r) {
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : json::Value{};
}

TEST(VersionCommand, Document) {
  auto r = execute({"version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.back(), '\n');
  auto v = doc(r);
  const json::Value* tool = v.Find("tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->Find("name")->text, "tarvinex");
  EXPECT_EQ(tool->Find("version")->text, "0.8.4");
  // Commit and date vary, so only their shape is checked: 40 characters for the commit, a date
  // that parses as RFC 3339.
  EXPECT_EQ(tool->Find("commit")->text.size(), 40u);
  EXPECT_TRUE(base::ParseRFC3339(tool->Find("date")->text)) << tool->Find("date")->text;
  EXPECT_EQ(json::Compact(*v.Find("profiles")), R"([{"id":"verification","available":true},{"id":"workspace","available":true}])");
  EXPECT_EQ(json::Compact(*v.Find("interfaces")), R"(["cli","mcp"])");
  // A stray positional argument is a usage error, exit code 3.
  EXPECT_EQ(execute({"version", "extra"}).code, 3);
}

TEST(EnvProbeCommand, ToolFlags) {
  // Runs are compared by the spec digest in provenance, so two flag spellings that produce the
  // same inputs must produce the same digest.
  auto digestOf = [](const ran& r) { return doc(r).Find("provenance")->Find("specDigest")->text; };
  auto repeated = execute({"env", "probe", "--tool", "git", "--tool", "node"});
  auto commas = execute({"env", "probe", "--tool=git,node"});
  EXPECT_EQ(repeated.code, 0) << repeated.err;
  EXPECT_EQ(digestOf(repeated), digestOf(commas));
  EXPECT_EQ(doc(repeated).Find("capabilities")->items.size(), 13u);

  // With no `--tool` the probe lists more capabilities than the two-tool run above.
  auto all = execute({"env", "probe"});
  EXPECT_EQ(all.code, 0);
  auto v = doc(all);
  EXPECT_EQ(v.Find("capabilities")->items.size(), 15u);
  EXPECT_EQ(v.Find("spec")->Find("id")->text, "env-probe");
  // The probe of no flag sends {} as its inputs.
  const std::string spec =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"env-probe","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"target":{},"inputs":{}})";
  // The digest is over the exact bytes of this compact spec text, so both key order and spacing
  // count.
  EXPECT_EQ(v.Find("provenance")->Find("specDigest")->text, base::DigestBytes(spec));

  // One bad name in a comma list fails the whole probe with exit 3. The diagnostic still arrives
  // as a JSON document on standard output.
  auto bad = execute({"env", "probe", "--tool", "git,nope"});
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(doc(bad).Find("diagnostics")->items[0].Find("message")->text, "unregistered or duplicate probe \"nope\"");
}

TEST(EvidenceUploadCommand, RequestsAndOutcomes) {
  const std::string probe =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"p","version":"1.0.0"},"action":{"id":"env.probe","version":"v1"},"inputs":{"tools":["git"]}})";
  // An unknown top-level field is refused while the request is decoded. Nothing goes to standard
  // output and one line goes to standard error.
  auto unknown = execute({"evidence", "upload", "-"}, R"({"spec":{},"targets":[],"extra":1})");
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "invalid evidence upload request: json: unknown field \"extra\"\n");

  struct Case {
    std::string request;
    std::string code;
  };
  // Each request decodes but fails validation: an empty target list, or no spec at all. Both give
  // exit 3, an empty receipt list, outcome invalid, and the named code as the last diagnostic.
  const std::vector<Case> cases = {
      {R"({"spec":)" + probe + R"(,"targets":[]})", "invalid_upload_targets"},
      {R"({"targets":[{"artifactId":"a","url":"https://127.0.0.1:1/a","storageRef":"s"}]})", "invalid_spec"},
  };
  for (const auto& c : cases) {
    auto r = execute({"evidence", "upload", "-"}, c.request);
    EXPECT_EQ(r.code, 3) << r.err;
    auto v = doc(r);
    EXPECT_EQ(json::Compact(*v.Find("receipts")), "[]");
    EXPECT_EQ(v.Find("result")->Find("outcome")->text, "invalid");
    EXPECT_EQ(v.Find("result")->Find("diagnostics")->items.back().Find("code")->text, c.code);
  }
}

// The road a user takes: collect files of a workspace, upload the copies to a real HTTPS store.
TEST(EvidenceUploadCommand, CollectedFilesToNginx) {
  using namespace testsupport;
  // Depends on the host: without the server binary the case is skipped, not failed.
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir work, store;
  Nginx nginx(store.Path());
  ASSERT_TRUE(nginx.Ready());
  // Certificate checks trust the test server's own certificate while this guard lives.
  ScopedEnv trust("SSL_CERT_FILE", nginx.CertFile().c_str());
  // The canonical form resolves links and relative parts in the temporary path, so the workspace
  // path sent in the spec is absolute and direct.
  const std::string ws = fs::canonical(work.Path()).string() + "/ws";
  fs::create_directories(ws + "/docs");
  // Markup characters in the content show that the stored copy matches byte for byte.
  std::ofstream(ws + "/docs/a.md") << "# a <b> & c\n";
  std::ofstream(ws + "/main.c") << "int main(void) { return 0; }\n";
  const std::string artifacts = work.Path().string() + "/artifacts";

  // Builds the upload request. A non-empty expected digest pins `main.c`'s sha256 in its input
  // entry; an empty one leaves the field out.
  auto request = [&](const std::string& expected) {
    std::string exp = expected.empty() ? "" : R"(,"expectedSha256":")" + expected + R"(")";
    return R"({"spec":{"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"ev","version":"1.0.0"},)"
           R"("action":{"id":"files.collect","version":"v1"},"target":{"workspace":")" + ws + R"("},)"
           R"("inputs":{"files":[{"id":"doc","path":"docs/a.md","kind":"documentation","mime":"text/markdown"},)"
           R"({"id":"src","path":"main.c","kind":"source","mime":"text/x-c")" + exp + R"(}]}},)"
           R"("targets":[{"artifactId":"doc","url":")" + nginx.URL("/runs/doc.md") + R"(","storageRef":"store://doc"},)"
           R"({"artifactId":"src","url":")" + nginx.URL("/runs/main.c") + R"(","storageRef":"store://src"}]})";
  };

  auto ok = execute({"--artifact-dir", artifacts, "evidence", "upload", "-"}, request(""));
  ASSERT_EQ(ok.code, 0) << ok.err << ok.out;
  auto v = doc(ok);
  const auto& receipts = v.Find("receipts")->items;
  ASSERT_EQ(receipts.size(), 2u);
  // What the store holds must equal the workspace files.
  EXPECT_EQ(ReadFile(nginx.Root() / "runs/doc.md"), ReadFile(ws + "/docs/a.md"));
  EXPECT_EQ(ReadFile(nginx.Root() / "runs/main.c"), ReadFile(ws + "/main.c"));
  // Receipts come back in target order, and each carries the digest of the stored file.
  EXPECT_EQ(receipts[0].Find("sha256")->text, Sha256sum((nginx.Root() / "runs/doc.md").string()));
  EXPECT_EQ(receipts[1].Find("sha256")->text, Sha256sum((nginx.Root() / "runs/main.c").string()));
  for (const auto& a : v.Find("result")->Find("artifacts")->items) {
    EXPECT_TRUE(a.Find("storageRef")->text.starts_with("store://")) << a.Find("storageRef")->text;
  }

  // A result that did not pass (a digest the spec pins no longer matches) uploads nothing.
  fs::remove_all(nginx.Root() / "runs");
  // A pinned digest of sixty-four zeros does not match `main.c`, so the collect run is blocked.
  // The result is exit 2, no receipts, and the directory removed above is never recreated.
  auto failed = execute({"--artifact-dir", artifacts, "evidence", "upload", "-"}, request("sha256:" + std::string(64, '0')));
  EXPECT_EQ(failed.code, 2) << failed.err;
  auto fv = doc(failed);
  EXPECT_EQ(fv.Find("result")->Find("outcome")->text, "blocked");
  EXPECT_EQ(json::Compact(*fv.Find("receipts")), "[]");
  EXPECT_FALSE(fs::exists(nginx.Root() / "runs"));
}

}  // namespace
}  // namespace tarvinex::cli
