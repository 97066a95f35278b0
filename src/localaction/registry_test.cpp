/*
 * Tests the action registry and an engine built over a table it is given. The helpers build a spec
 * whose target is a url, engine settings, an engine with no browser runtime, a table row with no
 * handler, and a handler that always passes. The tests cover Add's refusals, Find and input checks
 * during spec decoding, capability rows, an engine running the actions of a custom table, typed
 * inputs decoded again by the handler, and workspace refusal before the handler runs.
 */
#include "localaction/registry.h"

#include <gtest/gtest.h>

#include "localaction/engine.h"
#include "testsupport/peers.h"

namespace tarvinex::localaction {
namespace {

// The inputs string is spliced in raw, so it must already be valid JSON. Because the target is
// always a url, TargetForSpec gives kind "url".
std::string SpecJSON(const std::string& action, const std::string& inputs = "{}") {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},"action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":"https://e.test/"},"inputs":)" + inputs + "}";
}

std::vector<std::string> Ids(const std::vector<Capability>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  return ids;
}

EngineSettings Settings(std::string interface = "cli", std::string artifactDir = "") {
  EngineSettings s;
  s.interface = std::move(interface);
  s.artifactDir = std::move(artifactDir);
  return s;
}

// No browser runtime is set, so BrowserAvailability would report any browser entry in this table
// as unavailable.
base::Expected<Engine> EngineOver(ActionRegistry table) {
  return NewEngine({.tool = {.name = "tarvinex", .version = "1"}, .interface = {}, .artifactDir = {},
                    .browserRuntime = nullptr, .clock = {}, .runIdSource = {}, .httpClient = {},
                    .actions = std::make_shared<const ActionRegistry>(std::move(table))});
}

// The row's run is empty, so Find hides it even though Add accepts it.
ActionEntry Row(std::string id) {
  return ActionEntry{.id = std::move(id), .domain = "d", .checkInputs = {}, .run = {}, .availability = {}};
}

ActionResult Passed(const ActionCall& call) {
  ActionResult r;
  r.target = call.target;
  r.outcome = kOutcomePassed;
  return r;
}

TEST(ActionRegistry, AddRefusesDuplicateAndMalformedIds) {
  ActionRegistry r;
  ASSERT_TRUE(r.Add(Row("a.b")));
  struct Case {
    std::string id;
    std::string err;
  };
  // One-letter ids such as "z" and "a" are accepted later, so the 129-letter id is refused for its
  // length alone. ".a" is refused for its leading dot.
  const std::vector<Case> cases = {
      {"a.b", "action \"a.b\" is registered twice"},
      {"", "action id \"\" is not a registered id"},
      {".a", "action id \".a\" is not a registered id"},
      {std::string(129, 'a'), "action id \"" + std::string(129, 'a') + "\" is not a registered id"},
  };
  for (const auto& c : cases) {
    auto added = r.Add(Row(c.id));
    ASSERT_FALSE(added) << c.id;
    EXPECT_EQ(added.error().Message(), c.err);
  }
  // Refused adds leave the table unchanged, so only "a.b" is listed.
  EXPECT_EQ(Ids(r.Capabilities(Settings())), std::vector<std::string>{"a.b"});
  // The default table holds every browser id already; a second set is refused.
  ActionRegistry withBrowser = LocalActions();
  ASSERT_TRUE(AddBrowserPlaceholders(withBrowser));
  EXPECT_FALSE(AddBrowserPlaceholders(withBrowser));
}

TEST(ActionRegistry, FindAndCheckInputs) {
  ActionRegistry r;
  ASSERT_TRUE(r.Add(Row("row.only")));
  ASSERT_TRUE(r.Add(ActionEntry{.id = "unchecked", .domain = "d", .checkInputs = {}, .run = Passed, .availability = {}}));
  ASSERT_TRUE(r.Add(InputAction<EnvProbeInputs>("typed", "d", [](const ActionCall& call, const EnvProbeInputs&) {
    return Passed(call);
  })));
  // "row.only" is stored but has no handler, so Find answers the same way it does for an id never
  // added.
  EXPECT_EQ(r.Find("row.only"), nullptr);
  EXPECT_EQ(r.Find("absent"), nullptr);
  ASSERT_NE(r.Find("typed"), nullptr);
  EXPECT_EQ(r.Find("typed")->id, "typed");

  struct Case {
    std::string action;
    std::string inputs;
    std::string err;  // empty: accepted
  };
  // "row.only" fails decoding with the same message as an absent id. "unchecked" accepts arbitrary
  // inputs because it has no check. "typed" accepts a known field and rejects an unknown one
  // during decoding.
  const std::vector<Case> cases = {
      {"row.only", "{}", "unregistered action \"row.only\""},
      {"absent", "{}", "unregistered action \"absent\""},
      {"unchecked", R"({"anything":[1]})", ""},
      {"typed", R"({"tools":["git"]})", ""},
      {"typed", R"({"tool":[]})", "json: unknown field \"tool\""},
  };
  for (const auto& c : cases) {
    auto spec = DecodeSpec(SpecJSON(c.action, c.inputs), r);
    if (c.err.empty()) {
      EXPECT_TRUE(spec) << c.action << ": " << spec.error().Message();
    } else {
      ASSERT_FALSE(spec) << c.action;
      EXPECT_EQ(spec.error().Message(), c.err) << c.action;
    }
  }
}

