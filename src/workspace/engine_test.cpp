// The workspace engine end to end with the real bwrap: grants issued by the grant layer, a policy
// on disk, runs in the sandbox, artifacts, audit and replay.

#include "workspace/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "json/bind.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"
#include "workspace/engine_testing.h"

namespace tarvinex::workspace {
namespace {

namespace fs = std::filesystem;
using localaction::ResultView;
using testing::Machine;

// The tool identity given to every engine built here; the tests only pass it through and never
// inspect it.
const localaction::Tool kTool{"tarvinex", "0.8.4", "abc@2026-01-01"};

// Parent directories are created first, and the permissions are set after the bytes are written,
// so a file meant to be owner_all still gets its content. The default mode has no execute bit,
// which is what makes a script written with it "not a runnable regular file" in the plan cases.
void writeFile(const std::string& path, std::string_view bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  fs::permissions(path, perms);
}

// Each test gets its own Machine, and so its own key, policy, project and state directory; ids
// spent or audits written in one test never reach another.
class Workspace : public ::testing::Test {
 protected:
  // Builds an engine on the fixture's policy and state directory. Tests that pass no runner still
  // expect results whose sandbox is "linux-bwrap-v1". A construction failure is reported through
  // EXPECT with its message.
  Engine NewTestEngine(std::shared_ptr<SandboxRunner> runner = nullptr, std::vector<std::string> privatePaths = {}) {
    auto e = NewEngine({.tool = kTool,
                        .interface = "cli",
                        .policyPath = m_.PolicyPath(),
                        .stateDir = m_.StateDir(),
                        .runner = std::move(runner),
                        .privatePaths = std::move(privatePaths)});
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return *e;
  }

  // Besides returning the view, this checks that every result a test inspects also marshals to
  // JSON, so a result that cannot be serialised fails the test even when its fields look right.
  ResultView Run(const Engine& e, const std::string& raw, std::string_view tool = kToolProcess) {
    localaction::Result r = e.ExecuteJSON(base::Context::Background(), raw, tool);
    auto bytes = r.MarshalJSON();
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().Message());
    return r.View();
  }

  // A freshly signed process invocation under a new grant that runs /bin/sh -c with `script` in
  // the project. A zero timeout or output limit is sent as 0 in the input's limits object.
  std::string Shell(std::string_view script, int64_t timeout = 0, int64_t output = 0) {
    return m_.Invocation(m_.Request(kToolProcess), m_.ShellInput(script, timeout, output));
  }

  // The first diagnostic's code, or the empty string when the result has none, so a passed run
  // compares equal to "".
  static std::string Code(const ResultView& v) { return v.diagnostics.empty() ? "" : v.diagnostics[0].code; }
  // An invocation id counts as spent once any entry exists under state/replay, the directory where
  // ReserveInvocation creates "<hex>.used".
  bool Spent() {
    return fs::exists(m_.StateDir() + "/replay") && !fs::is_empty(m_.StateDir() + "/replay");
  }

