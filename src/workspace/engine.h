#pragma once
// The workspace engine: runs the four workspace tools under a verified execution grant. Every
// call ends in exactly one result document; from the reservation of its invocation id on, the id
// is spent and a completed run leaves an audit record in the state directory.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "capabilitypack/store.h"
#include "httpclient/client.h"
#include "localaction/result.h"
#include "provider/credential.h"
#include "provider/runtime.h"
#include "workspace/documents.h"
#include "workspace/sandbox.h"

namespace tarvinex::workspace {

// The path-form adapter manifest that a "workspace.adapter.call" input names by path and digest.
struct AdapterManifest {
  std::string apiVersion;
  std::string kind;
  std::string id;
  std::string version;
  ExecutableRef entrypoint;
  std::vector<std::string> args;
  std::vector<std::string> allowedInput;
  std::vector<std::string> requiredInput;
  static constexpr std::string_view kJsonName = "AdapterManifest";
  static constexpr auto JsonFields() {
    using A = AdapterManifest;
    return std::make_tuple(json::Field("apiVersion", &A::apiVersion), json::Field("kind", &A::kind),
                           json::Field("id", &A::id), json::Field("version", &A::version),
                           json::Field("entrypoint", &A::entrypoint), json::Field("args", &A::args),
                           json::Field("allowedInput", &A::allowedInput),
                           json::Field("requiredInput", &A::requiredInput));
  }
};

struct EngineOptions {
  localaction::Tool tool;
  std::string interface;
  std::string policyPath;
  std::string stateDir;
  std::string capabilityPackDir;
  std::function<base::Time()> now;         // empty: the system clock
  std::function<std::string()> runId;      // empty: "workspace-" and 32 random hex digits
  std::shared_ptr<SandboxRunner> runner;   // empty: bwrap from an absolute PATH entry
  std::shared_ptr<const provider::Transport> providerTransport;             // empty: MCP and REST over HTTPS
  std::shared_ptr<const provider::CredentialResolver> credentialResolver;  // empty: the environment
  std::optional<httpclient::Client> httpClient;                             // empty: the runtime's own
  // Files and directories of the program's own secrets (the signing key, the platform state):
  // never shown inside the sandbox, whatever the read roots cover.
  std::vector<std::string> privatePaths;
};

class Engine {
 public:
  // The availability row of one tool for the capability reports.
  localaction::Capability Capability(std::string_view tool) const;
  // One result for the raw invocation bytes sent to the entry-point `tool`; never an error.
  localaction::Result ExecuteJSON(const base::Context& ctx, std::string_view raw, std::string_view tool) const;
  // The pack catalogue, or an empty list when the engine has no pack store.
  base::Expected<std::vector<capabilitypack::CatalogItem>> CapabilityPacks() const;

  struct State;

 private:
  friend base::Expected<Engine> NewEngine(EngineOptions options);
  std::shared_ptr<State> s_;
};

base::Expected<Engine> NewEngine(EngineOptions options);

}  // namespace tarvinex::workspace
