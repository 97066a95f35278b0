/*
 * Sets up a throwaway machine for workspace tests. The constructor resolves a temporary root
 * through links and lays out the project, state and config paths beneath it. It then makes a fresh
 * signing key and writes a policy that trusts that key and lists the bwrap backend. Request builds
 * a grant request over the project, Invocation issues that grant with the machine's key and wraps
 * it with an input into invocation bytes, and ShellInput builds a /bin/sh input for it. One
 * mutable counter numbers every grant and invocation, so repeated calls on one machine never share
 * a grant id or an invocation id.
 */
#pragma once
// A machine for workspace tests: a signing key the policy trusts, the policy file, a project
// directory, a state directory, and signed invocations made with the grant layer's own Issue.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "grant/issue.h"
#include "grant/key.h"
#include "json/bind.h"
#include "testsupport/peers.h"
#include "workspace/documents.h"

namespace tarvinex::workspace::testing {

namespace fs = std::filesystem;

inline constexpr const char* kMachine = "test-machine";
inline constexpr const char* kActor = "actor-1";
inline constexpr const char* kProject = "project-1";

class Machine {
 public:
  Machine() {
    // The root is resolved through links, so the paths built from it match the link-resolved roots
    // the guard compares against.
    root_ = fs::canonical(tmp_.Path()).string();
    project_ = root_ + "/project";
    stateDir_ = root_ + "/state";
    policyPath_ = root_ + "/config/execution-policy.json";
    fs::create_directories(project_);
    fs::create_directories(root_ + "/config");
    // A key is made anew for each machine, so a grant signed on one machine is never trusted by
    // another machine's policy.
    auto key = grant::GenerateKey(base::Time::Now());
    EXPECT_TRUE(key);
    if (key) key_ = *key;
    WritePolicy({"linux-bwrap-v1"});
  }

  const std::string& Root() const { return root_; }
  const std::string& Project() const { return project_; }
  const std::string& StateDir() const { return stateDir_; }
  const std::string& PolicyPath() const { return policyPath_; }
  const grant::SigningKey& Key() const { return key_; }

  void WritePolicy(const std::vector<std::string>& backends, std::vector<std::string> ceilings = {}) {
    ExecutionPolicy p;
    p.apiVersion = std::string(kPolicyAPIVersion);
    p.kind = std::string(kPolicyKind);
    p.machineId = kMachine;
    p.trustAnchors = {key_.Anchor()};
    // With no ceilings given, the whole temporary root is the only ceiling, which holds the
    // project read root.
    p.readRootCeilings = ceilings.empty() ? std::vector<std::string>{root_} : std::move(ceilings);
    p.sandboxBackends = backends;
    auto bytes = json::Marshal(p, json::WriteOptions{.indent = true});
    ASSERT_TRUE(bytes);
    std::ofstream(policyPath_, std::ios::trunc) << *bytes;
    ::chmod(policyPath_.c_str(), 0600);
  }

  // A grant request for one tool over the project, allowing /bin/sh.
  grant::Request Request(std::string_view tool) const {
    grant::Request r;
    r.apiVersion = std::string(grant::kRequestAPIVersion);
    r.kind = std::string(grant::kRequestKind);
    r.actorId = kActor;
    r.projectId = kProject;
    r.machineId = kMachine;
    r.tools = {std::string(tool)};
    r.scopes = {"files.read", "files.output.create"};
    r.readRoots = {project_};
    r.executables = {{"/bin/sh", ""}};
    // grantId and revocationId share one counter value, and Invocation draws from the same
    // counter, so a grant and an invocation never get the same number.
    r.grantId = "grant-" + std::to_string(++counter_);
    r.revocationId = "revocation-" + std::to_string(counter_);
    r.ttlSeconds = 600;
    // The limits allow 120000 ms and 64 << 20 = 67,108,864 output bytes, above anything the tests
    // request.
    r.limits = {120000, 64 << 20};
    return r;
  }

  // The bytes of a signed invocation of `tool` with `input` (raw JSON) under the grant `request`.
  std::string Invocation(const grant::Request& request, std::string_view input, std::string id = "") const {
    auto issued = grant::Issue(request, key_, base::Time::Now());
    EXPECT_TRUE(issued) << (issued ? "" : issued.error().Message());
    if (!issued) return "";
    workspace::Invocation inv;
    inv.apiVersion = std::string(kInvocationAPIVersion);
    inv.kind = std::string(kInvocationKind);
    // An explicit id is used as given, so a test can send two invocations with the same id.
    inv.invocationId = id.empty() ? "invocation-" + std::to_string(++counter_) : id;
    inv.requestedAt = base::Time::Now();
    inv.actorId = kActor;
    inv.projectId = kProject;
    inv.machineId = kMachine;
    inv.tool = request.tools.at(0);
    inv.grant = issued->envelope;
    inv.input.bytes = std::string(input);
    auto bytes = json::Marshal(inv);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : "";
  }

  // A process input running /bin/sh -c `script` in the project.
  std::string ShellInput(std::string_view script, int64_t timeoutMillis = 0, int64_t maxOutputBytes = 0) const {
    std::string limits = "{\"timeoutMillis\":" + std::to_string(timeoutMillis) +
                         ",\"maxOutputBytes\":" + std::to_string(maxOutputBytes) + "}";
    // The script is JSON-encoded so that its quotes and newlines are escaped inside the args
    // array.
    auto s = json::Marshal(std::string(script));
    return "{\"cwd\":" + *json::Marshal(project_) + ",\"executable\":{\"path\":\"/bin/sh\"},\"args\":[\"-c\"," + *s +
           "],\"env\":{},\"limits\":" + limits + "}";
  }

 private:
  testsupport::TempDir tmp_;
  std::string root_, project_, stateDir_, policyPath_;
  grant::SigningKey key_;
  mutable int counter_ = 0;
};

}  // namespace tarvinex::workspace::testing