  Machine m_;
};

// The script writes one top-level and one nested artifact and prints to both streams, so a single
// run covers streams, provenance, artifact walking, the audit file and the replay block.
TEST_F(Workspace, PassedRunArtifactsAuditAndReplay) {
  Engine e = NewTestEngine();
  const std::string raw = Shell(
      "printf '{}' > \"$TARVINEX_OUTPUT_DIR/report.json\"; mkdir \"$TARVINEX_OUTPUT_DIR/sub\";"
      " printf a > \"$TARVINEX_OUTPUT_DIR/sub/a.txt\"; echo out; echo err >&2");
  ResultView v = Run(e, raw);
  ASSERT_EQ(v.outcome, "passed") << Code(v) << " " << (v.process ? v.process->stderrText : "");
  ASSERT_TRUE(v.process);
  EXPECT_EQ(v.process->exitCode, 0);
  EXPECT_EQ(v.process->stdoutText, "out\n");
  EXPECT_EQ(v.process->stderrText, "err\n");
  EXPECT_EQ(v.provenance.sandbox, "linux-bwrap-v1");
  EXPECT_EQ(v.environment.at("sandbox"), "linux-bwrap-v1");
  // A passed run reports the scopes sorted. The blocked replay checked at the end reports them in
  // the grant's own order, {"files.read", "files.output.create"}, as Machine::Request lists them.
  EXPECT_EQ(v.provenance.scopes, (std::vector<std::string>{"files.output.create", "files.read"}));
  EXPECT_EQ(v.provenance.cwd, m_.Project());
  // The test expects /bin/sh to resolve to dash on the host, and the content digest to be that of
  // /bin/sh as found on disk.
  EXPECT_EQ(v.provenance.metadata.at("executable"), "dash");
  EXPECT_EQ(v.provenance.contentDigest, testsupport::Sha256sum("/bin/sh"));
  // The invocation digest is taken over the raw bytes exactly as sent, so re-encoding the same
  // invocation would give a different digest.
  EXPECT_EQ(v.provenance.invocationDigest, base::DigestBytes(raw));
  // The artifacts come in walk order, report.json before sub/a.txt. Each artifact id is the digest
  // of the relative path, so the ids do not depend on the file contents.
  ASSERT_EQ(v.artifacts.size(), 2u);
  const char* rel[] = {"report.json", "sub/a.txt"};
  const char* mime[] = {"application/json", "text/plain"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& a = v.artifacts[i];
    EXPECT_EQ(a.artifactId, base::DigestBytes(rel[i]));
    EXPECT_EQ(a.metadata.at("relativePath"), rel[i]);
    EXPECT_EQ(a.sha256, testsupport::Sha256sum(a.LocalPath));
    EXPECT_EQ(a.mime, mime[i]);
    EXPECT_EQ(a.kind, "workspace-output");
    EXPECT_EQ(a.producer.action, "workspace.process.run@v1");
    EXPECT_EQ(a.storageRef, "");
  }
  // substr(7) drops the 7-character prefix of the digest string, leaving the hex that names the
  // audit file. The file must be mode 0600 and keep the run id, while both stream texts are
  // emptied.
  const std::string audit = m_.StateDir() + "/audit/" + base::DigestBytes(raw).substr(7) + ".json";
  ASSERT_TRUE(fs::exists(audit));
  EXPECT_EQ(fs::status(audit).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto stored = localaction::DecodeResult(testsupport::ReadFile(audit));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->View().runId, v.runId);
  EXPECT_EQ(stored->View().process->stdoutText, "");
  EXPECT_EQ(stored->View().process->stderrText, "");

  // The same bytes sent again carry an invocation id that is already reserved, so the engine
  // blocks with invocation_replayed instead of running twice.
  ResultView again = Run(e, raw);
  EXPECT_EQ(again.outcome, "blocked");
  EXPECT_EQ(Code(again), "invocation_replayed");
  EXPECT_EQ(again.provenance.scopes, (std::vector<std::string>{"files.read", "files.output.create"}));
}

// A nonzero exit is an ordinary "failed" outcome with no diagnostic; the exit code stays 3, and
// ExitCodeForOutcome maps "failed" to 1.
TEST_F(Workspace, ExitCodesAndSignals) {
  Engine e = NewTestEngine();
  ResultView v = Run(e, Shell("exit 3"));
  EXPECT_EQ(v.outcome, "failed");
  EXPECT_TRUE(v.diagnostics.empty());
  EXPECT_EQ(v.process->exitCode, 3);
  EXPECT_EQ(localaction::ExitCodeForOutcome(v.outcome), 1);
}

// The real runner, counting how often it is asked whether it is available.
class countingRunner : public SandboxRunner {
 public:
  // Wraps a real runner so that only Available is counted; Name and Run are forwarded unchanged.
  explicit countingRunner(std::shared_ptr<SandboxRunner> real) : real_(std::move(real)) {}
  bool Available() override {
    ++asked;
    return real_->Available();
  }
  std::string Name() const override { return real_->Name(); }
  base::Expected<SandboxResult> Run(const base::Context& ctx, const SandboxRequest& request) override {
    return real_->Run(ctx, request);
  }
  // Starts at 0 and goes up by one on each Available call, so a test can prove the engine never
  // probed the runner.
  int asked = 0;

