/*
 * Builds the table of actions an engine may run, keyed by action id, plus the result helpers that
 * handlers share. Add validates each id and refuses duplicates. Find hides entries that have no
 * run handler, so CheckInputs treats them as unregistered, yet Capabilities still lists every
 * entry, asking each entry's availability callback against the engine settings. LocalActions
 * builds the non-browser table, AddBrowserPlaceholders adds the browser ids on top, and
 * DefaultActions combines both once into a shared read-only table, aborting the process if a
 * built-in registration is refused.
 */
#include "localaction/registry.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "base/digest.h"
#include "base/text.h"
#include "localaction/browser_actions.h"
#include "localaction/browser_check.h"
#include "localaction/browser_baseline.h"
#include "localaction/file_access.h"

namespace tarvinex::localaction {
namespace {

// AddBrowserPlaceholders registers every id here, so an id added to this list needs its own branch
// in browserHandler or it falls back to browserUnavailable.
constexpr std::array<std::string_view, 6> kBrowserActionIDs = {
    "browser.browse", "browser.extract", "browser.capture", "browser.check", "browser.baseline", "browser.visual-diff",
};

// This is the fallback for ids that browserHandler does not match; it answers blocked with a
// retryable diagnostic instead of running anything.
ActionResult browserUnavailable(const ActionCall& call) {
  return BlockedAction(call.target, "browser_missing", "a supported browser runtime is unavailable");
}

// The handler of a browser action id.
std::function<ActionResult(const ActionCall&)> browserHandler(std::string_view id) {
  // Browse, extract and capture share one handler, RunBrowser, while the other three ids each get
  // their own.
  if (id == "browser.browse" || id == "browser.extract" || id == "browser.capture") return RunBrowser;
  if (id == "browser.baseline") return RunBrowserBaseline;
  if (id == "browser.visual-diff") return RunBrowserVisualDiff;
  if (id == "browser.check") return RunBrowserCheck;
  return browserUnavailable;
}

// The built-in tables are constants: a refusal means the program itself is broken, which every
// test run shows at once.
void mustSucceed(const base::Status& added) {
  if (added) return;
  std::fputs(("tarvinex: action registry: " + added.error().Message() + "\n").c_str(), stderr);
  std::abort();
}

}  // namespace

base::Status ActionRegistry::Add(ActionEntry entry) {
  if (!base::ValidRegisteredID(entry.id)) {
    return base::Fail(base::Errorf("action id {} is not a registered id", base::Quote(entry.id)));
  }
  if (entries_.contains(entry.id)) {
    return base::Fail(base::Errorf("action {} is registered twice", base::Quote(entry.id)));
  }
  // The id is copied into its own string before the entry is moved, so the map key never depends
  // on reading entry.id from an object that is being moved from.
  std::string id = entry.id;
  entries_.emplace(std::move(id), std::move(entry));
  return {};
}

// An entry with an empty run, such as artifacts.upload, stays in the map and is listed by
// Capabilities, but here it looks exactly like an id that was never added.
const ActionEntry* ActionRegistry::Find(std::string_view id) const {
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.run) return nullptr;
  return &it->second;
}

base::Status ActionRegistry::CheckInputs(const Spec& spec) const {
  const ActionEntry* action = Find(spec.action.id);
  if (action == nullptr) return base::Fail(base::Errorf("unregistered action {}", base::Quote(spec.action.id)));
  // An entry with no input check accepts any inputs at this point.
  if (!action->checkInputs) return {};
  return action->checkInputs(spec);
}

// The tests show rows sorted by id rather than in insertion order. An entry without an
// availability callback gets a default Availability, which the tests show as available with an
// empty reason. Each row names only the interface in settings.
std::vector<Capability> ActionRegistry::Capabilities(const EngineSettings& settings) const {
  std::vector<Capability> rows;
  rows.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    Availability a = entry.availability ? entry.availability(settings) : Availability{};
    rows.push_back(Capability{.id = id, .version = "v1", .domain = entry.domain,
                              .profile = std::string(kProfileVerification), .interfaces = {settings.interface},
                              .available = a.available, .reason = std::move(a.reason)});
  }
  return rows;
}

// Workspace takes priority over url, and url over local, so a spec naming both a workspace and a
// url gets kind "workspace".
Target TargetForSpec(const Spec& spec) {
  Target t;
  if (!spec.target.workspace.empty()) {
    t.kind = "workspace";
  } else if (!spec.target.url.empty()) {
    t.kind = "url";
  } else {
    t.kind = "local";
  }
  t.id = spec.metadata.id;
  t.url = spec.target.url;
  return t;
}

