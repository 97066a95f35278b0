// Inspection of a pack directory, as install meets it: one fixture per row with one fault each.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "capabilitypack/store.h"
#include "capabilitypack/store_testing.h"
#include "capabilitypack/testing.h"
#include "testsupport/peers.h"

namespace tarvinex::capabilitypack {
namespace {

namespace fs = std::filesystem;
using packtest::PackFile;
using packtest::Slurp;

// A digest in the right form, used wherever a value different from the real digest is needed.
const std::string kOther = "sha256:" + std::string(64, 'c');

// The adapter pack with its adapter manifest edited.
Manifest adapterWith(const fs::path& dir, const std::string& from, const std::string& to,
                     std::function<void(Manifest&)> edit = nullptr) {
  // The fixture's manifest is edited before the pack is written. The rows then expect the digest
  // of the manifest that WritePack returns.
  const fs::path src = packtest::Fixture("adapter-pack");
  Manifest m = packtest::FixtureManifest("adapter-pack");
  if (edit) edit(m);
  std::string adapter = Slurp(src / "adapter.json");
  // An empty `from` leaves adapter.json as the fixture has it; otherwise the text is changed
  // through ReplacedOnce.
  if (!from.empty()) adapter = packtest::ReplacedOnce(adapter, from, to);
  // The three files are written as given, with bin/render flagged executable.
  return packtest::WritePack(dir, m,
                             {{"adapter.json", adapter},
                              {"bin/render", Slurp(src / "bin/render"), true},
                              {"lib/render.py", Slurp(src / "lib/render.py")}});
}

Manifest providerWith(const fs::path& dir, std::function<void(Manifest&)> edit,
                      std::vector<PackFile> more = {}) {
  Manifest m = packtest::FixtureManifest("provider-pack");
  edit(m);
  // provider.json from the fixture goes first, ahead of any extra files the row adds.
  more.insert(more.begin(), {"provider.json", Slurp(packtest::Fixture("provider-pack") / "provider.json")});
  return packtest::WritePack(dir, m, more);
}

struct Case {
  std::string name;
  // Writes the pack into dir and gives the digest to expect (and where to install from).
  std::function<std::string(const fs::path& dir, fs::path& source)> make;
  std::string code;  // empty: installs
  // When set, the failing error's message must equal it, and its kind must be "invalid".
  std::string message = {};
};

TEST(Inspect, OneFaultPerRow) {
  const std::vector<Case> cases = {
      {"provider pack", [](const fs::path& d, fs::path&) { return packtest::ProviderPack(d).digest; }, ""},
      {"adapter pack", [](const fs::path& d, fs::path&) { return packtest::AdapterPack(d).digest; }, ""},
      {"source is a link to a pack",
       [](const fs::path& d, fs::path& source) {
         // Install is pointed at a link to a valid pack. The source must be a real directory, so
         // the link is refused.
         auto m = packtest::ProviderPack(d);
         source = d.string() + "-link";
         fs::create_directory_symlink(d, source);
         return m.digest;
       },
       "invalid_pack_source", "capability-pack source must be a regular directory"},
      {"source missing", [](const fs::path& d, fs::path& source) {
         // The pack is written, but Install is pointed at a subdirectory that does not exist.
         source = d / "missing";
         return packtest::ProviderPack(d).digest;
       },
       "invalid_pack_source"},
      {"no manifest",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // The pack is valid in every other way; only the manifest is gone.
         fs::remove(d / "capability-pack.json");
         return m.digest;
       },
       "invalid_pack_manifest", "capability-pack manifest is unavailable"},
      {"manifest is a FIFO",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // The manifest is replaced by a FIFO. Reading it must fail as unavailable, not wait for a
         // writer.
         fs::remove(d / "capability-pack.json");
         ::mkfifo((d / "capability-pack.json").c_str(), 0600);
         return m.digest;
       },
       "invalid_pack_manifest", "capability-pack manifest is unavailable"},
      {"manifest digest does not match its files",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // provider.json gains a trailing space, and the manifest is rewritten with a wrong digest
         // for its first file. Decoding that manifest fails before the expected digest is ever
         // compared.
         packtest::WriteFile(d / "provider.json", Slurp(d / "provider.json") + " ");
         auto bad = m;
         bad.files[0].sha256 = kOther;
         packtest::WriteFile(d / "capability-pack.json", *json::Marshal(bad));
         return m.digest;
       },
       "invalid_pack_manifest", "capability-pack content digest does not match files"},
      // The walk would refuse the FIFO; the digest comes first, before any declared file is read.
      {"expected digest differs, declared file a FIFO",
       [](const fs::path& d, fs::path&) {
         auto m = providerWith(d, [](Manifest&) {}, {{"notes.txt", "n"}});
         fs::remove(d / "notes.txt");
         ::mkfifo((d / "notes.txt").c_str(), 0600);
         return kOther;
       },
       "pack_digest_mismatch", "capability-pack digest does not match the request"},
      {"declared file is a FIFO",
       [](const fs::path& d, fs::path&) {
         // The same FIFO with the right digest: the walk's regular-file check refuses it.
         auto m = providerWith(d, [](Manifest&) {}, {{"notes.txt", "n"}});
         fs::remove(d / "notes.txt");
         ::mkfifo((d / "notes.txt").c_str(), 0600);
         return m.digest;
       },
       "pack_content_invalid", "capability-pack content is incomplete, undeclared, unsafe or drifted"},
      {"unreferenced link",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         fs::create_directories(d / "sub");
         // An undeclared link in a subdirectory, pointing outside the pack, refuses the pack even
         // though nothing refers to it.
         fs::create_symlink("/etc/hostname", d / "sub/link");
         return m.digest;
       },
       "pack_content_invalid"},
      {"declared file is a link",
       [](const fs::path& d, fs::path&) {
         auto m = providerWith(d, [](Manifest&) {}, {{"notes.txt", "n"}});
         // The link's target holds the same content, so only the link itself is at fault.
         packtest::WriteFile(d.string() + "-notes", "n");
         fs::remove(d / "notes.txt");
         fs::create_symlink(d.string() + "-notes", d / "notes.txt");
         return m.digest;
       },
       "pack_content_invalid"},
      {"extra hidden file",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // The file is undeclared; its leading dot gives it no exemption.
         packtest::WriteFile(d / "deep/.hidden", "x");
         return m.digest;
       },
       "pack_content_invalid"},
      {"extra empty directory",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // Directories are neither declared nor refused, so an empty nested one still installs.
         fs::create_directories(d / "empty/dir");
         return m.digest;
       },
       ""},
      {"execute bit without the flag",
       [](const fs::path& d, fs::path&) {
         // provider.json is not flagged executable but gets the other-execute bit; any execute bit
         // counts.
         auto m = packtest::ProviderPack(d);
         ::chmod((d / "provider.json").c_str(), 0644 | S_IXOTH);
         return m.digest;
       },
       "pack_content_invalid"},
      {"flag without an execute bit",
       [](const fs::path& d, fs::path&) {
         // bin/render is flagged executable, but its mode drops every execute bit.
         auto m = packtest::AdapterPack(d);
         ::chmod((d / "bin/render").c_str(), 0644);
         return m.digest;
       },
       "pack_content_invalid"},
      {"declared file missing",
       [](const fs::path& d, fs::path&) {
         auto m = providerWith(d, [](Manifest&) {}, {{"notes.txt", "n"}});
         // Declared but absent: the walked set falls one short of the declared map.
         fs::remove(d / "notes.txt");
         return m.digest;
       },
       "pack_content_invalid"},
      {"declared file edited",
       [](const fs::path& d, fs::path&) {
         auto m = providerWith(d, [](Manifest&) {}, {{"notes.txt", "n"}});
         // Same size, one byte different, so only the digest catches the edit.
         packtest::WriteFile(d / "notes.txt", "N");
         return m.digest;
       },
       "pack_content_invalid"},
      {"undeclared capability-pack.json below the top",
       [](const fs::path& d, fs::path&) {
         auto m = packtest::ProviderPack(d);
         // Below the top, the manifest's name is an ordinary path and must be declared.
         packtest::WriteFile(d / "sub/capability-pack.json", "{}");
         return m.digest;
       },
       "pack_content_invalid"},
      {"declared capability-pack.json below the top",
       [](const fs::path& d, fs::path&) {
         // Once declared there, the file installs like any other.
         return providerWith(d, [](Manifest&) {}, {{"sub/capability-pack.json", "{}"}}).digest;
       },
       ""},
      {"provider manifest undecodable",
       [](const fs::path& d, fs::path&) {
         Manifest m = packtest::FixtureManifest("provider-pack");
         // The fixture's manifest is kept, but provider.json is replaced by a document that fails
         // provider decoding.
         return packtest::WritePack(d, m, {{"provider.json", "{\"apiVersion\":1}"}}).digest;
       },
       "invalid_provider_manifest"},
      {"provider scopes differ",
       [](const fs::path& d, fs::path&) {
         // One extra scope on the pack's side is enough for a mismatch.
         return providerWith(d, [](Manifest& m) { m.requiredScopes.push_back("media.read"); }).digest;
       },
       "provider_scope_mismatch", "provider scopes do not match capability-pack scopes"},
      {"provider tool matches a capability of another domain",
       [](const fs::path& d, fs::path&) {
         // The second capability keeps its id and version but leaves the media domain, so the tool
         // for it finds no match.
         return providerWith(d, [](Manifest& m) { m.capabilities[1].domain = "audio"; }).digest;
       },
       "provider_capability_mismatch", "provider tool is not declared by capability-pack"},
      {"more capabilities than tools",
       [](const fs::path& d, fs::path&) {
         // Every tool still matches, so only the count check fails.
         return providerWith(d, [](Manifest& m) { m.capabilities.push_back({"media.image.generate", "2.1.0", "media"}); })
             .digest;
       },
       "provider_capability_mismatch", "capability-pack declares tools outside its provider"},
      {"adapter serves linux amd64 only, pack declares all of linux",
       [](const fs::path& d, fs::path&) {
         // Limiting the linux entrypoint to amd64 leaves linux/arm64 supported by the pack but
         // unserved.
         return adapterWith(d, "\"os\": \"linux\",", "\"os\": \"linux\", \"arch\": \"amd64\",").digest;
       },
       "adapter_platform_mismatch", "adapter entrypoints do not match capability-pack platforms"},
      {"absolute executable not registered",
       [](const fs::path& d, fs::path&) {
         // The first executable dependency gets another path, so the adapter's absolute executable
         // has no registered dependency left.
         return adapterWith(d, "", "", [](Manifest& m) { m.dependencies.executables[0].path = "/usr/local/bin/python3"; })
             .digest;
       },
       "adapter_dependency_invalid", "adapter executable is not a registered platform dependency"},
      {"absolute executable registered for another os",
       [](const fs::path& d, fs::path&) {
         // The dependency keeps its path but moves to linux, so the entrypoint that used it finds
         // no match for its own os.
         return adapterWith(d, "", "", [](Manifest& m) { m.dependencies.executables[0].os = "linux"; }).digest;
       },
       "adapter_dependency_invalid"},
      {"relative executable without a digest",
       [](const fs::path& d, fs::path&) {
         // This digest in adapter.json is blanked, so the relative executable's reference no
         // longer matches a declared file.
         return adapterWith(d, "\"sha256\": \"sha256:32eeaa34734d7e2cbf8c1f05bd7e1b715bddf4d0531c774974974c0532b1db62\"",
                            "\"sha256\": \"\"")
             .digest;
       },
       "adapter_entrypoint_invalid", "adapter entrypoint is not bound to capability-pack content"},
      {"program not a declared file",
       [](const fs::path& d, fs::path&) {
         // This digest in adapter.json becomes kOther, so the program's path and digest no longer
         // match a declared file.
         return adapterWith(d, "\"sha256\": \"sha256:a628891637d43ca8afec752a5ab6b7469ee0d1b287956e7d8a8997c60dede1dd\"",
                            "\"sha256\": \"" + kOther + "\"")
             .digest;
       },
       "adapter_program_invalid", "adapter program is not bound to capability-pack content"},
      {"adapter scopes differ",
       [](const fs::path& d, fs::path&) {
         // The pack's scopes are replaced, while adapter.json keeps its own.
         return adapterWith(d, "", "", [](Manifest& m) { m.requiredScopes = {"workspace.read"}; }).digest;
       },
       "adapter_scope_mismatch", "adapter scopes do not match capability-pack scopes"},
      {"adapter identity not declared",
       [](const fs::path& d, fs::path&) {
         // The first capability's version changes, so the adapter's id and version are no longer
         // declared.
         return adapterWith(d, "", "", [](Manifest& m) { m.capabilities[0].version = "1.2.1"; }).digest;
       },
       "adapter_capability_mismatch", "adapter identity is not declared by capability-pack"},
  };
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    // A store per row: the rows that pass install one id and version with other digests.
    auto m = NewManager((tmp.Path() / ("store" + std::to_string(n))).string());
    ASSERT_TRUE(m);
    // Each row gets its own source directory. source starts out equal to it, and only the link and
    // missing rows change it.
    const fs::path dir = tmp.Path() / ("src" + std::to_string(n++));
    fs::path source = dir;
    const std::string digest = c.make(dir, source);
    auto r = m->Install({.apiVersion = std::string(kInstallAPIVersion),
                         .kind = std::string(kInstallKind),
                         .source = source.string(),
                         .expectedDigest = digest});
    // A row with an empty code must install. The error message is printed with the row name when
    // the codes differ.
    EXPECT_EQ(packtest::CodeOf(r), c.code) << c.name << (r ? "" : ": " + r.error().Message());
    // Message and kind are checked only for rows that give a message.
    if (!r && !c.message.empty()) {
      EXPECT_EQ(r.error().Message(), c.message) << c.name;
      EXPECT_EQ(ErrorDetails(r.error()).kind, "invalid") << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvinex::capabilitypack
