// The runtime's admission, credentials, normalisation, inline artifacts and the output-directory
// scan, over a recording transport.

#include "provider/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "provider/runtime_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::provider {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using testsupport::TempDir;

// Folds a result into one comparable string: "ok:<state>" with "/<code>" when a code is set,
// "<kind>:<code>" for a RuntimeError, and "plain:<message>" otherwise; for example, a failed reply
// with code nsfw gives "ok:failed/nsfw".
std::string outcome(const base::Expected<ExecutionResult>& r) {
  if (r) return "ok:" + r->State + (r->Code.empty() ? "" : "/" + r->Code);
  const RuntimeError* re = FindRuntimeError(r.error());
  if (re == nullptr) return "plain:" + r.error().Message();
  // Checks the header's promise that a runtime error's whole text is its code, on every failing
  // result the tests inspect.
  EXPECT_EQ(r.error().Message(), re->Code);
  return re->Kind + ":" + re->Code;
}

// Each test row builds its own fixture, so the temporary output directory, the transport's
// recorded calls and canned reply, and the resolver entries never carry over between rows.
struct fixture {
  TempDir dir;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  // The main handle's secret expires five minutes after the pinned clock. "handle-expired" is
  // added later with an expiry of exactly kNow, and the runtime rejects it, so an expiry equal to
  // now counts as expired.
  fixture() { resolver->entries["handle-main"] = {"k-runtime-secret", kNow.Add(std::chrono::minutes(5))}; }

  // A null `t` selects the recording transport. Passing a DefaultTransport leaves the recording
  // transport with zero calls, which the admission loop then expects.
  Runtime runtime(std::shared_ptr<const Transport> t = nullptr) {
    // The tool identity must have a non-blank name and version for NewRuntime to succeed. The
    // clock is pinned to kNow so every expiry comparison in these tests is deterministic.
    auto rt = NewRuntime({.Transport = t ? t : transport,
                          .CredentialResolver = resolver,
                          .Tool = {"tarvinex", "0.9.0", ""},
                          .Now = [] { return kNow; }});
    EXPECT_TRUE(rt) << rt.error().Message();
    return *rt;
  }

  // A billable start of media.image.generate that passes admission.
  ExecutionRequest request() {
    // The billable tool requires the "media.generate" scope, so a start of it needs that scope
    // plus a matching confirmation and idempotency key.
    ProviderTool billable = Tool("media.image.generate");
    billable.billable = true;
    billable.requiredScopes = {"media.generate"};
    // A long-running tool that declares a "poll" operation, which asPoll targets; it declares no
    // "cancel", so the "operation undeclared" row is refused.
    ProviderTool job = Tool("media.video.generate");
    job.longRunning = true;
    job.operations.push_back({.name = "poll", .remoteTool = "video.poll", .method = "GET", .path = "/v1/jobs"});
    ExecutionRequest req;
    req.Capability = Pack({billable, job});
    req.Operation = "start";
    req.Tool = "media.image.generate";
    req.Arguments = R"({"prompt":"a cat"})";
    req.CredentialHandles = {{"apiKey", "handle-main"}};
    req.OutputDirectory = dir.Path().string();
    req.RequestDigest = kRequestDigest;
    req.ConfirmationID = "confirm-1";
    // A 13-character key. The admission rows show that the 7-character "idem-01" and a key with a
    // leading dot are both refused with provider_confirmation_required.
    req.IdempotencyKey = "idem-key-0001";
    req.Scopes = {"media.generate"};
    // The runtime compares this list against the domains the pack declares. A missing entry, an
    // extra entry, a duplicate, or an entry whose case differs is each refused with
    // provider_domain_unauthorized.
    req.NetworkConnect = {"cdn.acme.test", "api.acme.test"};
    req.AllowedCredentialHandles = {"handle-main"};
    // The confirmation must match the request's ID, pack name, version and digest, tool,
    // operation, scope and idempotency key. It expires one second after kNow; moving the expiry to
    // exactly kNow is refused.
    req.Confirmations = {{.ID = "confirm-1",
                          .Capability = {"acme.images", "1.0.0", kPackDigest},
                          .Tool = "media.image.generate",
                          .Operation = "start",
                          .Scope = "media.generate",
                          .IdempotencyKey = "idem-key-0001",
                          .ExpiresAt = kNow.Add(std::chrono::seconds(1))}};
    return req;
  }
};

