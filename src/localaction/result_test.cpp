/*
 * Tests the result contract, the defaults, the exact JSON bytes, strict decoding and exit codes.
 * Builders produce a minimal valid view for each path: plain verification, workspace with an
 * execution grant, and registered runbook. Each table case changes one thing and expects either
 * success or an exact error message, so reordering the checks in ValidateResultView breaks these
 * tests. Further tests pin field order and escaping, the contract on decoding and on a zero
 * Result, the exit-code mapping and the digest format.
 */
#include "localaction/result.h"
#include "base/digest.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvinex::localaction {
namespace {

// A well-formed digest, the sha256: prefix followed by 64 lowercase hex characters, which
// ValidSHA256 accepts as the last test checks.
const std::string kDigest = "sha256:" + std::string(64, 'a');

base::Time At(int64_t sec, int64_t nsec = 0) { return base::Time::FromUnix(sec, nsec); }

// Leaves profile, interface, provenance source and specDigest empty so that NewResult's defaults
// fill them. That is how every verification case here gets valid provenance.
ResultView ValidView() {
  ResultView v;
  v.runId = "local-1";
  v.tool = Tool{.name = "tarvinex", .version = "0.8.4"};
  v.spec = SpecRef{.apiVersion = "tarvinex.localaction/v1", .id = "s", .version = "1.0.0", .actionId = "env.probe",
                   .actionVersion = "v1"};
  v.target = Target{.kind = "local", .id = "s"};
  v.startedAt = At(1700000000);
  v.endedAt = At(1700000001);
  v.outcome = "passed";
  return v;
}

// Sets profile and source directly because NewResult defaults the source only for verification.
// Exit code 0 and no failed assertion fit the passed outcome.
ResultView WorkspaceView() {
  ResultView v = ValidView();
  v.profile = "workspace";
  v.provenance.source = "execution-grant";
  v.provenance.grantRef = kDigest;
  v.provenance.invocationDigest = kDigest;
  v.process = ProcessStatus{.exitCode = 0};
  return v;
}

// Keeps the default verification profile because the runbook rules apply only there. It has one
// passed stage because a passed runbook result must list stages.
ResultView RunbookView() {
  ResultView v = ValidView();
  v.provenance.source = "registered-runbook";
  v.provenance.grantRef = kDigest;
  v.provenance.invocationDigest = kDigest;
  v.provenance.contentDigest = kDigest;
  v.spec.actionId = "runbook.apply";
  v.stages = {StageResult{.id = "s1", .action = "a", .status = "passed", .startedAt = At(1), .endedAt = At(2),
                          .inputDigest = kDigest}};
  return v;
}

// Only the members ValidateProvider requires; the optional digests stay empty, which EmptyOrDigest
// accepts.
ProviderStatus Provider(std::string state) {
  return ProviderStatus{.providerId = "p", .providerVersion = "1.0.0", .operation = "op", .state = std::move(state),
                        .requestDigest = kDigest};
}

Diagnostic Diag() { return Diagnostic{.code = "x", .message = "m"}; }
// result false and undecidable false, so the scan counts it as failed.
Assertion Failed() { return Assertion{.id = "a", .result = false}; }

TEST(ResultContract, Rules) {
  // make builds a fresh view on each call, so one case's changes never reach another.
  struct Case {
    std::string name;
    std::function<ResultView()> make;
    std::string err;  // empty: valid
  };
  // Several cases depend on check order or on pairing rules. "workspace without source" fails at
  // the base provenance check because the source default is for verification only. "provider in
  // verification" reports "incomplete" because the profile is tested first. "blocked provider
  // running" passes because neither side of the state and outcome pairing is true. "failed
  // workspace no exit" fails because a missing exit code with no signal is not a process failure.
  const std::vector<Case> cases = {
      {"valid", [] { return ValidView(); }, ""},
      {"blank run id", [] { auto v = ValidView(); v.runId = " \t"; return v; }, "runId is required"},
      {"blank tool version", [] { auto v = ValidView(); v.tool.version = " "; return v; }, "tool name and version are required"},
      {"profile", [] { auto v = ValidView(); v.profile = "Verification"; return v; }, "unknown profile \"Verification\""},
      {"interface", [] { auto v = ValidView(); v.interface = "web"; return v; }, "unknown interface \"web\""},
      {"bad spec digest", [] { auto v = ValidView(); v.provenance.specDigest = "sha256:AB"; return v; }, "complete provenance is required"},
      {"workspace without source", [] { auto v = ValidView(); v.profile = "workspace"; return v; }, "complete provenance is required"},
      {"grant digests", [] { auto v = WorkspaceView(); v.provenance.grantRef = ""; return v; }, "workspace provenance requires grant and invocation digests"},
      {"request after execution", [] { auto v = WorkspaceView(); v.provenance.source = "workspace-request"; v.provenance.grantRef = ""; return v; },
       "unauthenticated workspace request provenance is only valid before execution"},
      {"request rejected", [] { auto v = WorkspaceView(); v.provenance.source = "workspace-request"; v.provenance.grantRef = ""; v.outcome = "blocked"; v.process.reset(); v.diagnostics = {Diag()}; return v; }, ""},
      {"other workspace source", [] { auto v = WorkspaceView(); v.provenance.source = "request"; return v; },
       "workspace provenance requires an execution grant or rejected request"},
      {"completed without status", [] { auto v = WorkspaceView(); v.process.reset(); return v; }, "completed workspace result requires process or provider status"},
      {"process and provider", [] { auto v = WorkspaceView(); v.provider = Provider("succeeded"); return v; },
       "workspace result cannot contain process and provider status together"},
      {"stages without runbook", [] { auto v = RunbookView(); v.provenance.source = "registered-spec"; return v; }, "runbook stages require registered-runbook provenance"},
      {"runbook valid", [] { return RunbookView(); }, ""},
      {"runbook action prefix", [] { auto v = RunbookView(); v.spec.actionId = "apply"; return v; },
       "registered runbook provenance requires grant, invocation and content digests"},
      {"runbook content digest", [] { auto v = RunbookView(); v.provenance.contentDigest = ""; return v; },
       "registered runbook provenance requires grant, invocation and content digests"},
      {"runbook without stages", [] { auto v = RunbookView(); v.stages.clear(); return v; }, "completed registered runbook result requires stage results"},
      {"runbook with process", [] { auto v = RunbookView(); v.process = ProcessStatus{}; return v; },
       "registered runbook result cannot contain workspace process status"},
      {"spec ref", [] { auto v = ValidView(); v.spec.actionVersion = ""; return v; }, "complete spec reference is required"},
      {"target", [] { auto v = ValidView(); v.target.id = ""; return v; }, "target kind and id are required"},
      {"equal times", [] { auto v = ValidView(); v.endedAt = v.startedAt; return v; }, ""},
      {"end a nanosecond early", [] { auto v = ValidView(); v.endedAt = At(1700000000 - 1, 999999999); return v; },
       "valid startedAt/endedAt window is required"},
      {"zero start", [] { auto v = ValidView(); v.startedAt = base::Time(); return v; }, "valid startedAt/endedAt window is required"},
      {"assertion id", [] { auto v = ValidView(); v.assertions = {Assertion{.result = true}}; return v; }, "assertion id is required"},
      {"passed undecidable", [] { auto v = ValidView(); v.assertions = {Assertion{.id = "a", .result = true, .undecidable = true}}; return v; },
       "passed result cannot contain failed or undecidable assertions"},
      {"failed only undecidable", [] { auto v = ValidView(); v.outcome = "failed"; v.assertions = {Assertion{.id = "a", .undecidable = true}}; return v; },
       "failed result requires a failed assertion"},
      {"failed with failed assertion", [] { auto v = ValidView(); v.outcome = "failed"; v.assertions = {Failed()}; return v; }, ""},
      {"failed workspace exit 2", [] { auto v = WorkspaceView(); v.outcome = "failed"; v.process->exitCode = 2; return v; }, ""},
      {"failed workspace no exit", [] { auto v = WorkspaceView(); v.outcome = "failed"; v.process->exitCode.reset(); return v; },
       "failed result requires a failed assertion"},
      {"failed workspace signal", [] { auto v = WorkspaceView(); v.outcome = "failed"; v.process->exitCode.reset(); v.process->signal = "killed"; return v; }, ""},
      {"blocked no diagnostics", [] { auto v = ValidView(); v.outcome = "blocked"; return v; }, "blocked result requires diagnostics"},
      {"invalid no diagnostics", [] { auto v = ValidView(); v.outcome = "invalid"; return v; }, "invalid result requires diagnostics"},
      {"unknown outcome", [] { auto v = ValidView(); v.outcome = "Passed"; return v; }, "unknown outcome \"Passed\""},
      {"artifact size", [] { auto v = ValidView(); v.artifacts = {Artifact{.artifactId = "f", .kind = "k", .sha256 = kDigest, .size = -1, .mime = "m"}}; return v; },
       "artifact id, kind, mime and non-negative size are required"},
      {"artifact digest", [] { auto v = ValidView(); v.artifacts = {Artifact{.artifactId = "f", .kind = "k", .sha256 = "sha256:x", .mime = "m"}}; return v; },
       "artifact f has invalid sha256"},
      {"artifact producer", [] { auto v = ValidView(); v.artifacts = {Artifact{.artifactId = "f", .kind = "k", .sha256 = kDigest, .mime = "m", .producer = {"t", "1", ""}}}; return v; },
       "artifact f has incomplete producer"},
      {"provider in verification", [] { auto v = ValidView(); v.provider = Provider("succeeded"); return v; }, "provider status is incomplete"},
      {"provider state", [] { auto v = WorkspaceView(); v.process.reset(); v.provider = Provider("done"); return v; }, "provider status state is invalid"},
      {"blocked provider succeeded", [] { auto v = WorkspaceView(); v.process.reset(); v.provider = Provider("succeeded"); v.outcome = "blocked"; v.diagnostics = {Diag()}; return v; },
       "provider state does not match result outcome"},
      {"blocked provider running", [] { auto v = WorkspaceView(); v.process.reset(); v.provider = Provider("running"); v.outcome = "blocked"; v.diagnostics = {Diag()}; return v; }, ""},
      {"provider discovery", [] { auto v = WorkspaceView(); v.process.reset(); v.provider = Provider("succeeded"); v.provider->discovery = {ProviderDiscovery{"t", "1", kDigest, "x"}}; return v; },
       "provider discovery is incomplete"},
      {"stage status", [] { auto v = RunbookView(); v.stages[0].status = "done"; return v; }, "runbook stage s1 has unknown status \"done\""},
      {"stage window", [] { auto v = RunbookView(); v.stages[0].endedAt = At(0); return v; }, "runbook stage s1 has an invalid time window"},
      {"stage digests", [] { auto v = RunbookView(); v.stages[0].outputDigest = "x"; return v; }, "runbook stage s1 has invalid digests"},
      {"stage diagnostic", [] { auto v = RunbookView(); v.stages[0].diagnostics = {Diagnostic{.code = "c", .message = " "}}; return v; },
       "runbook stage s1 has an invalid diagnostic"},
      {"diagnostic", [] { auto v = ValidView(); v.diagnostics = {Diagnostic{.code = "", .message = "m"}}; return v; }, "diagnostic code and message are required"},
  };
  // Every case goes through NewResult, so defaults apply before the contract just as for real
  // callers. ASSERT_FALSE stops the test if an invalid case is accepted, before r.error() is read
  // from a success.
  for (const auto& c : cases) {
    auto r = NewResult(c.make());
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

// Checks the defaults NewResult fills in, then the exact written bytes, then that embedding and a
// decode round trip keep those bytes.
TEST(ResultContract, DefaultsAndGoldenBytes) {
  ResultView v = ValidView();
  // The URL and environment values contain <, > and & so that the expected bytes show HTML
  // escaping.
  v.target.url = "https://e.test/?a=<b>&c";
  // z is given first, but the output lists a first because std::map orders its keys.
  v.environment = {{"z", "1"}, {"a", "<&>"}};
  auto r = NewResult(v);
  ASSERT_TRUE(r) << r.error().Message();
  // View returns a copy, so reading the defaults here cannot change r.
  ResultView got = r->View();
  EXPECT_EQ(got.profile, "verification");
  EXPECT_EQ(got.interface, "cli");
  EXPECT_EQ(got.provenance.source, "registered-spec");
  // printf '%s' '{"apiVersion":"tarvinex.localaction/v1","id":"s","version":"1.0.0","actionId":"env.probe","actionVersion":"v1"}' | sha256sum
  EXPECT_EQ(got.provenance.specDigest, "sha256:64f60605d6e5f409a44a5e6b4e866c25da53c0b2c6323443335570b2e4314fc3");
  auto bytes = r->MarshalJSON();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes,
            "{\"runId\":\"local-1\",\"tool\":{\"name\":\"tarvinex\",\"version\":\"0.8.4\"},\"profile\":\"verification\","
            "\"interface\":\"cli\",\"provenance\":{\"source\":\"registered-spec\",\"specDigest\":\"" +
                got.provenance.specDigest +
                "\"},\"spec\":{\"apiVersion\":\"tarvinex.localaction/v1\",\"id\":\"s\",\"version\":\"1.0.0\","
                "\"actionId\":\"env.probe\",\"actionVersion\":\"v1\"},\"target\":{\"kind\":\"local\",\"id\":\"s\","
                "\"url\":\"https://e.test/?a=\\u003cb\\u003e\\u0026c\"},\"startedAt\":\"2023-11-14T22:13:20Z\","
                "\"endedAt\":\"2023-11-14T22:13:21Z\",\"outcome\":\"passed\",\"assertions\":[],\"artifacts\":[],"
                "\"environment\":{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":\"1\"},\"diagnostics\":[]}");

  // Embedded in a document that keeps <, >, & literal, the result keeps its own escapes.
  struct Doc {
    std::string note;
    Result result;
    // A local document with no escaping of its own, used to show that the codec writes a Result's
    // bytes unchanged.
    static constexpr auto JsonFields() { return std::make_tuple(Field("note", &Doc::note), Field("result", &Doc::result)); }
  };
  // The outer writer leaves <, > and & literal.
  auto doc = json::Marshal(Doc{"<a&b>", *r}, json::WriteOptions{.escapeHTML = false});
  ASSERT_TRUE(doc);
  // The outer note keeps its literal characters.
  EXPECT_EQ(doc->substr(0, 20), "{\"note\":\"<a&b>\",\"res");
  // The embedded result still has its escapes because the codec writes MarshalJSON's bytes raw.
  EXPECT_NE(doc->find("\\u003cb\\u003e\\u0026c"), std::string::npos);

  // Decoding and writing again gives the same bytes.
  auto back = DecodeResult(*bytes);
  ASSERT_TRUE(back) << back.error().Message();
  // The decoded view already has every default filled in, so NewResult changes nothing and writing
  // gives identical bytes.
  EXPECT_EQ(*back->MarshalJSON(), *bytes);
}

TEST(ResultContract, DecodeAndZeroResult) {
  auto r = NewResult(ValidView());
  ASSERT_TRUE(r);
  // The only "passed" string in these bytes is the outcome value, which one case below replaces.
  std::string bytes = *r->MarshalJSON();
  struct Case {
    std::string in;
    std::string err;
  };
  // A trailing newline is accepted, while a second JSON value or an unknown field is rejected.
  // Swapping the 8 characters of the quoted "passed" for "blocked" shows the contract also runs on
  // decoded input, failing because no diagnostics are present.
  const std::vector<Case> cases = {
      {bytes + "\n", ""},
      {bytes + "{}", "trailing JSON value"},
      {bytes.substr(0, bytes.size() - 1) + ",\"extra\":1}", "json: unknown field \"extra\""},
      {std::string(bytes).replace(bytes.find("\"passed\""), 8, "\"blocked\""), "blocked result requires diagnostics"},
  };
  for (const auto& c : cases) {
    auto d = DecodeResult(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(d) << d.error().Message();
    } else {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().Message(), c.err);
    }
  }
  // A default-constructed Result holds an empty view.
  Result zero;
  auto z = zero.MarshalJSON();
  ASSERT_FALSE(z);
  // Writing fails at the first rule, the run id, before any later rule is reached.
  EXPECT_EQ(z.error().Message(), "runId is required");
  // The empty outcome falls into the catch-all code 3.
  EXPECT_EQ(zero.ExitCode(), 3);
}

TEST(ResultContract, ExitCodesAndDigests) {
  // invalid shares code 3 with any unknown outcome.
  const std::vector<std::pair<std::string, int>> codes = {{"passed", 0}, {"failed", 1}, {"blocked", 2}, {"invalid", 3}, {"odd", 3}};
  for (const auto& [o, c] : codes) EXPECT_EQ(ExitCodeForOutcome(o), c) << o;
  EXPECT_EQ(base::DigestBytes(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(base::ValidSHA256(kDigest));
  // Rejected in turn: only 63 hex characters, an uppercase prefix, an uppercase hex digit, and a
  // non-hex character.
  for (const std::string& bad : {"sha256:" + std::string(63, 'a'), "SHA256:" + std::string(64, 'a'),
                                "sha256:" + std::string(63, 'a') + "A", "sha256:" + std::string(63, 'a') + "g"}) {
    EXPECT_FALSE(base::ValidSHA256(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvinex::localaction