TEST(ActionRegistry, CapabilityRowsComeFromTheTable) {
  ActionRegistry r;
  ASSERT_TRUE(r.Add(Row("z")));
  ASSERT_TRUE(r.Add(ActionEntry{.id = "a", .domain = "x", .checkInputs = {}, .run = Passed,
                                .availability = [](const EngineSettings& s) {
                                  return Availability{.available = false, .reason = "no " + s.artifactDir};
                                }}));
  // The availability callback receives these settings, so its reason becomes "no " followed by the
  // artifact directory "dir", giving "no dir".
  auto rows = r.Capabilities(Settings("mcp", "dir"));
  ASSERT_EQ(Ids(rows), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(rows[0].domain, "x");
  EXPECT_FALSE(rows[0].available);
  EXPECT_EQ(rows[0].reason, "no dir");
  EXPECT_TRUE(rows[1].available);
  EXPECT_EQ(rows[1].reason, "");
  for (const auto& row : rows) {
    EXPECT_EQ(row.version, "v1");
    EXPECT_EQ(row.profile, "verification");
    EXPECT_EQ(row.interfaces, std::vector<std::string>{"mcp"});
  }

  // LocalActions holds five entries, and DefaultActions adds the six browser ids for eleven, all
  // listed in id order.
  EXPECT_EQ(Ids(LocalActions().Capabilities(Settings())),
            (std::vector<std::string>{"artifacts.upload", "env.probe", "files.collect", "files.manifest",
                                      "workspace.snapshot"}));
  EXPECT_EQ(Ids(DefaultActions()->Capabilities(Settings())),
            (std::vector<std::string>{"artifacts.upload", "browser.baseline", "browser.browse", "browser.capture",
                                      "browser.check", "browser.extract", "browser.visual-diff", "env.probe",
                                      "files.collect", "files.manifest", "workspace.snapshot"}));
}

// This fake runtime reports itself available and counts how often Descriptor is called.
class CountingBrowser : public BrowserRuntime {
 public:
  BrowserRuntimeDescriptor Descriptor() override {
    ++descriptors;
    return {"d", "1", "b", true, ""};
  }
  base::Expected<BrowserRuntimeResponse> Run(const base::Context&, const BrowserRuntimeRequest&) override {
    return BrowserRuntimeResponse{};
  }
  int descriptors = 0;
};

// What the browser package will do: its own actions in a table handed to NewEngine, with its own
// input check, handler and availability; the engine is not edited.
TEST(ActionRegistry, AnEngineRunsTheActionsOfTheTableItIsGiven) {
  auto browser = std::make_shared<CountingBrowser>();
  ActionRegistry table = LocalActions();
  // The handler writes the run id, artifact directory, whether a runtime is set and the number of
  // tools into the result, so the test can see what the engine passed in.
  ActionEntry browse = InputAction<EnvProbeInputs>(
      "page.visit", "browser", [](const ActionCall& call, const EnvProbeInputs& inputs) {
        ActionResult r = Passed(call);
        r.environment["seen"] = call.runId + " " + call.engine.artifactDir + " " +
                                (call.engine.browserRuntime ? "runtime" : "none") + " " +
                                std::to_string(inputs.tools.size());
        return r;
      });
  // This replaces the input check that InputAction installed, so a spec is refused while decoding
  // if it has no target url.
  browse.checkInputs = [](const Spec& spec) -> base::Status {
    if (spec.target.url.empty()) return base::Fail("browser specs need a target url");
    return {};
  };
  browse.availability = BrowserAvailability;
  ASSERT_TRUE(table.Add(std::move(browse)));

  auto engine = NewEngine({.tool = {.name = "tarvinex", .version = "1"}, .interface = "cli", .artifactDir = "/tmp/a",
                           .browserRuntime = browser, .clock = {}, .runIdSource = [] { return std::string("local-r"); },
                           .httpClient = {}, .actions = std::make_shared<const ActionRegistry>(std::move(table))});
  ASSERT_TRUE(engine) << engine.error().Message();

  auto rows = engine->Capabilities();
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{"artifacts.upload", "env.probe", "files.collect", "files.manifest",
                                                 "page.visit", "workspace.snapshot"}));
  // In sorted order, index 4 is "page.visit". It is available because a runtime is set, the
  // artifact directory is not blank and the descriptor reports true.
  EXPECT_TRUE(rows[4].available);
  // At this point the runtime's Descriptor has been called exactly once.
  EXPECT_EQ(browser->descriptors, 1);

  const auto bg = base::Context::Background();
  auto ran = engine->ExecuteJSON(bg, SpecJSON("page.visit", R"({"tools":["x","y"]})")).View();
  EXPECT_EQ(ran.outcome, "passed");
  EXPECT_EQ(ran.target.kind, "url");
  // The string comes from the run id "local-r", the directory "/tmp/a", "runtime" because a
  // runtime is set, and 2 for the two tools "x" and "y".
  EXPECT_EQ(ran.environment.at("seen"), "local-r /tmp/a runtime 2");

  // The table's check runs when the spec is decoded, before anything runs.
  Spec noURL;
  noURL.apiVersion = std::string(kSpecAPIVersion);
  noURL.kind = std::string(kSpecKind);
  noURL.metadata = {.id = "s", .version = "1.0.0"};
  noURL.action = {.id = "page.visit", .version = "v1"};
  auto refused = engine->Execute(bg, noURL).View();
  EXPECT_EQ(refused.outcome, "invalid");
  ASSERT_EQ(refused.diagnostics.size(), 1u);
  EXPECT_EQ(refused.diagnostics[0].code, "invalid_spec");
  EXPECT_EQ(refused.diagnostics[0].message, "browser specs need a target url");

  // An id the table does not hold is refused even though the default table knows it.
  auto other = engine->ExecuteJSON(bg, SpecJSON("browser.check")).View();
  EXPECT_EQ(other.outcome, "invalid");
  EXPECT_EQ(other.diagnostics[0].message, "unregistered action \"browser.check\"");
}