 private:
  std::shared_ptr<SandboxRunner> real_;
};

// With an empty sandboxBackends list the engine blocks before it probes the runner (asked stays 0)
// and before it reserves the id. The process tool reports itself unavailable while the provider
// tool still reports available.
TEST_F(Workspace, SandboxBackendMissingLeavesIdUnspent) {
  m_.WritePolicy({});
  const std::string raw = Shell("true");
  {
    // A policy without the backend needs no probe.
    auto counting = std::make_shared<countingRunner>(NewDefaultBwrapRunner());
    Engine e = NewTestEngine(counting);
    ResultView v = Run(e, raw);
    EXPECT_EQ(counting->asked, 0);
    EXPECT_EQ(v.outcome, "blocked");
    EXPECT_EQ(Code(v), "sandbox_unavailable");
    EXPECT_EQ(v.provenance.sandbox, "linux-bwrap-v1");
    EXPECT_FALSE(Spent());
    EXPECT_FALSE(e.Capability(kToolProcess).available);
    EXPECT_EQ(e.Capability(kToolProcess).reason, "workspace_policy_or_sandbox_unavailable");
    EXPECT_TRUE(e.Capability(kToolProvider).available);
  }
  // The same raw bytes pass once the policy names the backend, because the first attempt left the
  // id unspent. This holds only while the bytes are still inside the 300-second replay window.
  m_.WritePolicy({"linux-bwrap-v1"});
  Engine e = NewTestEngine();
  EXPECT_TRUE(e.Capability(kToolProcess).available);
  EXPECT_EQ(Run(e, raw).outcome, "passed");
}

// An audit directory that cannot be made (a file holds its name): the run's evidence stays in a
// new result under a new run id, and the id stays spent.
TEST_F(Workspace, AuditWriteFailedKeepsTheRun) {
  // The state directory is created with mode 0700 so that it passes SecureStateDirectory; the
  // regular file named "audit" then makes the audit directory impossible to create.
  fs::create_directories(m_.StateDir());
  fs::permissions(m_.StateDir(), fs::perms::owner_all);
  writeFile(m_.StateDir() + "/audit", "not a directory");
  // The runId callback yields "run-1", "run-2" and so on. The blocked result carries "run-2"
  // because the audit failure is reported as a second result, while its process and artifacts are
  // kept.
  int runs = 0;
  auto e = NewEngine({.tool = kTool,
                      .interface = "cli",
                      .policyPath = m_.PolicyPath(),
                      .stateDir = m_.StateDir(),
                      .runId = [&] { return "run-" + std::to_string(++runs); }});
  ASSERT_TRUE(e);
  const std::string raw = Shell("echo out; echo a > \"$TARVINEX_OUTPUT_DIR/a.txt\"");
  ResultView v = Run(*e, raw);
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "audit_write_failed");
  EXPECT_EQ(v.diagnostics[0].message, "workspace audit could not be committed");
  EXPECT_EQ(v.runId, "run-2");
  ASSERT_TRUE(v.process);
  EXPECT_EQ(v.process->exitCode, 0);
  EXPECT_EQ(v.process->stdoutText, "out\n");
  ASSERT_EQ(v.artifacts.size(), 1u);
  EXPECT_EQ(v.artifacts[0].metadata.at("relativePath"), "a.txt");
  // Even though the audit failed, the reservation came earlier, so replaying the same bytes is
  // still refused.
  EXPECT_EQ(Code(Run(*e, raw)), "invocation_replayed");
}

