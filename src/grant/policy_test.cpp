// Policy upkeep: a fresh policy, anchors, revocations, the atomic write and its lock.

#include "grant/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.h"
#include "testsupport/peers.h"
#include "workspace/guard.h"

namespace tarvinex::grant {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Every anchor shares key id "lk-1", so passing another key gives the same id with a different
// public key, which AddTrustAnchor refuses.
workspace::TrustAnchor anchor(std::string key = "pk") { return {.keyId = "lk-1", .algorithm = "Ed25519", .publicKey = key}; }

TEST(EnsurePolicy, FreshLoadedOrRefused) {
  testsupport::TempDir tmp;
  const fs::path path = tmp.Path() / "cfg" / "execution-policy.json";
  // The "cfg" directory does not exist yet; EnsurePolicy returns a fresh policy built in memory
  // and creates nothing on disk.
  auto fresh = EnsurePolicy(path.string(), "dev-box", {"/home/u"});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(fresh->created);
  EXPECT_EQ(fresh->policy.machineId, "dev-box");
  EXPECT_EQ(fresh->policy.readRootCeilings, std::vector<std::string>{"/home/u"});
  EXPECT_TRUE(fresh->policy.trustAnchors.empty());
  EXPECT_FALSE(fs::exists(path.parent_path()));  // made in memory only

  // Without an anchor the policy cannot be written.
  auto unanchored = WritePolicy(path.string(), fresh->policy);
  ASSERT_FALSE(unanchored);
  EXPECT_EQ(unanchored.error().Message(), "execution policy requires machineId and trust anchors");

  // value() unwraps the changed flag, true here because the anchor list was empty.
  ASSERT_TRUE(AddTrustAnchor(fresh->policy, anchor()).value());
  // The write creates the missing "cfg" directory itself, as the 0700 check on the parent shows.
  ASSERT_TRUE(WritePolicy(path.string(), fresh->policy));
  const std::string bytes = ReadFile(path);
  EXPECT_TRUE(bytes.starts_with("{\n  \"apiVersion\": \"tarvinex.execution-policy/v1\",\n"));
  EXPECT_TRUE(bytes.ends_with("\n  \"revokedRevocationIds\": []\n}\n"));
  // The policy file is written 0600 and the directory it made 0700.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An existing file wins over the arguments: the stored "dev-box" is kept and "other" and the
  // empty ceilings are ignored.
  auto loaded = EnsurePolicy(path.string(), "other", {});
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(loaded->policy.machineId, "dev-box");

  // Something that does not load is never replaced.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  // A group-writable file (0664) is an error, not a reason to start a fresh policy.
  auto writable = EnsurePolicy(path.string(), "dev-box", {});
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().Message(), "execution policy must not be group/world writable");
  fs::create_directory(tmp.Path() / "dir");
  // A directory at the path is likewise refused rather than treated as absent.
  auto dir = EnsurePolicy((tmp.Path() / "dir").string(), "dev-box", {});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "execution policy must be a regular file");

  // Creating a policy needs a machine id EnsurePolicy accepts: "_box" is refused here, while "box"
  // and "dev-box" pass elsewhere.
  auto machine = EnsurePolicy((tmp.Path() / "new.json").string(), "_box", {});
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().Message(), "a machine identifier is required to create an execution policy");
  // Each ceiling must be absolute; "home" fails.
  auto ceiling = EnsurePolicy((tmp.Path() / "new.json").string(), "box", {"home"});
  ASSERT_FALSE(ceiling);
  EXPECT_EQ(ceiling.error().Message(), "read root ceilings must be absolute paths");
}

TEST(AddTrustAnchor, SameDifferentNew) {
  workspace::ExecutionPolicy p;
  EXPECT_TRUE(AddTrustAnchor(p, anchor()).value());
  // Re-adding an identical anchor is not an error; it only reports no change.
  EXPECT_FALSE(AddTrustAnchor(p, anchor()).value());
  auto other = AddTrustAnchor(p, anchor("pk2"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "a different key is already trusted under this key identifier");
  workspace::TrustAnchor second{.keyId = "lk-2", .algorithm = "Ed25519", .publicKey = "pk2"};
  // A new key id is appended, giving two anchors.
  EXPECT_TRUE(AddTrustAnchor(p, second).value());
  EXPECT_EQ(p.trustAnchors.size(), 2u);
}

TEST(Revoke, AppendsOnce) {
  workspace::ExecutionPolicy p;
  struct Case {
    std::string grantId, revocationId;
    std::string message;
  };
  // A blank grant id with no revocation id counts as neither given; the grant id with a leading
  // dash and the revocation id with a space are each rejected.
  for (const auto& c : std::vector<Case>{{" ", "", "revoking requires a grant identifier or a revocation identifier"},
                                         {"-g", "", "grant identifier is invalid"},
                                         {"g1", "r 1", "revocation identifier is invalid"}}) {
    auto r = Revoke(p, c.grantId, c.revocationId);
    ASSERT_FALSE(r) << c.grantId;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The third case had a valid "g1", yet nothing was recorded, so both ids are checked before
  // either is appended.
  EXPECT_TRUE(p.revokedGrantIds.empty());  // a refusal changes nothing
  EXPECT_TRUE(Revoke(p, "g1", "").value());
  EXPECT_FALSE(Revoke(p, "g1", "").value());
  // True because "r1" is new, although "g1" is already listed and is not appended again.
  EXPECT_TRUE(Revoke(p, "g1", "r1").value());
  EXPECT_TRUE(Revoke(p, "g0", "").value());
  // Ids keep insertion order, not sorted order.
  EXPECT_EQ(p.revokedGrantIds, (std::vector<std::string>{"g1", "g0"}));
  EXPECT_EQ(p.revokedRevocationIds, std::vector<std::string>{"r1"});
}

TEST(WritePolicy, ReplacesWholeAndLocks) {
  testsupport::TempDir tmp;
  const fs::path path = tmp.Path() / "execution-policy.json";
  // The path check comes before the policy's contents, which here lack a machine id as well.
  auto relative = WritePolicy("execution-policy.json", {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "execution policy path must be absolute");

  auto ensured = EnsurePolicy(path.string(), "box", {});
  ASSERT_TRUE(ensured);
  ASSERT_TRUE(AddTrustAnchor(ensured->policy, anchor()));
  ASSERT_TRUE(WritePolicy(path.string(), ensured->policy));
  const std::string before = ReadFile(path);
  workspace::ExecutionPolicy broken = ensured->policy;
  broken.machineId = "";
  // A refused write leaves the existing file byte-for-byte as it was.
  ASSERT_FALSE(WritePolicy(path.string(), broken));
  EXPECT_EQ(ReadFile(path), before);
  ASSERT_TRUE(Revoke(ensured->policy, "g1", ""));
  ASSERT_TRUE(WritePolicy(path.string(), ensured->policy));
  // After two writes the directory holds only the policy file.
  EXPECT_EQ(workspace::LoadPolicy(path.string())->revokedGrantIds, std::vector<std::string>{"g1"});
  // No staging file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.Path()), fs::directory_iterator()), 1);

  auto lock = LockPolicy(base::Context::Background(), path.string(), false);
  ASSERT_TRUE(lock) << lock.error().Message();
  EXPECT_EQ(lock->Path(), path.string() + ".lock");
  // The call succeeds but yields no lock, because `lock` above still holds it.
  auto busy = base::FileLock::TryAcquire(path.string() + ".lock");
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  // Without makeDirectory, a missing parent directory gives a not-found error.
  auto missing = LockPolicy(base::Context::Background(), (tmp.Path() / "no" / "p.json").string(), false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace tarvinex::grant
