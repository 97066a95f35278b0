// The lifecycle changes, the resolution of enabled packs and the catalogue, over real packs in a
// temporary store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "capabilitypack/store.h"
#include "capabilitypack/store_testing.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::capabilitypack {
namespace {

namespace fs = std::filesystem;
using packtest::CodeOf;
using packtest::InstallOf;
using packtest::RefOf;
using packtest::Slurp;

// Each test gets a fresh store under a temporary directory and a manager whose clock moves one
// second every time it is read, so two changes never share a timestamp and a later change always
// has a greater updatedAt.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "store";
    // The lambda captures this and advances the fixture's clock_ on every call, so the first
    // reading is 1,800,000,001 seconds, the next 1,800,000,002, and so on.
    auto m = NewManager(root_.string(), [this] {
      clock_ = clock_.Add(std::chrono::seconds(1));
      return clock_;
    });
    // A fatal failure in SetUp stops the test before its body runs, so M() is never reached with
    // an empty manager_.
    ASSERT_TRUE(m);
    // The optional stays empty until NewManager succeeds, and M() dereferences it without a check,
    // so M() is only valid after SetUp has passed.
    manager_.emplace(std::move(*m));
  }
  const Manager& M() const { return *manager_; }
  fs::path Src(const std::string& name) const { return tmp_.Path() / "src" / name; }
  // Reads registry.json straight from disk rather than through the manager, so tests see exactly
  // what was written. A decode failure is recorded as a non-fatal failure and the Registry is
  // still returned.
  Registry Reg() const {
    Registry r;
    EXPECT_TRUE(json::DecodeStrict(Slurp(root_ / "registry.json"), r));
    return r;
  }
  // Finds the listed record whose PackRef equals the manifest's ref and returns its state. It
  // returns an empty string when no record matches.
  std::string State(const Manifest& m) const {
    auto list = M().List();
    EXPECT_TRUE(list);
    for (const auto& r : *list) {
      if (r.PackRef() == RefOf(m)) return r.state;
    }
    return "";
  }
  // The stored directory is packs/<id>/<version>/<digest without its seven-character "sha256:"
  // prefix>, leaving the 64 hex digits as the last path part.
  fs::path Stored(const Manifest& m) const { return root_ / "packs" / m.id / m.version / m.digest.substr(7); }

  testsupport::TempDir tmp_;
  fs::path root_;
  base::Time clock_ = base::Time::FromUnix(1'800'000'000, 0);
  std::optional<Manager> manager_;
};

// Installing copies the pack into the store with private modes. Installing the same pack again
// returns the same record and writes nothing.
TEST_F(Lifecycle, InstallPlacesAPrivateImmutableCopy) {
  auto pm = packtest::AdapterPack(Src("a"));
  auto rec = M().Install(InstallOf(Src("a"), pm, false));
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->state, "installed");
  EXPECT_EQ(rec->relativeDir, "packs/example.image-render/1.2.0/" + pm.digest.substr(7));
  // Every clock read moves one second, so equal stamps show that the first install took a single
  // reading for both fields.
  EXPECT_EQ(rec->installedAt, rec->updatedAt);
  const fs::path stored = Stored(pm);
  struct Want {
    std::string path;
    mode_t mode;
  };
  // An empty path checks the stored root itself. Directories and the executable must be 0700 and
  // other files 0600. Masking with 07777 drops the file-type bits but keeps setuid, setgid and
  // sticky, so those must be clear too. lstat does not follow links, so a link would report its
  // own mode.
  for (const auto& w : std::vector<Want>{{"", 0700},
                                         {"adapter.json", 0600},
                                         {"bin", 0700},
                                         {"bin/render", 0700},
                                         {"lib/render.py", 0600},
                                         {"capability-pack.json", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((stored / w.path).c_str(), &st), 0) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  // Each manifest file's stored bytes must hash to the digest recorded in the manifest.
  for (const auto& f : pm.files) EXPECT_EQ(testsupport::Sha256sum((stored / f.path).string()), f.sha256) << f.path;
  // Nothing may stay behind in staging once an install finishes.
  EXPECT_TRUE(fs::is_empty(root_ / "staging"));

  // Again: the same record, nothing written.
  const std::string reg = Slurp(root_ / "registry.json");
  // Snapshot of the audit directory, so the repeated install can be shown to add no audit entry.
  const auto audit = testsupport::Listing((root_ / "audit").string());
  auto again = M().Install(InstallOf(Src("a"), pm, false));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *rec);
  EXPECT_EQ(Slurp(root_ / "registry.json"), reg);
  EXPECT_EQ(testsupport::Listing((root_ / "audit").string()), audit);
}

