#pragma once
// The action engine: decodes a spec, runs its action and turns what the action reports into one
// validated result document. It never answers a request with an error.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "localaction/browser_runtime.h"
#include "localaction/result.h"
#include "localaction/spec.h"

namespace tarvinex::localaction {

struct EngineOptions {
  Tool tool;
  std::string interface;
  std::string artifactDir;
  std::shared_ptr<BrowserRuntime> browserRuntime;  // may be absent
  std::function<base::Time()> clock;                // absent: the system clock
  std::function<std::string()> runIdSource;         // absent: random run ids
};

// What every action handler reports back to the engine.
struct actionResult {
  Target target;
  std::string outcome;
  std::vector<Assertion> assertions;
  std::vector<Artifact> artifacts;
  std::vector<Diagnostic> diagnostics;
  std::map<std::string, std::string> environment;
  std::vector<Capability> capabilities;
};

class Engine {
 public:
  struct Identity {
    std::string name;
    std::string version;
    std::string build;
  };

  Identity Version() const { return {tool_.name, tool_.version, tool_.build}; }
  // The eleven capability rows, sorted by id; a fresh list on every call.
  std::vector<Capability> Capabilities() const;

  Result ExecuteJSON(const base::Context& ctx, std::string_view request) const;
  Result Execute(const base::Context& ctx, const Spec& spec) const;

  const Tool& tool() const { return tool_; }
  const std::string& interface() const { return interface_; }
  const std::string& artifactDir() const { return artifactDir_; }

 private:
  friend base::Expected<Engine> NewEngine(EngineOptions opts);
  Engine() = default;

  Result execute(const base::Context& ctx, base::Time startedAt, const std::string& specDigest, const Spec& spec) const;
  Result invalidResult(base::Time startedAt, const std::string& code, const std::string& message, const SpecRef& ref,
                       const Target& target) const;
  base::Time now() const;
  Capability browserCapability(const std::string& id) const;

  actionResult runEnvProbe(const base::Context& ctx, const Spec& spec) const;
  actionResult runBrowserUnavailable(const Spec& spec) const;

  Tool tool_;
  std::string interface_;
  std::string artifactDir_;
  std::shared_ptr<BrowserRuntime> browser_;
  std::function<base::Time()> clock_;
  std::function<std::string()> runIdSource_;
};

base::Expected<Engine> NewEngine(EngineOptions opts);

// "local-" and 32 lower-case hexadecimal digits of 16 random bytes; the Unix time in
// nanoseconds when the random source fails.
std::string randomRunID();

std::map<std::string, std::string> baseEnvironment();

// Shared builders for handlers.
Target targetForSpec(const Spec& spec);
actionResult invalidAction(const Target& target, std::string code, std::string message);
actionResult blockedAction(const Target& target, std::string code, std::string message);

}  // namespace tarvinex::localaction