// Turns a start into a poll of the long-running tool. The confirmation ID and key are cleared
// because non-billable operations must carry neither; the "key on a poll" row restores only the
// key and gets provider_confirmation_unexpected.
ExecutionRequest asPoll(ExecutionRequest r, std::string jobRef) {
  r.Operation = "poll";
  r.Tool = "media.video.generate";
  r.JobRef = std::move(jobRef);
  r.ConfirmationID.clear();
  r.IdempotencyKey.clear();
  return r;
}

// A name made only of a space counts as blank, as does an empty version.
TEST(RuntimeIdentity, NameAndVersionRequired) {
  for (const auto& tool : {localaction::Tool{" ", "1", ""}, localaction::Tool{"t", "", ""}}) {
    auto rt = NewRuntime({.Tool = tool});
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Message(), "provider runtime requires tool identity");
  }
}

// One fault per row, in the order the runtime checks them; the transport is reached only by the
// rows that pass admission.
TEST(RuntimeAdmission, FirstFailingStepDecides) {
  using Edit = std::function<void(ExecutionRequest&)>;
  // `defaultTransport` runs the row over a real DefaultTransport, so the outcome comes from that
  // transport rather than the recording one.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
    bool defaultTransport = false;
  };
  // Switches the provider to a stdio command that resolves through the pack's executable
  // dependencies: a darwin entry, and a linux/amd64 entry whose path the row chooses.
  const auto stdioPack = [](ExecutionRequest& r, const std::string& path) {
    r.Capability.provider->transport.kind = "mcp-stdio";
    r.Capability.provider->transport.commandDependency = "acme-mcp";
    r.Capability.manifest.dependencies.executables = {
        {.name = "acme-mcp", .path = "/usr/bin/true", .os = "darwin"},
        {.name = "acme-mcp", .path = path, .os = "linux", .arch = "amd64"}};
  };
  // The grant authorizes an executable by path and content digest. The "other digest" row shows
  // that a digest that does not match the file's bytes is refused with
  // provider_command_unauthorized.
  const std::string trueDigest = base::DigestBytes(testsupport::ReadFile("/usr/bin/true"));
  const std::vector<Case> cases = {
      {"passes", [](auto&) {}, "ok:succeeded"},
      {"no provider", [](auto& r) { r.Capability.provider.reset(); }, "invalid:capability_is_not_provider"},
      {"operation case", [](auto& r) { r.Operation = "Start"; }, "invalid:provider_operation_invalid"},
      {"request digest", [](auto& r) { r.RequestDigest = "sha256:AB"; }, "invalid:provider_request_invalid"},
      {"relative output", [](auto& r) { r.OutputDirectory = "out"; }, "invalid:provider_request_invalid"},
      {"discover with tool", [](auto& r) { r.Operation = "discover"; }, "invalid:provider_request_invalid"},
      {"start with job", [](auto& r) { r.JobRef = "j"; }, "invalid:provider_request_invalid"},
      {"domains missing one", [](auto& r) { r.NetworkConnect.pop_back(); }, "invalid:provider_domain_unauthorized"},
      {"domains extra", [](auto& r) { r.NetworkConnect.push_back("x.acme.test"); },
       "invalid:provider_domain_unauthorized"},
      {"domains twice", [](auto& r) { r.NetworkConnect = {"api.acme.test", "api.acme.test"}; },
       "invalid:provider_domain_unauthorized"},
      {"domains case", [](auto& r) { r.NetworkConnect[0] = "CDN.acme.test"; }, "invalid:provider_domain_unauthorized"},
      {"tool unknown", [](auto& r) { r.Tool = "media.image.edit"; }, "invalid:provider_tool_not_allowed"},
      {"scope missing", [](auto& r) { r.Scopes = {"media.read"}; }, "invalid:provider_scope_unauthorized"},
      {"operation undeclared", [](auto& r) { r.Operation = "cancel"; r.ConfirmationID.clear(); r.IdempotencyKey.clear(); r.JobRef = "j"; },
       "invalid:provider_operation_not_allowed"},
      {"no confirmation", [](auto& r) { r.ConfirmationID.clear(); }, "invalid:provider_confirmation_required"},
      {"short key", [](auto& r) { r.IdempotencyKey = "idem-01"; }, "invalid:provider_confirmation_required"},
      {"key starts with dot", [](auto& r) { r.IdempotencyKey = ".idem-key-0001"; }, "invalid:provider_confirmation_required"},
      {"expires exactly now", [](auto& r) { r.Confirmations[0].ExpiresAt = kNow; },
       "invalid:provider_confirmation_unauthorized"},
      {"other scope", [](auto& r) { r.Confirmations[0].Scope = "media.read"; }, "invalid:provider_confirmation_unauthorized"},
      {"other pack digest", [](auto& r) { r.Confirmations[0].Capability.digest = kRequestDigest; },
       "invalid:provider_confirmation_unauthorized"},
      {"other key", [](auto& r) { r.Confirmations[0].IdempotencyKey = "idem-key-0002"; },
       "invalid:provider_confirmation_unauthorized"},
      {"key on a free tool", [](auto& r) { r.Capability.provider->tools[0].billable = false; r.ConfirmationID.clear(); },
       "invalid:provider_confirmation_unexpected"},
      {"key on a poll", [](auto& r) { r = asPoll(r, "job-1"); r.IdempotencyKey = "idem-key-0001"; },
       "invalid:provider_confirmation_unexpected"},
      {"arguments against schema", [](auto& r) { r.Arguments = R"({"prompt":1})"; }, "invalid:provider_arguments_invalid"},
      {"repeated member", [](auto& r) { r.Arguments = R"({"prompt":"forbidden","prompt":"a cat"})"; },
       "invalid:provider_arguments_invalid"},
      {"repeated member deeper",
       [](auto& r) {
         // A member repeated inside an object nested in an array is still rejected. The duplicate
         // check covers every level, not only the top-level object.
         r.Capability.provider->tools[0].inputSchema.bytes =
             R"({"type":"object","additionalProperties":false,"properties":{"list":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"a":{"type":"integer"}}}}}})";
         r.Arguments = R"({"list":[{"a":1,"a":2}]})";
       },
       "invalid:provider_arguments_invalid"},
      {"poll job 1024 bytes", [](auto& r) { r = asPoll(r, std::string(1024, 'j')); }, "ok:succeeded"},
      {"poll job 1025 bytes", [](auto& r) { r = asPoll(r, std::string(1025, 'j')); }, "invalid:provider_job_reference_invalid"},
      {"poll job blank", [](auto& r) { r = asPoll(r, " \t"); }, "invalid:provider_job_reference_invalid"},
      {"poll job NUL", [](auto& r) { r = asPoll(r, std::string("j\0b", 3)); }, "invalid:provider_job_reference_invalid"},
      {"stdio command not registered for linux",
       [&](auto& r) {
         // With the linux entry removed, only the darwin entry is left. The row expects
         // provider_command_unavailable, so the darwin entry alone does not satisfy this host.
         stdioPack(r, "/usr/bin/true");
         r.Capability.manifest.dependencies.executables.pop_back();
       },
       "blocked:provider_command_unavailable"},
      {"stdio command unreadable", [&](auto& r) { stdioPack(r, "/nonexistent/acme-mcp"); },
       "blocked:provider_command_unavailable"},
      {"stdio command not granted", [&](auto& r) { stdioPack(r, "/usr/bin/true"); }, "invalid:provider_command_unauthorized"},
      {"stdio command other digest",
       [&](auto& r) {
         stdioPack(r, "/usr/bin/true");
         // The path matches the grant, but the digest belongs to something else, so admission
         // refuses it.
         r.Executables = {{"/usr/bin/true", kRequestDigest}};
       },
       "invalid:provider_command_unauthorized"},
      {"stdio command granted, then refused by the transport",
       [&](auto& r) {
         stdioPack(r, "/usr/bin/true");
         // Path and digest both match, so admission passes. DefaultTransport then refuses stdio,
         // giving a blocked outcome with the recording transport never reached.
         r.Executables = {{"/usr/bin/true", trueDigest}};
       },
       "blocked:provider_stdio_requires_enforced_transport", true},
      {"extra handle", [](auto& r) { r.CredentialHandles["other"] = "handle-main"; },
       "blocked:provider_credential_unavailable"},
      {"handle missing", [](auto& r) { r.CredentialHandles = {{"other", "handle-main"}}; },
       "blocked:provider_credential_unauthorized"},
      {"handle not allowed", [](auto& r) { r.AllowedCredentialHandles = {"handle-other"}; },
       "blocked:provider_credential_unauthorized"},
      {"secret unresolved",
       [](auto& r) {
         // The handle is granted, but the resolver has no entry for it, so the row gets
         // provider_credential_unavailable rather than unauthorized.
         r.CredentialHandles["apiKey"] = "handle-absent";
         r.AllowedCredentialHandles = {"handle-absent"};
       },
       "blocked:provider_credential_unavailable"},
      {"secret expired",
       [](auto& r) {
         // The handle is granted and resolves, but its expiry equals kNow (set in the loop below),
         // so it is unavailable.
         r.CredentialHandles["apiKey"] = "handle-expired";
         r.AllowedCredentialHandles = {"handle-expired"};
       },
       "blocked:provider_credential_unavailable"},
  };
  // Every row starts from a fresh fixture and request, applies its one edit, and checks both the
  // outcome and the transport call count. Rows that succeed reach the recording transport exactly
  // once; every refusal reaches it zero times.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    // The expired handle's entry is added for every row; only the "secret expired" row refers to
    // it.
    f.resolver->entries["handle-expired"] = {"k-runtime-old", kNow};
    ExecutionRequest req = f.request();
    c.edit(req);
    Runtime rt = c.defaultTransport ? f.runtime(NewDefaultTransport()) : f.runtime();
    EXPECT_EQ(outcome(rt.Execute(base::Context::Background(), req)), c.want);
    EXPECT_EQ(f.transport->calls.size(), c.want.starts_with("ok") ? 1u : 0u);
  }
}