// Enabling any version of an id disables whichever version of that id was enabled before.
TEST_F(Lifecycle, OneEnabledVersionPerID) {
  auto v1 = packtest::ProviderPack(Src("v1"), "example.speech", "1.0.0");
  auto v2 = packtest::ProviderPack(Src("v2"), "example.speech", "2.0.0");
  auto v3 = packtest::ProviderPack(Src("v3"), "example.speech", "3.0.0");
  ASSERT_TRUE(M().Install(InstallOf(Src("v1"), v1, true)));
  ASSERT_TRUE(M().Install(InstallOf(Src("v2"), v2, true)));
  EXPECT_EQ(State(v1), "disabled");
  EXPECT_EQ(State(v2), "enabled");
  auto reg = Reg();
  // One audit entry per install. The second belongs to v2, the version that took over.
  ASSERT_EQ(reg.audit.size(), 2u);
  EXPECT_EQ(reg.audit[1].pack, RefOf(v2));

  // Reinstall with enable of a disabled version: an "enable" event, the other one disabled.
  auto again = M().Install(InstallOf(Src("v1"), v1, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "enabled");
  EXPECT_EQ(Reg().audit.back().action, "enable");
  EXPECT_EQ(State(v2), "disabled");

  // Update from an installed record while another version is enabled: only the new one stays on.
  ASSERT_TRUE(M().Install(InstallOf(Src("v3"), v3, false)));
  // The third argument is the ref being updated from. Here v3 is only installed and v1 is the
  // enabled version, yet v2 ends as the only enabled one.
  auto up = M().Update(packtest::UpdateOf(Src("v2"), v2, RefOf(v3)));
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_EQ(up->state, "enabled");
  EXPECT_EQ(State(v1), "disabled");
  EXPECT_EQ(State(v3), "disabled");
  EXPECT_EQ(Reg().audit.back().action, "update");
  // An update onto itself ends enabled again.
  auto self = M().Update(packtest::UpdateOf(Src("v2"), v2, RefOf(v2)));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->state, "enabled");
}

// Each refusal returns an error of kind "invalid" with a fixed code, and none of them touches
// registry.json.
TEST_F(Lifecycle, Refusals) {
  auto v1 = packtest::ProviderPack(Src("v1"), "example.speech", "1.0.0");
  auto drift = packtest::ProviderPack(Src("drift"), "example.speech", "1.0.0", "other bytes");
  auto v2 = packtest::ProviderPack(Src("v2"), "example.speech", "2.0.0");
  auto other = packtest::ProviderPack(Src("other"), "example.other", "1.0.0");
  ASSERT_TRUE(M().Install(InstallOf(Src("v1"), v1, true)));
  ASSERT_TRUE(M().Install(InstallOf(Src("v2"), v2, false)));
  ASSERT_TRUE(M().Revoke(RefOf(v2)));
  // A version that was never installed, reusing a real digest, so only its absence makes it fail.
  const Ref missing{"example.speech", "9.0.0", v1.digest};
  Ref upper = RefOf(v1);
  // A well-formed digest written in upper-case hex. It is refused as an invalid reference rather
  // than as a missing pack.
  upper.digest = "sha256:" + std::string(64, 'A');

  struct Case {
    std::string name;
    std::function<base::Expected<Record>()> call;
    std::string code;
    std::string message;
  };
  // An empty message means only the code and kind are checked for that case.
  const std::vector<Case> cases = {
      {"digest drift", [&] { return M().Install(InstallOf(Src("drift"), drift, false)); }, "pack_digest_drift",
       "the capability-pack id and version already have a different digest"},
      {"update with drift", [&] { return M().Update(packtest::UpdateOf(Src("drift"), drift, RefOf(v1))); },
       "pack_digest_drift", ""},
      {"enable a revoked pack", [&] { return M().Enable(RefOf(v2)); }, "pack_revoked",
       "a revoked capability-pack cannot change state"},
      {"disable a revoked pack", [&] { return M().Disable(RefOf(v2)); }, "pack_revoked", ""},
      {"install a revoked pack with enable", [&] { return M().Install(InstallOf(Src("v2"), v2, true)); },
       "pack_revoked", "a revoked capability-pack cannot change state"},
      {"update onto a revoked pack", [&] { return M().Update(packtest::UpdateOf(Src("v2"), v2, RefOf(v1))); },
       "pack_revoked", "a revoked capability-pack cannot be enabled"},
      {"update from a revoked pack", [&] { return M().Update(packtest::UpdateOf(Src("v1"), v1, RefOf(v2))); },
       "update_source_unavailable", "the capability-pack update source is unavailable"},
      {"update from nothing installed", [&] { return M().Update(packtest::UpdateOf(Src("v1"), v1, missing)); },
       "update_source_unavailable", ""},
      {"update to another id", [&] { return M().Update(packtest::UpdateOf(Src("other"), other, RefOf(v1))); },
       "update_identity_mismatch", "a capability-pack update cannot change its id"},
      {"enable nothing installed", [&] { return M().Enable(missing); }, "pack_not_installed",
       "capability-pack is not installed"},
      {"revoke nothing installed", [&] { return M().Revoke(missing); }, "pack_not_installed", ""},
      {"upper-case digest", [&] { return M().Enable(upper); }, "invalid_pack_ref", "capability-pack reference is invalid"},
  };
  // Snapshot taken after the setup changes, so the check after the loop covers only the refused
  // calls.
  const std::string before = Slurp(root_ / "registry.json");
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(ErrorDetails(r.error()).code, c.code) << c.name;
    EXPECT_EQ(ErrorDetails(r.error()).kind, "invalid") << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(Slurp(root_ / "registry.json"), before);

  // A revoked pack installed again without enable is returned as it is; revoking again passes.
  auto revoked = M().Install(InstallOf(Src("v2"), v2, false));
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->state, "revoked");
  EXPECT_EQ(Slurp(root_ / "registry.json"), before);
  auto again = M().Revoke(RefOf(v2));
  ASSERT_TRUE(again);
  // Revoking an already revoked pack still records a change: a new clock reading, one second
  // later, and a further "revoke" audit entry.
  EXPECT_GT(again->updatedAt, revoked->updatedAt);
  EXPECT_EQ(Reg().audit.back().action, "revoke");
}

