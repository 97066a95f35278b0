// The example packs under testdata: every document decodes and validates, each declared file
// matches its digest on disk, and a one-byte change to any file changes the pack digest.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "capabilitypack/adapter.h"
#include "capabilitypack/manifest.h"
#include "capabilitypack/provider.h"
#include "capabilitypack/schema.h"
#include "base/digest.h"

namespace tarvinex::capabilitypack {
namespace {

// The path is built from the source-tree root, so the tests read the checked-in testdata whatever
// the working directory is.
std::string packDir(const std::string& name) {
  return std::string(TARVINEX_SOURCE_DIR) + "/src/capabilitypack/testdata/" + name + "/";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened fails the test, but the function still returns an empty string so
  // the caller can keep going.
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes a pack's manifest and checks its declared files against the disk.
Manifest loadPack(const std::string& name) {
  const std::string dir = packDir(name);
  auto manifest = DecodeManifest(readFile(dir + std::string(kManifestFileName)));
  EXPECT_TRUE(manifest) << name << ": " << manifest.error().Message();
  // After a decode failure an empty Manifest is returned, so later assertions fail instead of
  // using a missing value.
  if (!manifest) return {};
  for (const auto& f : manifest->files) {
    // Each declared sha256 must equal the digest of the bytes actually on disk.
    EXPECT_EQ(base::DigestBytes(readFile(dir + f.path)), f.sha256) << f.path;
  }
  return *manifest;
}

// Every one-byte change to a file gives the file list, and so the pack, another digest.
void expectByteChangesDigest(const std::string& name, const Manifest& m) {
  for (size_t i = 0; i < m.files.size(); ++i) {
    std::string bytes = readFile(packDir(name) + m.files[i].path);
    // This guard is needed because indexing an empty string at size/2 would reach past its end.
    ASSERT_FALSE(bytes.empty());
    // Flipping the lowest bit of the middle byte gives a one-byte change to a single file.
    bytes[bytes.size() / 2] ^= 0x01;
    std::vector<File> files = m.files;
    // Only the changed file's entry gets the new digest. So when DigestFiles differs, it shows
    // that the pack digest depends on that one entry.
    files[i].sha256 = base::DigestBytes(bytes);
    EXPECT_NE(DigestFiles(files), m.digest) << m.files[i].path;

    Manifest stale = m;
    stale.files = files;
    // The manifest is re-encoded with its old pack digest but the new file list. DecodeManifest
    // must reject it with the exact mismatch message.
    auto decoded = DecodeManifest(*json::Marshal(stale));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Message(), "capability-pack content digest does not match files");
  }
}

TEST(ExamplePack, Adapter) {
  Manifest m = loadPack("adapter-pack");
  ASSERT_TRUE(m.DeclaresAdapter());
  EXPECT_EQ(m.digest, DigestFiles(m.files));
  auto adapter = DecodeAdapter(readFile(packDir("adapter-pack") + m.adapter.manifest.path));
  ASSERT_TRUE(adapter) << adapter.error().Message();
  EXPECT_EQ(adapter->id, m.capabilities[0].id);
  EXPECT_EQ(adapter->requiredScopes, m.requiredScopes);

  // linux/amd64 gets bin/render. darwin/arm64 gets an entrypoint with a program whose executable
  // is the first declared executable dependency. darwin/amd64 gets nothing.
  auto linux = adapter->SelectEntrypoint("linux", "amd64");
  ASSERT_TRUE(linux);
  EXPECT_EQ(linux->executable.path, "bin/render");
  auto darwin = adapter->SelectEntrypoint("darwin", "arm64");
  ASSERT_TRUE(darwin && darwin->program);
  EXPECT_EQ(darwin->executable.path, m.dependencies.executables[0].path);
  EXPECT_FALSE(adapter->SelectEntrypoint("darwin", "amd64"));

  // A decimal scale, an array and a nested object are accepted, while "gif" falls outside the
  // format enum.
  EXPECT_TRUE(ValidateValue(adapter->inputSchema.bytes,
                            R"({"source":"in.svg","format":"webp","scale":1.50,"frames":[1,2],"options":{"dither":true}})"));
  auto wrong = ValidateValue(adapter->inputSchema.bytes, R"({"source":"in.svg","format":"gif"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "$.format is not an allowed enum value");
  EXPECT_TRUE(ValidateValue(adapter->outputSchema.bytes, R"({"path":"render.png","bytes":0})"));

  expectByteChangesDigest("adapter-pack", m);
}

TEST(ExamplePack, Provider) {
  Manifest m = loadPack("provider-pack");
  ASSERT_TRUE(m.DeclaresProvider());
  auto provider = DecodeProvider(readFile(packDir("provider-pack") + m.provider->manifest.path));
  ASSERT_TRUE(provider) << provider.error().Message();
  EXPECT_EQ(provider->requiredScopes, m.requiredScopes);
  // The two lists have the same length, and each capability finds a tool with its version.
  ASSERT_EQ(provider->tools.size(), m.capabilities.size());
  for (const auto& c : m.capabilities) {
    auto tool = provider->Tool(c.id);
    ASSERT_TRUE(tool) << c.id;
    EXPECT_EQ(tool->version, c.version);
  }
  auto speech = provider->Tool("media.voice.synthesize");
  ASSERT_TRUE(speech);
  // Non-ASCII text and angle brackets pass the input schema unchanged.
  EXPECT_TRUE(ValidateValue(speech->inputSchema.bytes, R"({"text":"你好 <world>","voice":"alto","sample_rate":24000})"));
  // 24000.0 is refused where 24000 passes, so the enum check depends on how the number is written,
  // not only on its value.
  auto rate = ValidateValue(speech->inputSchema.bytes, R"({"text":"x","voice":"alto","sample_rate":24000.0})");
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().Message(), "$.sample_rate is not an allowed enum value");

  expectByteChangesDigest("provider-pack", m);
}

}  // namespace
}  // namespace tarvinex::capabilitypack