TEST(ActionRegistry, TypedInputsAreDecodedAgainForTheHandler) {
  // With no check at decoding, the handler's own decoding answers "invalid_inputs".
  ActionEntry entry = InputAction<EnvProbeInputs>("typed", "d", [](const ActionCall& call, const EnvProbeInputs&) {
    return Passed(call);
  });
  // With the decoding check removed, the spec decodes and the handler's own decoding catches
  // "tools" being a string instead of an array.
  entry.checkInputs = {};
  ActionRegistry table;
  ASSERT_TRUE(table.Add(std::move(entry)));
  auto engine = EngineOver(std::move(table));
  ASSERT_TRUE(engine) << engine.error().Message();
  auto v = engine->ExecuteJSON(base::Context::Background(), SpecJSON("typed", R"({"tools":"git"})")).View();
  EXPECT_EQ(v.outcome, "invalid");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "invalid_inputs");
  EXPECT_EQ(v.diagnostics[0].message, "json: cannot unmarshal string into field EnvProbeInputs.tools of type array");
  EXPECT_FALSE(v.diagnostics[0].retryable);
}

TEST(ActionRegistry, WorkspaceActionsRefuseTheirWorkspaceFirst) {
  int ran = 0;
  ActionRegistry table;
  ASSERT_TRUE(table.Add(WorkspaceAction<WorkspaceSnapshotInputs>(
      "ws", "d", [&ran](const ActionCall& call, const WorkspaceSnapshotInputs&, const std::string&) {
        ++ran;
        return Passed(call);
      })));
  auto engine = EngineOver(std::move(table));
  ASSERT_TRUE(engine) << engine.error().Message();
  // This builds a spec whose target is a workspace instead of a url.
  auto spec = [](const std::string& workspace) {
    return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},)"
           R"("action":{"id":"ws","version":"v1"},"target":{"workspace":")" +
           workspace + R"("}})";
  };
  const auto bg = base::Context::Background();
  // A relative path is refused as "invalid_target" and a missing directory as blocked
  // "workspace_unavailable". In both cases ran stays 0 because the refusal comes before the
  // handler.
  auto relative = engine->ExecuteJSON(bg, spec("relative/dir")).View();
  EXPECT_EQ(relative.outcome, "invalid");
  EXPECT_EQ(relative.diagnostics[0].code, "invalid_target");
  auto absent = engine->ExecuteJSON(bg, spec("/nonexistent-tarvinex-workspace")).View();
  EXPECT_EQ(absent.outcome, "blocked");
  EXPECT_EQ(absent.diagnostics[0].code, "workspace_unavailable");
  EXPECT_EQ(ran, 0);
  // A temporary directory that exists lets the workspace resolve, so the handler runs exactly
  // once.
  testsupport::TempDir dir;
  auto present = engine->ExecuteJSON(bg, spec(dir.Path().string())).View();
  EXPECT_EQ(present.outcome, "passed");
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tarvinex::localaction