// With no output-directory field, the arguments are forwarded exactly as given, including spaces
// and angle brackets. The secret arrives under its credential id, the request digest is echoed
// back, and the response digest is the digest of the raw reply body.
TEST(RuntimeCall, SendsWhatWasAdmitted) {
  fixture f;
  ExecutionRequest req = f.request();
  req.Arguments = R"({ "prompt" : "a <cat>" })";
  auto r = f.runtime().Execute(base::Context::Background(), req);
  ASSERT_EQ(outcome(r), "ok:succeeded");
  ASSERT_EQ(f.transport->calls.size(), 1u);
  const auto& seen = f.transport->calls[0];
  EXPECT_EQ(seen.arguments, req.Arguments);  // byte for byte
  EXPECT_EQ(seen.idempotencyKey, "idem-key-0001");
  EXPECT_TRUE(seen.secrets == (std::map<std::string, std::string>{{"apiKey", "k-runtime-secret"}}));
  EXPECT_EQ(r->RequestDigest, kRequestDigest);
  EXPECT_EQ(r->ResponseDigest, base::DigestBytes(f.transport->reply.body));

  // poll sends {"jobRef": ...} whatever the arguments say.
  fixture g;
  // The job reference contains quotes, and the expected wire form shows they are JSON-escaped
  // inside a runtime-built {"jobRef": ...} object.
  ExecutionRequest poll = asPoll(g.request(), "job \"7\"");
  g.transport->reply.body = R"({"state":"running","jobRef":"job-7"})";
  EXPECT_EQ(outcome(g.runtime().Execute(base::Context::Background(), poll)), "ok:running");
  ASSERT_EQ(g.transport->calls.size(), 1u);
  EXPECT_EQ(g.transport->calls[0].arguments, R"({"jobRef":"job \"7\""})");
}

