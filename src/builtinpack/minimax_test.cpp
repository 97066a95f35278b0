// The built-in reference pack: written out, installed enabled and audited like any other pack.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "builtinpack/embedded.h"
#include "builtinpack/minimax.h"
#include "builtinpack/minimax_internal.h"
#include "capabilitypack/store.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::builtinpack {
namespace {

namespace fs = std::filesystem;
namespace cp = capabilitypack;

// Computed once with sha256sum over the files under data/; released bytes never change.
constexpr const char* kPackDigest = "sha256:0445eea08126f870f7dc50ce7058f2fbadbe184ed52e2bacc23d8f83d7aecdd7";
// This is the digest of provider.json alone; kPackDigest is the value the manifest itself must
// carry.
constexpr const char* kProviderSha256 = "sha256:9b7b74e458ec0055d6720d066011d6004fed68fe366d8317ab3472e68f898e70";

// Extracts the structured error code, so that refusals can be told apart without matching message
// text.
std::string code(const base::Error& e) { return cp::ErrorDetails(e).code; }

// Lists the scratch directories left under the store root. Each test expects none, after success
// and after failure alike.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".builtin-minimax-")) out.push_back(e.path().string());
  }
  return out;
}

// Checks that the embedded bytes equal the files under data/, and that provider.json and the
// manifest digest equal the pinned values. Any edit to data/ therefore requires both constants to
// be updated.
TEST(MiniMax, EmbeddedBytesArePinned) {
  const std::string src = std::string(TARVINEX_SOURCE_DIR) + "/src/builtinpack/data/minimax-audio/";
  ASSERT_EQ(EmbeddedFiles().size(), 2u);
  for (const auto& f : EmbeddedFiles()) {
    EXPECT_EQ(std::string(f.bytes), testsupport::ReadFile(std::string(TARVINEX_SOURCE_DIR) + "/src/builtinpack/data/" +
                                                          std::string(f.name)))
        << f.name;
  }
  EXPECT_EQ(testsupport::Sha256sum(src + "provider.json"), kProviderSha256);
  auto m = cp::DecodeManifest(testsupport::ReadFile(src + "capability-pack.json"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->digest, kPackDigest);
}

TEST(MiniMax, Lifecycle) {
  // A null manager is refused before any directory is made.
  EXPECT_EQ(InstallMiniMax(nullptr).error().Message(), "capability-pack manager is required");
  testsupport::TempDir tmp;
  const fs::path root = tmp.Path() / "fresh/store";
  auto m = cp::NewManager(root.string());
  ASSERT_TRUE(m);
  auto rec = InstallMiniMax(&*m);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->id, "reference.minimax-audio");
  EXPECT_EQ(rec->version, "1.0.0");
  EXPECT_EQ(rec->digest, kPackDigest);
  EXPECT_EQ(rec->state, "enabled");
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
  // The store root must end up with owner-only rwx permissions, even though its parent fresh/ did
  // not exist beforehand.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string registry = testsupport::ReadFile(root / "registry.json");
  // The first install entry sits where the last action entry does, so the last registry action is
  // that install.
  EXPECT_EQ(registry.find("\"action\":\"install\""), registry.rfind("\"action\":"));

  // Again: the same record, the registry unchanged.
  auto again = InstallMiniMax(&*m);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rec);
  // Installing identical content a second time must not append anything to the registry.
  EXPECT_EQ(testsupport::ReadFile(root / "registry.json"), registry);

  // Its catalogue: one capability, available here, no dependencies.
  auto catalog = m->Catalog();
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 1u);
  const cp::CatalogItem& item = (*catalog)[0];
  EXPECT_EQ(item.id, "media.voice.synthesize");
  EXPECT_EQ(item.version, "1.0.0");
  EXPECT_EQ(item.domain, "media");
  EXPECT_TRUE(item.available) << item.reason;
  EXPECT_FALSE(item.dependencies.has_value());
  auto resolved = m->ResolveEnabled(rec->PackRef());
  ASSERT_TRUE(resolved) << resolved.error().Message();
  ASSERT_TRUE(resolved->provider);
  EXPECT_EQ(resolved->provider->transport.endpoint, "https://" + resolved->provider->targetDomains[0]);

  // After a disable the call enables it again; after a revoke it is refused.
  ASSERT_TRUE(m->Disable(rec->PackRef()));
  auto enabled = InstallMiniMax(&*m);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->state, "enabled");
  const std::string afterEnable = testsupport::ReadFile(root / "registry.json");
  // Installing a disabled pack re-enables it, so the last registry action becomes enable.
  EXPECT_EQ(afterEnable.rfind("\"action\":\"enable\""), afterEnable.rfind("\"action\":"));
  ASSERT_TRUE(m->Revoke(rec->PackRef()));
  auto revoked = InstallMiniMax(&*m);
  ASSERT_FALSE(revoked);
  // A revoked pack is refused with pack_revoked, and its scratch directory is still removed.
  EXPECT_EQ(code(revoked.error()), "pack_revoked");
  EXPECT_EQ(leftovers(root), std::vector<std::string>{});
}

TEST(MiniMax, OneByteChanged) {
  std::vector<std::string> bytes;
  for (const auto& f : EmbeddedFiles()) bytes.emplace_back(f.bytes);
  std::vector<EmbeddedFile> changed;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Upper-cases the first character of the first "t2a_v2" in provider.json, which is a one-byte
    // change, while the manifest stays unchanged.
    if (EmbeddedFiles()[i].name.ends_with("provider.json")) bytes[i][bytes[i].find("t2a_v2")] = 'T';
    changed.push_back({EmbeddedFiles()[i].name, bytes[i]});
  }
  testsupport::TempDir tmp;
  auto m = cp::NewManager((tmp.Path() / "store").string());
  ASSERT_TRUE(m);
  auto r = installMiniMaxFrom(&*m, changed);
  ASSERT_FALSE(r);
  // The manifest digest no longer matches the written files. The install is therefore refused,
  // nothing is listed, and no scratch directory remains.
  EXPECT_EQ(code(r.error()), "pack_content_invalid");
  EXPECT_EQ(leftovers(tmp.Path() / "store"), std::vector<std::string>{});
  EXPECT_EQ(m->List()->size(), 0u);

  // Without one of its files: a plain error, which callers see as the store being unavailable.
  auto missing = installMiniMaxFrom(&*m, std::span<const EmbeddedFile>(changed).first(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read built-in capability pack: open minimax-audio/provider.json: no such file or directory");
  // A plain error that carries no pack code is reported with the code
  // capability_store_unavailable.
  EXPECT_EQ(code(missing.error()), "capability_store_unavailable");
}

}  // namespace
}  // namespace tarvinex::builtinpack
