#pragma once
// Small packs for the store tests, written from the example packs under testdata with their
// digests computed by DigestFiles.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/digest.h"
#include "capabilitypack/manifest.h"
#include "capabilitypack/store.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack::packtest {

namespace fs = std::filesystem;

struct PackFile {
  std::string path;
  std::string bytes;
  bool executable = false;
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline fs::path Fixture(const std::string& name) {
  return fs::path(TARVINEX_SOURCE_DIR) / "src/capabilitypack/testdata" / name;
}

inline void WriteFile(const fs::path& path, std::string_view bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// Writes the files into dir and the manifest `m` with its file list, the digests of its adapter or
// provider reference and its pack digest taken from them; returns what it wrote.
inline Manifest WritePack(const fs::path& dir, Manifest m, const std::vector<PackFile>& files) {
  fs::create_directories(dir);
  m.files.clear();
  for (const auto& f : files) {
    WriteFile(dir / f.path, f.bytes, f.executable);
    m.files.push_back({f.path, base::DigestBytes(f.bytes), f.executable});
    if (m.provider && m.provider->manifest.path == f.path) m.provider->manifest.sha256 = m.files.back().sha256;
    if (m.adapter.manifest.path == f.path) m.adapter.manifest.sha256 = m.files.back().sha256;
  }
  m.digest = DigestFiles(m.files);
  WriteFile(dir / std::string(kManifestFileName), *json::Marshal(m));
  return m;
}

inline Manifest FixtureManifest(const std::string& name) {
  auto m = DecodeManifest(Slurp(Fixture(name) / std::string(kManifestFileName)));
  EXPECT_TRUE(m) << name;
  return m ? *m : Manifest{};
}

// The example provider pack under another id and version; `extra`, when given, becomes one more
// declared file, notes.txt, which gives the same id and version another digest.
inline Manifest ProviderPack(const fs::path& dir, const std::string& id = "example.speech",
                             const std::string& version = "2.1.0", const std::string& extra = "") {
  Manifest m = FixtureManifest("provider-pack");
  m.id = id;
  m.version = version;
  std::vector<PackFile> files = {{"provider.json", Slurp(Fixture("provider-pack") / "provider.json")}};
  if (!extra.empty()) files.push_back({"notes.txt", extra});
  return WritePack(dir, m, files);
}

// The example adapter pack (an executable, a program file, a system dependency for darwin).
inline Manifest AdapterPack(const fs::path& dir) {
  const fs::path src = Fixture("adapter-pack");
  return WritePack(dir, FixtureManifest("adapter-pack"),
                   {{"adapter.json", Slurp(src / "adapter.json")},
                    {"bin/render", Slurp(src / "bin/render"), true},
                    {"lib/render.py", Slurp(src / "lib/render.py")}});
}

inline Ref RefOf(const Manifest& m) { return {m.id, m.version, m.digest}; }

inline InstallRequest InstallOf(const fs::path& dir, const Manifest& m, bool enable) {
  return {.apiVersion = std::string(kInstallAPIVersion),
          .kind = std::string(kInstallKind),
          .source = dir.string(),
          .expectedDigest = m.digest,
          .enable = enable};
}

inline UpdateRequest UpdateOf(const fs::path& dir, const Manifest& m, const Ref& from) {
  return {.apiVersion = std::string(kUpdateAPIVersion),
          .kind = std::string(kUpdateKind),
          .source = dir.string(),
          .expectedDigest = m.digest,
          .from = from};
}

// The code of a failed call's PackError ("" when it passed).
template <class T>
std::string CodeOf(const base::Expected<T>& r) {
  return r ? std::string() : ErrorDetails(r.error()).code;
}

}  // namespace tarvinex::capabilitypack::packtest