// "{}" fails to decode before any grant or policy is consulted. The result therefore carries
// placeholder identities ("invalid", "unknown"), a workspace-request source and zero limits.
TEST_F(Workspace, GuardFailureBeforeAnything) {
  Engine e = NewTestEngine();
  ResultView v = Run(e, "{}");
  EXPECT_EQ(v.outcome, "invalid");
  EXPECT_EQ(Code(v), "invalid_workspace_request");
  EXPECT_EQ(v.provenance.source, "workspace-request");
  EXPECT_EQ(v.spec.id, "invalid");
  EXPECT_EQ(v.target.id, "unknown");
  ASSERT_TRUE(v.provenance.resourceLimits);
  EXPECT_EQ(v.provenance.resourceLimits->timeoutMillis, 0);
  auto bytes = e.ExecuteJSON(base::Context::Background(), "{}", kToolProcess).MarshalJSON();
  ASSERT_TRUE(bytes);
  // The zero limits are serialised explicitly, as an object with both fields set to 0, and are not
  // left out of the JSON.
  EXPECT_NE(bytes->find("\"resourceLimits\":{\"timeoutMillis\":0,\"maxOutputBytes\":0}"), std::string::npos);
}

// Every case fails while the plan is prepared. Each is reported as invalid_workspace_scope with
// the execution-grant source, and the replay directory is never created, so no id is reserved for
// a plan that fails.
TEST_F(Workspace, PlanFailuresSpendNothing) {
  const std::string p = m_.Project();
  // run.sh keeps the default non-executable mode. "tool" is executable, but the grant from
  // Machine::Request allows only /bin/sh.
  writeFile(p + "/run.sh", "echo hi\n");
  writeFile(p + "/tool", "#!/bin/sh\necho tool\n", fs::perms::owner_all);
  const std::string script = base::DigestBytes("echo hi\n");
  // This manifest allows and requires only "x", and leaves its entrypoint digest empty.
  const std::string manifestOK =
      R"({"apiVersion":"tarvinex.adapter/v1","kind":"AdapterManifest","id":"a.b","version":"v1","entrypoint":{"path":"/bin/sh","sha256":""},"args":["-c","cat"],"allowedInput":["x"],"requiredInput":["x"]})";
  auto manifest = [&](const std::string& name, const std::string& bytes) {
    writeFile(p + "/" + name, bytes);
    return base::DigestBytes(bytes);
  };
  const std::string okDigest = manifest("ok.json", manifestOK);
  // A version with a "+b" suffix makes the manifest invalid.
  const std::string plusDigest = manifest("plus.json", R"({"apiVersion":"tarvinex.adapter/v1","kind":"AdapterManifest","id":"a.b","version":"1.0.0+b","entrypoint":{"path":"/bin/sh"},"args":[],"allowedInput":[],"requiredInput":[]})");
  // A manifest that lists "entrypoints" instead of one "entrypoint" is rejected as invalid too.
  const std::string packForm = manifest("pack.json", R"({"apiVersion":"tarvinex.adapter/v1","kind":"AdapterManifest","id":"a.b","version":"v1","entrypoints":[]})");
  auto adapter = [&](const std::string& cwd, const std::string& path, const std::string& digest, const std::string& args) {
    return "{\"cwd\":\"" + cwd + "\",\"manifest\":{\"path\":\"" + path + "\",\"sha256\":\"" + digest +
           "\"},\"arguments\":" + args + "}";
  };
  auto process = [&](const std::string& exe, const std::string& digest) {
    return "{\"cwd\":\"" + p + "\",\"executable\":{\"path\":\"" + exe + "\",\"sha256\":\"" + digest + "\"},\"args\":[]}";
  };
  // A well-formed digest of other bytes, so each check fails on a mismatch rather than on the
  // digest's format.
  const std::string wrong = base::DigestBytes("other");
  struct Case {
    std::string name;
    std::string_view tool;
    std::string input;
    std::string message;
  };
  // The "missing" case fails on availability before any grant check, because resolving a path that
  // does not exist fails first. A relative cwd ends up reported as outside the granted read roots.
  const std::vector<Case> cases = {
      {"outside grant", kToolProcess, process(p + "/tool", ""), "executable is outside the execution grant"},
      {"missing", kToolProcess, process(p + "/nothing", ""), "executable is unavailable"},
      {"not runnable", kToolProcess, process(p + "/run.sh", ""), "executable is not a runnable regular file"},
      {"digest", kToolProcess, process("/bin/sh", wrong), "executable digest does not match request"},
      {"script digest", kToolScript,
       "{\"cwd\":\"" + p + "\",\"script\":{\"path\":\"run.sh\",\"sha256\":\"" + wrong +
           "\"},\"interpreter\":{\"path\":\"/bin/sh\"},\"args\":[]}",
       "script digest does not match request"},
      {"script outside roots", kToolScript,
       "{\"cwd\":\"" + p + "\",\"script\":{\"path\":\"/etc/hostname\",\"sha256\":\"" + script +
           "\"},\"interpreter\":{\"path\":\"/bin/sh\"},\"args\":[]}",
       "requested path is outside granted read roots"},
      {"manifest digest", kToolAdapter, adapter(p, "ok.json", wrong, "{\"x\":1}"), "adapter manifest digest does not match request"},
      {"manifest plus", kToolAdapter, adapter(p, "plus.json", plusDigest, "{}"), "adapter manifest is invalid"},
      {"manifest pack form", kToolAdapter, adapter(p, "pack.json", packForm, "{}"), "adapter manifest is invalid"},
      {"not registered", kToolAdapter, adapter(p, "ok.json", okDigest, "{\"x\":1,\"y\":2}"), "adapter argument \"y\" is not registered"},
      {"required", kToolAdapter, adapter(p, "ok.json", okDigest, "null"), "adapter argument \"x\" is required"},
      {"not an object", kToolAdapter, adapter(p, "ok.json", okDigest, "[1]"), "adapter arguments must be one strict JSON object"},
      {"relative cwd", kToolAdapter, adapter("project", "ok.json", okDigest, "{\"x\":1}"), "requested path is outside granted read roots"},
  };
  Engine e = NewTestEngine();
  // Each case issues its own grant and invocation id, so a case cannot be refused as a replay of
  // an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grant::Request req = m_.Request(c.tool);
    ResultView v = Run(e, m_.Invocation(req, c.input), c.tool);
    EXPECT_EQ(v.outcome, "invalid");
    EXPECT_EQ(Code(v), "invalid_workspace_scope");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].message, c.message);
    EXPECT_EQ(v.provenance.source, "execution-grant");
  }
  // The replay directory does not exist at all, so none of the failed plans reserved an id.
  EXPECT_FALSE(fs::exists(m_.StateDir() + "/replay"));
}