// Stored copies that were edited, deleted or replaced by a link are detected when a pack is
// enabled, installed, catalogued or resolved.
TEST_F(Lifecycle, DriftedAndDeletedCopies) {
  auto a = packtest::ProviderPack(Src("a"), "example.a", "1.0.0", "notes");
  auto b = packtest::ProviderPack(Src("b"), "example.b", "1.0.0");
  auto c = packtest::ProviderPack(Src("c"), "example.c", "1.0.0");
  ASSERT_TRUE(M().Install(InstallOf(Src("a"), a, false)));
  ASSERT_TRUE(M().Install(InstallOf(Src("b"), b, true)));
  ASSERT_TRUE(M().Install(InstallOf(Src("c"), c, true)));

  // An edited stored file.
  const fs::path notes = Stored(a) / "notes.txt";
  ::chmod(notes.c_str(), 0600);
  // The mode is set to 0600 on both sides of the write, so the stored file differs from the
  // manifest only in content.
  packtest::WriteFile(notes, "edited");
  ::chmod(notes.c_str(), 0600);
  const std::string before = Slurp(root_ / "registry.json");
  // Enabling a drifted pack is blocked with kind "blocked", not "invalid", and the registry stays
  // as it was.
  auto enable = M().Enable(RefOf(a));
  ASSERT_FALSE(enable);
  EXPECT_EQ(ErrorDetails(enable.error()).code, "pack_drifted");
  EXPECT_EQ(ErrorDetails(enable.error()).kind, "blocked");
  EXPECT_EQ(enable.error().Message(), "installed capability-pack content has drifted");
  EXPECT_EQ(Slurp(root_ / "registry.json"), before);
  EXPECT_EQ(CodeOf(M().Install(InstallOf(Src("a"), a, true))), "pack_drifted");

  // A pack whose content has drifted shows as a single unavailable item, while each sound pack
  // shows one item per capability: 1 + 2 + 2 = 5.
  auto catalog = M().Catalog();
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->size(), 5u);  // a as one item, two capabilities each of b and c
  const CatalogItem& unavailable = (*catalog)[0];
  EXPECT_EQ(unavailable.id, "example.a");
  EXPECT_EQ(unavailable.version, "1.0.0");
  EXPECT_EQ(unavailable.reason, "pack_unavailable");
  EXPECT_FALSE(unavailable.available);
  // Fields that an unavailable item cannot fill are marshalled as an empty domain and as nulls,
  // not omitted.
  EXPECT_EQ(*json::Marshal(unavailable),
            R"({"id":"example.a","version":"1.0.0","domain":"","available":false,"reason":"pack_unavailable","pack":{"id":"example.a","version":"1.0.0","digest":")" +
                a.digest + R"("},"requiredScopes":null,"platforms":null,"dependencies":null})");
  // Disabling and revoking still work on a drifted pack.
  ASSERT_TRUE(M().Disable(RefOf(a)));
  ASSERT_TRUE(M().Revoke(RefOf(a)));

  // A deleted stored copy of an enabled pack, and of a revoked one.
  fs::remove_all(Stored(b));
  // A deleted stored copy of an enabled pack fails resolution with the drift code and the
  // "location is unsafe" message.
  auto resolved = M().ResolveEnabled(RefOf(b));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(ErrorDetails(resolved.error()).code, "pack_drifted");
  EXPECT_EQ(resolved.error().Message(), "installed capability-pack location is unsafe");
  fs::remove_all(Stored(a));
  // For a revoked pack, revocation is reported instead of the missing copy.
  EXPECT_EQ(CodeOf(M().ResolveEnabled(RefOf(a))), "pack_revoked");
  // The stored copy replaced by a link to a good copy is unsafe too.
  fs::create_directory_symlink(Src("b"), Stored(b));
  // The link points at a source tree with the right content, yet resolution still refuses it, so
  // the stored location itself must be a real directory.
  EXPECT_EQ(M().ResolveEnabled(RefOf(b)).error().Message(), "installed capability-pack location is unsafe");

  // The one untouched enabled pack resolves to its stored directory and its provider with two
  // tools.
  auto ok = M().ResolveEnabled(RefOf(c));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Root, Stored(c).string());
  EXPECT_EQ(ok->record.state, "enabled");
  ASSERT_TRUE(ok->provider);
  EXPECT_EQ(ok->provider->tools.size(), 2u);
}

