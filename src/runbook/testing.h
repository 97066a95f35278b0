#pragma once
// The world a runbook test needs: a write-root ceiling with a project root and a target file, a
// private state directory, and a policy that trusts the fixture's signer.

#include "runbook/request_fixture.h"
#include "testsupport/peers.h"
#include "workspace/documents.h"

namespace tarvinex::runbook::testing {

class World {
 public:
  World() {
    ceiling = tmp.Path() / "ceiling";
    root = ceiling / "project";
    fs::create_directories(root / "conf");
    stateDir = tmp.Path() / "state";
    policy = {.apiVersion = "tarvinex.execution-policy/v1",
              .kind = "ExecutionPolicy",
              .machineId = "m1",
              .trustAnchors = {{.keyId = "k1", .algorithm = "Ed25519", .publicKey = base::Base64URLEncode(signer.PublicKey())}},
              .writeRootCeilings = {ceiling.string()}};
    WritePolicy();
  }

  void WritePolicy() { WriteFile(tmp.Path() / "policy.json", json::Marshal(policy).value()); }
  std::string PolicyPath() const { return (tmp.Path() / "policy.json").string(); }

  Request NewRequest(std::string_view tool, base::Time now) const { return Signer::NewRequest(tool, now, root.string()); }
  static std::string RequestDigest(const Request& r) { return Signer::RequestDigest(r); }
  std::string Build(Request r) const { return signer.Build(std::move(r)); }

  // An apply request replacing the target's `before` with `after`.
  Request Apply(base::Time now, std::string_view before, std::string_view after) const {
    Request r = NewRequest(kToolApply, now);
    r.expectedSha256 = base::DigestBytes(before);
    r.content = after;
    return r;
  }
  Request Rollback(base::Time now, std::string pointId, std::string key) const {
    Request r = NewRequest(kToolRollback, now);
    r.rollbackPointId = std::move(pointId);
    r.idempotencyKey = std::move(key);
    return r;
  }

  fs::path Target() const { return root / "conf" / "app.txt"; }

  Signer signer;
  testsupport::TempDir tmp;
  fs::path ceiling, root, stateDir;
  workspace::ExecutionPolicy policy;
};

}  // namespace tarvinex::runbook::testing