// A script run and an adapter run on the same engine; together they check the script's argument
// passing and that the adapter receives its arguments byte for byte.
TEST_F(Workspace, AdapterAndScriptRuns) {
  const std::string p = m_.Project();
  // The script echoes its first argument and then copies standard input to standard output.
  writeFile(p + "/run.sh", "echo \"script $1\"; cat\n");
  // The adapter's entrypoint copies its standard input into in.json, so the artifact shows exactly
  // the bytes the adapter received. The version "word" appears in the provenance as "a.b@word".
  const std::string manifest =
      R"({"apiVersion":"tarvinex.adapter/v1","kind":"AdapterManifest","id":"a.b","version":"word","entrypoint":{"path":"/bin/sh","sha256":""},"args":["-c","cat > \"$TARVINEX_OUTPUT_DIR/in.json\""],"allowedInput":["x"],"requiredInput":[]})";
  writeFile(p + "/m.json", manifest);
  Engine e = NewTestEngine();
  ResultView s = Run(e,
                     m_.Invocation(m_.Request(kToolScript),
                                   "{\"cwd\":\"" + p + "\",\"script\":{\"path\":\"run.sh\",\"sha256\":\"" +
                                       base::DigestBytes("echo \"script $1\"; cat\n") +
                                       "\"},\"interpreter\":{\"path\":\"/bin/sh\"},\"args\":[\"one\"]}"),
                     kToolScript);
  EXPECT_EQ(s.outcome, "passed") << Code(s);
  EXPECT_EQ(s.process->stdoutText, "script one\n");
  EXPECT_EQ(s.provenance.metadata.at("interpreter"), "dash");
  std::string raw = m_.Invocation(m_.Request(kToolAdapter), "{\"cwd\":\"" + p +
                                                                "\",\"manifest\":{\"path\":\"m.json\",\"sha256\":\"" +
                                                                base::DigestBytes(manifest) + "\"},\"arguments\":{\"x\":1}}");
  // The invocation as a caller may send it, spaces inside the arguments.
  raw.replace(raw.find("{\"x\":1}"), 7, "{ \"x\" : 1 }");
  ResultView a = Run(e, raw, kToolAdapter);
  ASSERT_EQ(a.outcome, "passed") << Code(a) << (a.process ? a.process->stderrText : "");
  EXPECT_EQ(a.provenance.metadata.at("adapter"), "a.b@word");
  ASSERT_EQ(a.artifacts.size(), 1u);
  // The artifact holds the spaced bytes, so the arguments reach the adapter as received, not
  // re-encoded.
  EXPECT_EQ(testsupport::ReadFile(a.artifacts[0].LocalPath), "{ \"x\" : 1 }");  // the bytes as received
}