// A destination already present at an install's target path is accepted when its content matches
// the manifest and refused otherwise.
TEST_F(Lifecycle, LeftoverDestination) {
  // A copy left in place by an interrupted install is reused when it is right.
  auto pm = packtest::ProviderPack(Src("p"));
  // Builds the destination by hand: parent directories set to 0700 up to the store root, then a
  // recursive copy of the source, standing in for what an interrupted install leaves behind.
  fs::create_directories(Stored(pm).parent_path());
  ::chmod(root_.c_str(), 0700);
  for (auto p = Stored(pm).parent_path(); p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0700);
  fs::copy(Src("p"), Stored(pm), fs::copy_options::recursive);
  auto reused = M().Install(InstallOf(Src("p"), pm, false));
  ASSERT_TRUE(reused) << reused.error().Message();

  // With other content it is refused.
  auto other = packtest::ProviderPack(Src("q"), "example.q", "1.0.0");
  fs::create_directories(Stored(other).parent_path());
  for (auto p = Stored(other).parent_path(); p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0700);
  fs::copy(Src("q"), Stored(other), fs::copy_options::recursive);
  // One extra file beyond the manifest is enough to make the existing copy a conflict.
  packtest::WriteFile(Stored(other) / "extra", "x");
  auto refused = M().Install(InstallOf(Src("q"), other, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorDetails(refused.error()).code, "pack_destination_conflict");
  EXPECT_EQ(refused.error().Message(), "existing immutable capability-pack content is invalid");
}

// ResolveEnabled and Catalog report per pack why it cannot be used: platform, missing dependency,
// disabled or not installed.
TEST_F(Lifecycle, ResolutionAndCatalogue) {
  // An enabled pack for darwin only, a disabled one for this machine, an enabled one whose linux
  // executable is missing, one whose windows executable is missing, two versions of one pack.
  auto darwin = packtest::WritePack(Src("darwin"),
                                    [] {
                                      Manifest m = packtest::FixtureManifest("provider-pack");
                                      m.id = "example.darwin";
                                      m.platforms = {{"darwin", "arm64"}};
                                      return m;
                                    }(),
                                    {{"provider.json", Slurp(packtest::Fixture("provider-pack") / "provider.json")}});
  // Builds a fixture provider pack with one executable dependency "tool" at the given path for the
  // given OS. A windows dependency also adds a windows platform with an empty architecture.
  auto withDependency = [&](const std::string& name, const std::string& os, const std::string& path) {
    Manifest m = packtest::FixtureManifest("provider-pack");
    m.id = name;
    m.dependencies.executables = {{"tool", path, os, "", {"tool", "--version"}}};
    if (os == "windows") m.platforms.push_back({"windows", ""});
    return packtest::WritePack(Src(name), m,
                               {{"provider.json", Slurp(packtest::Fixture("provider-pack") / "provider.json")}});
  };
  // This file exists, yet the "plain" case expects it to count as a missing dependency, so the
  // file alone is not enough.
  packtest::WriteFile(tmp_.Path() / "not-executable", "x");
  auto missing = withDependency("example.missing", "linux", "/nonexistent/tool");
  auto plain = withDependency("example.plain", "linux", (tmp_.Path() / "not-executable").string());
  auto windows = withDependency("example.windows", "windows", "/nonexistent/tool.exe");
  auto present = withDependency("example.present", "linux", "/bin/sh");
  auto v1 = packtest::ProviderPack(Src("v1"), "example.speech", "1.0.0");
  auto v2 = packtest::ProviderPack(Src("v2"), "example.speech", "2.0.0");

  // An empty store yields an empty catalogue that marshals as "[]", not null.
  EXPECT_EQ(*M().Catalog(), std::vector<CatalogItem>{});
  EXPECT_EQ(*json::Marshal(*M().Catalog()), "[]");
  for (const auto* m : {&darwin, &missing, &plain, &windows, &present, &v1}) {
    // Source directories: both speech versions come from their own directories, the darwin pack
    // from "darwin", the others from their id.
    ASSERT_TRUE(M().Install(InstallOf(Src(m->id == "example.speech" ? "v1" : m->id == "example.darwin" ? "darwin" : m->id), *m, true)))
        << m->id;
  }
  // v2 is installed but not enabled, so v1 stays the enabled speech version.
  ASSERT_TRUE(M().Install(InstallOf(Src("v2"), v2, false)));

  struct Want {
    const Manifest* pack;
    std::string resolve;  // code of ResolveEnabled
  };
  // An empty code means ResolveEnabled succeeds. The windows pack resolves although its tool path
  // is missing, so its dependency is not checked here.
  for (const auto& w : std::vector<Want>{{&darwin, "pack_platform_unsupported"},
                                         {&missing, "pack_dependency_missing"},
                                         {&plain, "pack_dependency_missing"},
                                         {&windows, ""},
                                         {&present, ""},
                                         {&v1, ""},
                                         {&v2, "pack_disabled"}}) {
    EXPECT_EQ(CodeOf(M().ResolveEnabled(RefOf(*w.pack))), w.resolve) << w.pack->id << " " << w.pack->version;
  }
  // An id that was never installed, even with a known digest.
  EXPECT_EQ(CodeOf(M().ResolveEnabled({"example.none", "1.0.0", v1.digest})), "pack_not_installed");

  auto catalog = M().Catalog();
  ASSERT_TRUE(catalog) << catalog.error().Message();
  // Both items of one pack carry the same reason, so keeping the last one per key loses nothing.
  std::map<std::string, std::string> reasons;  // pack id and version -> reason of its items
  for (const auto& item : *catalog) {
    reasons[item.pack.id + "@" + item.pack.version] = item.reason;
    // An item is available exactly when it has no reason.
    EXPECT_EQ(item.available, item.reason.empty());
    EXPECT_EQ(item.domain, "media");
  }
  // The fixture manifest's version, 2.1.0, is kept by every pack built from it.
  EXPECT_EQ(reasons["example.darwin@2.1.0"], "pack_platform_unsupported");
  EXPECT_EQ(reasons["example.missing@2.1.0"], "pack_dependency_missing");
  EXPECT_EQ(reasons["example.windows@2.1.0"], "");
  EXPECT_EQ(reasons["example.speech@1.0.0"], "");
  // The disabled speech version is "pack_not_enabled" in the catalogue but "pack_disabled" from
  // ResolveEnabled.
  EXPECT_EQ(reasons["example.speech@2.0.0"], "pack_not_enabled");
  // Seven packs of two capabilities, sorted by capability id, then pack digest.
  ASSERT_EQ(catalog->size(), 14u);
  for (size_t i = 1; i < catalog->size(); ++i) {
    const auto& x = (*catalog)[i - 1];
    const auto& y = (*catalog)[i];
    EXPECT_TRUE(x.id < y.id || (x.id == y.id && x.pack.digest <= y.pack.digest)) << i;
  }
  EXPECT_EQ((*catalog)[0].id, "media.music.generate");
  // Only packs built by withDependency carry dependencies, so the first item has them unless it
  // belongs to the speech or darwin pack.
  EXPECT_EQ((*catalog)[0].dependencies.has_value(), (*catalog)[0].pack.id != "example.speech" &&
                                                         (*catalog)[0].pack.id != "example.darwin");

  // A registry that breaks a rule makes the catalogue fail.
  packtest::WriteFile(root_ / "registry.json", "{}");
  // Replacing the registry with an empty object makes the catalogue fail rather than return an
  // empty list.
  EXPECT_EQ(CodeOf(M().Catalog()), "capability_registry_invalid");
}

}  // namespace
}  // namespace tarvinex::capabilitypack