// Invalid results are marked not retryable, while BlockedAction below marks its diagnostic
// retryable, because the same input would fail the same way again.
ActionResult InvalidAction(const Target& target, std::string code, std::string message) {
  ActionResult r;
  r.target = target;
  r.outcome = kOutcomeInvalid;
  r.diagnostics.push_back(Diagnostic{.code = std::move(code), .message = std::move(message), .retryable = false});
  return r;
}

ActionResult BlockedAction(const Target& target, std::string code, std::string message) {
  ActionResult r;
  r.target = target;
  r.outcome = kOutcomeBlocked;
  r.diagnostics.push_back(Diagnostic{.code = std::move(code), .message = std::move(message), .retryable = true});
  return r;
}

// Only an error of kind "invalid" keeps its message. Every other failure, such as a workspace that
// does not exist, becomes a blocked result with a fixed message, so the underlying detail is not
// passed on.
ActionResult WorkspaceRefusal(const Target& target, const base::Error& err) {
  if (err.Kind() == "invalid") return InvalidAction(target, "invalid_target", err.Message());
  return BlockedAction(target, "workspace_unavailable", "workspace is unavailable");
}

// Gives the handler either the canonical workspace path or a finished ActionResult that it can
// return unchanged.
base::BasicExpected<std::string, ActionResult> CallWorkspace(const ActionCall& call) {
  auto workspace = CanonicalWorkspace(call.spec.target.workspace);
  if (!workspace) return base::Unexpected<ActionResult>(WorkspaceRefusal(call.target, workspace.error()));
  return *std::move(workspace);
}

// The checks run in order, and the runtime's Descriptor is consulted only when a runtime is set
// and the artifact directory is not blank.
Availability BrowserAvailability(const EngineSettings& settings) {
  if (!settings.browserRuntime) return {.available = false, .reason = "supported browser runtime is unavailable"};
  if (base::IsBlank(settings.artifactDir)) {
    return {.available = false, .reason = "browser scratch and artifact directory is unavailable"};
  }
  auto d = settings.browserRuntime->Descriptor();
  return {.available = d.Available, .reason = std::move(d.Reason)};
}

ActionRegistry LocalActions() {
  // Manifest and collect differ only in the last RunFiles argument, which is false for manifest
  // and true for collect.
  auto manifest = [](const ActionCall& call, const FilesInputs& inputs, const std::string& workspace) {
    return RunFiles(call, inputs, workspace, false);
  };
  auto collect = [](const ActionCall& call, const FilesInputs& inputs, const std::string& workspace) {
    return RunFiles(call, inputs, workspace, true);
  };
  ActionRegistry r;
  // Because artifacts.upload has no run handler, it appears in capability rows but cannot be
  // found, checked or run.
  mustSucceed(r.Add(ActionEntry{.id = "artifacts.upload", .domain = "evidence", .checkInputs = {}, .run = {},
                                .availability = {}}));
  mustSucceed(r.Add(InputAction<EnvProbeInputs>("env.probe", "runtime", RunEnvProbe)));
  mustSucceed(r.Add(WorkspaceAction<FilesInputs>("files.manifest", "execution", manifest)));
  mustSucceed(r.Add(WorkspaceAction<FilesInputs>("files.collect", "execution", collect)));
  mustSucceed(r.Add(WorkspaceAction<WorkspaceSnapshotInputs>("workspace.snapshot", "execution", RunWorkspaceSnapshot)));
  return r;
}

// Each id goes through Add, so a table that already holds any of these ids is refused, as the
// test's second call shows.
base::Status AddBrowserPlaceholders(ActionRegistry& registry) {
  for (std::string_view id : kBrowserActionIDs) {
    TX_TRY_STATUS(registry.Add(ActionEntry{.id = std::string(id), .domain = "browser", .checkInputs = {},
                                           .run = browserHandler(id),
                                           .availability = BrowserAvailability}));
  }
  return {};
}

std::shared_ptr<const ActionRegistry> DefaultActions() {
  // As a function-local static, this is initialised once on the first call, and the language
  // guarantees that initialisation happens only once even across threads. Every later caller
  // shares the same const table.
  static const std::shared_ptr<const ActionRegistry> actions = [] {
    auto r = std::make_shared<ActionRegistry>(LocalActions());
    mustSucceed(AddBrowserPlaceholders(*r));
    return r;
  }();
  return actions;
}

}  // namespace tarvinex::localaction