TEST_F(Workspace, LimitsAndStartFailure) {
  Engine e = NewTestEngine();
  // Over the output limit by a program that would outlive its time limit: only the output limit
  // is reported (the limit leaves a loaded machine room to start the sandbox first).
  ResultView both = Run(e, Shell("head -c 2000000 /dev/zero; sleep 30", 5000, 1000));
  EXPECT_EQ(both.outcome, "blocked");
  ASSERT_EQ(both.diagnostics.size(), 1u);
  EXPECT_EQ(Code(both), "output_limit_exceeded");
  EXPECT_TRUE(both.process->outputTruncated);

  const auto start = std::chrono::steady_clock::now();
  // A 300 ms timeout against a 30-second sleep. The run must end within 300 ms plus 5 s of slack
  // and report a timeout, exit code -1 and signal "killed".
  ResultView slow = Run(e, Shell("sleep 30", 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + std::chrono::seconds(5));
  EXPECT_EQ(Code(slow), "process_timeout");
  EXPECT_TRUE(slow.process->timedOut);
  EXPECT_EQ(slow.process->exitCode, -1);
  EXPECT_EQ(slow.process->signal, "killed");

  // A NUL byte never reaches an argv, truncated or not.
  const std::string nul = m_.Invocation(
      m_.Request(kToolProcess), "{\"cwd\":\"" + m_.Project() + "\",\"executable\":{\"path\":\"/bin/sh\"},\"args\":[\"-c\",\"true\\u0000; touch x\"]}");
  ResultView bad = Run(e, nul);
  EXPECT_EQ(bad.outcome, "blocked");
  EXPECT_EQ(Code(bad), "process_start_failed");
  EXPECT_FALSE(bad.process->exitCode.has_value());
  // Its id is spent all the same.
  EXPECT_EQ(Code(Run(e, nul)), "invocation_replayed");
}

// A symlink or a FIFO in a subdirectory fails the whole collection. Even the regular file "a" is
// then left out of the result, so no artifact list is ever partial.
TEST_F(Workspace, UnsafeOutputsAreNotCollected) {
  Engine e = NewTestEngine();
  for (const char* make : {"ln -s /etc/hostname \"$TARVINEX_OUTPUT_DIR/sub/link\"", "mkfifo \"$TARVINEX_OUTPUT_DIR/sub/fifo\""}) {
    SCOPED_TRACE(make);
    ResultView v = Run(e, Shell(std::string("mkdir \"$TARVINEX_OUTPUT_DIR/sub\"; echo a > \"$TARVINEX_OUTPUT_DIR/a\"; ") + make));
    EXPECT_EQ(v.outcome, "blocked");
    EXPECT_EQ(Code(v), "artifact_collection_failed");
    EXPECT_TRUE(v.artifacts.empty());
  }
}

// Swaps the program on disk after the plan read it, then runs the real sandbox.
class swappingRunner : public SandboxRunner {
 public:
  // Holds the real runner, the path to overwrite and the replacement bytes.
  swappingRunner(std::shared_ptr<SandboxRunner> real, std::string path, std::string bytes)
      : real_(std::move(real)), path_(std::move(path)), bytes_(std::move(bytes)) {}
  bool Available() override { return real_->Available(); }
  std::string Name() const override { return real_->Name(); }
  // Writes the replacement to a ".new" file and renames it over the path after the plan has pinned
  // the original. The path then names new bytes by the time the real sandbox starts.
  base::Expected<SandboxResult> Run(const base::Context& ctx, const SandboxRequest& request) override {
    const std::string tmp = path_ + ".new";
    std::ofstream(tmp, std::ios::trunc) << bytes_;
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, path_);
    return real_->Run(ctx, request);
  }

 private:
  std::shared_ptr<SandboxRunner> real_;
  std::string path_, bytes_;
};