// When a tool names an output-directory field, the runtime re-serialises the arguments with their
// members sorted by name and adds that field set to the absolute output directory. Arguments that
// already set the field, or that hold two JSON values, are refused.
TEST(RuntimeCall, OutputDirectoryIsInjected) {
  struct Case {
    std::string arguments;
    std::string want;  // sent arguments, or the outcome
  };
  const std::vector<Case> cases = {
      {R"({"zeta":1,"alpha":"x"})", R"({"alpha":"x","out":"DIR","zeta":1})"},
      {R"({"out":"/elsewhere"})", "invalid:provider_arguments_invalid"},
      {R"({} {})", "invalid:provider_arguments_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    fixture f;
    ExecutionRequest req = f.request();
    auto& tool = req.Capability.provider->tools[0];
    tool.inputSchema.bytes =
        R"({"type":"object","additionalProperties":false,"properties":{"alpha":{"type":"string"},"zeta":{"type":"integer"},"out":{"type":"string"}}})";
    tool.outputDirectoryField = "out";
    req.Arguments = c.arguments;
    auto r = f.runtime().Execute(base::Context::Background(), req);
    // Rows whose `want` starts with "{" are expected argument bytes; all other rows are outcome
    // strings.
    if (c.want.starts_with("{")) {
      ASSERT_EQ(f.transport->calls.size(), 1u) << outcome(r);
      std::string want = c.want;
      // Puts the fixture's temporary path in place of the "DIR" placeholder before comparing.
      want.replace(want.find("DIR"), 3, req.OutputDirectory);
      EXPECT_EQ(f.transport->calls[0].arguments, want);
    } else {
      EXPECT_EQ(outcome(r), c.want);
    }
  }
}

// A transport error without a RuntimeError becomes provider_transport_unavailable. A RuntimeError
// wrapped in context keeps its kind and code, because FindRuntimeError searches the whole chain.
TEST(RuntimeCall, TransportErrorsAreFolded) {
  struct Case {
    base::Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {base::Error("provider JSON-RPC response is invalid"), "blocked:provider_transport_unavailable"},
      {base::Wrap(NewRuntimeError("blocked", "provider_quota_unavailable"), "rest: "), "blocked:provider_quota_unavailable"},
  };
  for (const auto& c : cases) {
    fixture f;
    // The transport fails on every call, so the runtime's admission is reached and only the
    // folding of the error is tested.
    f.transport->onCall = [&](std::string_view) -> base::Expected<CallReply> { return base::Fail(c.err); };
    auto r = f.runtime().Execute(base::Context::Background(), f.request());
    EXPECT_EQ(outcome(r), c.want);
  }
}

// The reply by response mode, through the state rules, the output schema and cost validity.
TEST(RuntimeNormalize, States) {
  // `poll` switches the row to the long-running tool. `billable` keeps the fixture's confirmed
  // billable start; otherwise the start is made free and carries no confirmation.
  struct Case {
    std::string name;
    std::string mode;
    bool billable = false;
    bool poll = false;  // of the long-running tool
    CallReply reply;
    std::string want;
    std::string wantCost;  // quantity/units or amount/currency
  };
  // In native mode the whole body is the data, and isError turns the state to failed. In
  // normalized mode, a reply with no state is expected to come out succeeded; running requires a
  // jobRef; members outside the format and trailing values are refused. Billable successes need a
  // valid cost: quantity "12" passes, "012" fails, and an amount needs a currency. Failed replies
  // need no cost.
  const std::vector<Case> cases = {
      {"native keeps the reply as data", "native", false, false, {R"({"a":1})", false}, "ok:succeeded"},
      {"native flagged as error", "native", false, false, {R"({"a":1})", true}, "ok:failed"},
      {"native not an object fails the output schema", "native", false, false, {"[1]", false},
       "blocked:provider_output_schema_mismatch"},
      {"normalized without state", "normalized", false, false, {R"({"data":{"a":1}})", false}, "ok:succeeded"},
      {"normalized running without job", "normalized", false, true, {R"({"state":"running"})", false},
       "blocked:provider_job_reference_missing"},
      {"normalized running with job", "normalized", false, true, {R"({"state":"running","jobRef":"j-1"})", false},
       "ok:running"},
      {"normalized data against schema", "normalized", false, false, {R"({"state":"succeeded","data":[]})", false},
       "blocked:provider_output_schema_mismatch"},
      {"normalized member outside the format", "normalized", false, false, {R"({"state":"succeeded","extra":1})", false},
       "blocked:provider_response_invalid"},
      {"normalized second value", "normalized", false, false, {R"({"state":"failed"} {})", false},
       "blocked:provider_response_invalid"},
      {"normalized unknown state", "normalized", false, false, {R"({"state":"done"})", false},
       "blocked:provider_state_invalid"},
      {"normalized failed with code", "normalized", false, false, {R"({"state":"failed","code":"nsfw"})", false},
       "ok:failed/nsfw"},
      {"billable quantity only", "normalized", true, false,
       {R"({"data":{},"cost":{"quantity":"12","units":"images"}})", false}, "ok:succeeded", "12/images"},
      {"billable amount without currency", "normalized", true, false,
       {R"({"data":{},"cost":{"amount":"1.5","units":"images"}})", false}, "blocked:provider_cost_missing"},
      {"billable amount and currency", "normalized", true, false,
       {R"({"data":{},"cost":{"amount":"0.50","currency":"EUR","units":"images"}})", false}, "ok:succeeded",
       "0.50/EUR"},
      {"billable leading zero", "normalized", true, false,
       {R"({"data":{},"cost":{"quantity":"012","units":"images"}})", false}, "blocked:provider_cost_missing"},
      {"billable without cost", "normalized", true, false, {R"({"data":{}})", false}, "blocked:provider_cost_missing"},
      {"billable failure needs no cost", "normalized", true, false, {R"({"state":"failed"})", false}, "ok:failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    ExecutionRequest req = f.request();
    // The mode is set on every tool so the poll rows, which use the long-running tool, follow it
    // as well.
    for (auto& t : req.Capability.provider->tools) t.responseMode = c.mode;
    if (c.poll) {
      req = asPoll(req, "job-1");
    } else if (!c.billable) {
      req.Capability.provider->tools[0].billable = false;
      req.ConfirmationID.clear();
      req.IdempotencyKey.clear();
    }
    f.transport->reply = c.reply;
    auto r = f.runtime().Execute(base::Context::Background(), req);
    EXPECT_EQ(outcome(r), c.want);
    if (r && !c.wantCost.empty()) {
      ASSERT_TRUE(r->Cost);
      // A cost is written as quantity/units when a quantity is present, and otherwise as
      // amount/currency; for example, the row with amount "0.50" and currency "EUR" gives
      // "0.50/EUR".
      EXPECT_EQ(r->Cost->quantity.empty() ? r->Cost->amount + "/" + r->Cost->currency
                                          : r->Cost->quantity + "/" + r->Cost->units,
                c.wantCost);
    }
  }
}

// Discovery maps each remote name "/v1/<tool>" to a pack tool and drops unlisted names. Rows are
// sorted by tool name, and a reply schema that differs only in whitespace still yields the pack's
// recorded digest. A changed schema, or a declared tool missing from the listing, is drift.
TEST(RuntimeDiscover, RowsSortedAndDriftRefused) {
  fixture f;
  ExecutionRequest req = f.request();
  req.Operation = "discover";
  req.Tool.clear();
  req.ConfirmationID.clear();
  req.IdempotencyKey.clear();
  const auto& tools = req.Capability.provider->tools;
  f.transport->tools = {{"/v1/media.video.generate", {kPromptSchema}},
                        {"/v1/unlisted", {"{}"}},
                        {"/v1/media.image.generate", {R"({ "type":"object", "additionalProperties":false, "properties":{"prompt":{"type":"string"}}})"}}};
  auto r = f.runtime().Execute(base::Context::Background(), req);
  ASSERT_EQ(outcome(r), "ok:succeeded");
  ASSERT_EQ(r->Discovery.size(), 2u);
  EXPECT_EQ(r->Discovery[0].tool, "media.image.generate");
  EXPECT_EQ(r->Discovery[1].tool, "media.video.generate");
  EXPECT_EQ(r->Discovery[0].inputSchemaDigest, tools[0].inputSchemaDigest);
  // Discovery never produces a response digest; only tool calls do.
  EXPECT_EQ(r->ResponseDigest, "");

  // Only the video tool's schema changes, and that alone makes the whole discovery fail.
  f.transport->tools[0].inputSchema.bytes = R"({"type":"object"})";
  EXPECT_EQ(outcome(f.runtime().Execute(base::Context::Background(), req)), "blocked:provider_schema_drift");
  f.transport->tools.erase(f.transport->tools.begin());
  EXPECT_EQ(outcome(f.runtime().Execute(base::Context::Background(), req)), "blocked:provider_schema_drift");

  // A provider with no discovery path cannot be discovered, and the runtime reports this before
  // any transport listing.
  req.Capability.provider->transport.discoveryPath.clear();
  EXPECT_EQ(outcome(f.runtime().Execute(base::Context::Background(), req)), "blocked:provider_discovery_unsupported");
}

// The scan lists every regular file, and refuses a link or a FIFO (which it never opens for
// reading, so it cannot hang on one).
TEST(RuntimeArtifacts, OutputDirectoryScan) {
  // The scan is expected to return artifacts sorted by relative path ("a.txt", "c", "sub/b.PNG"),
  // to pick the MIME type from the extension regardless of case, and to give
  // "application/octet-stream" when there is no extension. Each artifact ID is the digest of its
  // relative path.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"files",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         std::ofstream(d / "sub" / "b.PNG") << "png";
         std::ofstream(d / "a.txt") << "text";
         // An empty file is still listed as an artifact.
         std::ofstream(d / "c") << "";
       },
       "ok:succeeded"},
      {"link", [](const fs::path& d) { fs::create_symlink("/etc/passwd", d / "x.txt"); },
       "blocked:provider_artifact_collection_failed"},
      {"link to a directory", [](const fs::path& d) { fs::create_directory_symlink("/etc", d / "etc"); },
       "blocked:provider_artifact_collection_failed"},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0); },
       "blocked:provider_artifact_collection_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    ExecutionRequest req = f.request();
    auto& tool = req.Capability.provider->tools[0];
    tool.outputDirectoryField = "out";
    // The files are created while the call is in progress, as a provider would write them, into
    // the directory the transport was given.
    f.transport->onCall = [&](std::string_view out) -> base::Expected<CallReply> {
      c.make(fs::path(out));
      return f.transport->reply;
    };
    auto r = f.runtime().Execute(base::Context::Background(), req);
    ASSERT_EQ(outcome(r), c.want);
    // Error rows stop here; only the row of plain files goes on to check the artifact list.
    if (!r) continue;
    ASSERT_EQ(r->Artifacts.size(), 3u);
    EXPECT_EQ(r->Artifacts[0].metadata.at("relativePath"), "a.txt");
    EXPECT_EQ(r->Artifacts[0].mime, "text/plain");
    EXPECT_EQ(r->Artifacts[0].sha256, base::DigestBytes("text"));
    EXPECT_EQ(r->Artifacts[0].artifactId, base::DigestBytes("a.txt"));
    EXPECT_EQ(r->Artifacts[0].producer.action, "media.image.generate");
    EXPECT_EQ(r->Artifacts[1].metadata.at("relativePath"), "c");
    EXPECT_EQ(r->Artifacts[1].mime, "application/octet-stream");
    EXPECT_EQ(r->Artifacts[2].metadata.at("relativePath"), "sub/b.PNG");
    EXPECT_EQ(r->Artifacts[2].mime, "image/png");
    EXPECT_EQ(r->Artifacts[2].size, 3);
  }
}

}  // namespace
}  // namespace tarvinex::provider
