// The "env.probe" action: which local tools the verification road can rely on, and in which
// versions. A missing or failing tool never fails the probe; findings travel in the environment,
// the capability rows and the diagnostics.

#include <algorithm>
#include <chrono>
#include <set>

#include "base/process.h"
#include "base/text.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {
namespace {

// One probe entry: candidate executable names tried in order against PATH, and the arguments
// passed to whichever is found first.
struct runtimeProbe {
  std::vector<std::string> candidates;
  std::vector<std::string> args;
};

// Built once on first call and shared by every probe. Being a std::map, its iteration order is key
// order, so the default key list comes out already sorted.
const std::map<std::string, runtimeProbe>& probeTable() {
  static const std::map<std::string, runtimeProbe> table = {
      {"browser",
       {{"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge", "msedge"},
        {"--version"}}},
      {"cxx", {{"c++", "g++", "clang++"}, {"--version"}}},
      {"git", {{"git"}, {"--version"}}},
      {"node", {{"node"}, {"--version"}}},
  };
  return table;
}

constexpr auto kProbeTimeout = std::chrono::seconds(5);
// A version banner is short; anything past this is not worth keeping.
constexpr size_t kProbeOutputLimit = 64 * 1024;

}  // namespace

ActionResult RunEnvProbe(const ActionCall& call, const EnvProbeInputs& inputs) {
  const Target& target = call.target;
  std::vector<std::string> keys = inputs.tools;
  // An empty tool list means every registered probe.
  if (keys.empty()) {
    for (const auto& [k, _] : probeTable()) keys.push_back(k);
  }
  // Sorting fixes the order of the environment writes and the diagnostics, whatever order the
  // caller listed the tools in.
  std::sort(keys.begin(), keys.end());

  ActionResult r;
  r.target = target;
  r.outcome = kOutcomePassed;
  // The engine's own capability rows come first; each probe adds one row, and the whole list is
  // sorted by id at the end.
  r.capabilities = call.actions.Capabilities(call.engine);
  std::set<std::string> seen;
  for (const auto& key : keys) {
    auto it = probeTable().find(key);
    // An unknown key, or one listed twice (for example {"git", "git"}), ends the whole probe with
    // an invalid result, and rows gathered so far are dropped.
    if (it == probeTable().end() || !seen.insert(key).second) {
      return InvalidAction(target, "invalid_probe", fmt::format("unregistered or duplicate probe {}", base::Quote(key)));
    }
    Capability row{.id = "runtime." + key, .version = "v1", .domain = "runtime",
                   .profile = std::string(kProfileVerification), .interfaces = {call.engine.interface},
                   .available = false, .reason = {}};
    std::optional<std::string> found;
    // The first candidate on PATH wins; for "browser", google-chrome is taken over chromium when
    // both exist.
    for (const auto& c : it->second.candidates) {
      if ((found = base::LookPath(c))) break;
    }
    if (!found) {
      r.environment["runtime." + key] = "missing";
      row.reason = "not installed or unavailable on PATH";
      // A tool that is absent is reported as not retryable, unlike a failing version run.
      r.diagnostics.push_back(Diagnostic{.code = "capability_missing", .message = key + " is unavailable", .retryable = false});
      r.capabilities.push_back(std::move(row));
      continue;
    }
    base::ProcessOptions ps;
    ps.path = *found;
    ps.argv = {*found};
    ps.argv.insert(ps.argv.end(), it->second.args.begin(), it->second.args.end());
    ps.combineOutput = true;
    ps.maxOutputBytes = kProbeOutputLimit;
    ps.timeout = kProbeTimeout;
    auto run = base::RunProcess(call.ctx, ps);
    // An empty text is the only success: a process that could not be run gives its error message,
    // and a run that went wrong gives its own failure text.
    std::string failure = run ? run->FailureText() : run.error().Message();
    if (failure.empty()) {
      // The version recorded is the whole trimmed output of the version command.
      r.environment["runtime." + key] = std::string(base::TrimSpace(run->stdoutData));
      row.available = true;
    } else {
      r.environment["runtime." + key] = "unavailable";
      row.reason = "version probe failed";
      r.diagnostics.push_back(Diagnostic{.code = "capability_probe_failed", .message = key + ": " + failure, .retryable = true});
    }
    r.capabilities.push_back(std::move(row));
  }
  std::sort(r.capabilities.begin(), r.capabilities.end(),
            [](const Capability& a, const Capability& b) { return a.id < b.id; });
  return r;
}

}  // namespace tarvinex::localaction