// The run prints "original" and reports the original digest while the file on disk holds the
// replacement. This shows that the pinned copy runs, not whatever the path names at run time.
TEST_F(Workspace, TheDigestedBytesRun) {
  const std::string tool = m_.Project() + "/tool";
  writeFile(tool, "#!/bin/sh\necho original\n", fs::perms::owner_all);
  grant::Request req = m_.Request(kToolProcess);
  // The grant allows the project's tool with an empty digest, next to /bin/sh.
  req.executables.push_back({tool, ""});
  Engine e = NewTestEngine(std::make_shared<swappingRunner>(NewDefaultBwrapRunner(), tool, "#!/bin/sh\necho replaced\n"));
  ResultView v = Run(e, m_.Invocation(req, "{\"cwd\":\"" + m_.Project() + "\",\"executable\":{\"path\":\"" + tool +
                                               "\"},\"args\":[]}"));
  ASSERT_EQ(v.outcome, "passed") << Code(v) << (v.process ? v.process->stderrText : "");
  EXPECT_EQ(v.process->stdoutText, "original\n");
  EXPECT_EQ(v.provenance.contentDigest, base::DigestBytes("#!/bin/sh\necho original\n"));
  EXPECT_EQ(testsupport::ReadFile(tool), "#!/bin/sh\necho replaced\n");
}

// The private paths lie under the granted read root and must still be unreadable in the sandbox. A
// listed path that does not exist ("missing") does not stop the engine from being built.
TEST_F(Workspace, PrivatePathsStayHidden) {
  // A read root over a home directory holding the key file and the platform state.
  const std::string home = m_.Project();
  writeFile(home + "/.config/tarvinex/signing-key.json", "SEED-SECRET");
  writeFile(home + "/.config/tarvinex/platform/token.json", "TOKEN-SECRET");
  writeFile(home + "/.config/tarvinex/other.txt", "visible");
  Engine e = NewTestEngine(nullptr, {home + "/.config/tarvinex/signing-key.json", home + "/.config/tarvinex/platform",
                                     home + "/missing"});
  ResultView v = Run(e, Shell("cat .config/tarvinex/signing-key.json .config/tarvinex/platform/token.json"
                              " .config/tarvinex/other.txt 2>&1; ls .config/tarvinex/platform"));
  ASSERT_TRUE(v.process);
  EXPECT_EQ(v.process->stdoutText.find("SECRET"), std::string::npos) << v.process->stdoutText;
  EXPECT_NE(v.process->stdoutText.find("visible"), std::string::npos) << v.process->stdoutText;
}

}  // namespace
}  // namespace tarvinex::workspace
