/*
 * Tests manifest decoding, the pack digest, and the version, path and digest rules. Two builders
 * make a valid provider pack and a valid adapter pack. Table cases derive broken manifests from
 * them with edited, encode them with the JSON writer, and expect DecodeManifest to accept them or
 * to fail with an exact message. DecodeManifest stops at the first failing rule, so each case
 * breaks one rule and by default recomputes the digest so the digest check does not fire first.
 * Other tables feed raw bytes, fixed file lists with digests computed elsewhere, and plain strings
 * to ValidVersion, ValidRelativePath and ValidDigest.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "capabilitypack/manifest.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/version.h"
#include "json/bind.h"
#include "base/digest.h"
#include "capabilitypack/testing.h"

namespace tarvinex::capabilitypack {
namespace {

// Two distinct, well-formed digest texts that test files and references point at.
const std::string kDigestA = base::DigestBytes("a");
const std::string kDigestB = base::DigestBytes("b");

// The digest with its hexadecimal digits in upper case.
std::string upperHex(std::string digest) {
  // Starts at index 7 to skip the "sha256:" prefix, so only the hex part changes and ValidDigest
  // must reject the digest for its case alone. Casting through unsigned char keeps toupper defined
  // for bytes above 127.
  for (size_t i = 7; i < digest.size(); ++i) digest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digest[i])));
  return digest;
}

// A provider pack in the shape of the reference pack.
Manifest providerPack() {
  // Valid as built. Its one file is the manifest that the provider reference names by path and
  // digest, no adapter is set, and the digest is computed last, after the files are final.
  Manifest m;
  m.apiVersion = "tarvinex.capability-pack/v1";
  m.kind = "CapabilityPack";
  m.id = "reference.example-audio";
  m.version = "1.0.0";
  m.platforms = {{"linux", "amd64"}, {"linux", "arm64"}, {"darwin", "arm64"}};
  m.files = {{"provider.json", kDigestA, false}};
  m.provider = ManifestDeclaration{{"provider.json", kDigestA}};
  m.capabilities = {{"media.voice.synthesize", "1.0.0", "media"}};
  m.requiredScopes = {"media.generate"};
  m.digest = DigestFiles(m.files);
  return m;
}

// Starts from the provider pack, so it must reset provider, or both an adapter and a provider
// would be declared. The single platform {"linux", ""} covers linux on amd64 and arm64, which the
// empty-arch git dependency needs. The digest is recomputed because the files changed.
Manifest adapterPack() {
  Manifest m = providerPack();
  m.provider.reset();
  m.files = {{"adapter.json", kDigestA, false}, {"bin/run", kDigestB, true}};
  m.adapter.manifest = {"adapter.json", kDigestA};
  m.platforms = {{"linux", ""}};
  m.dependencies.executables = {{"git", "/usr/bin/git", "linux", "", {"git", "--version"}}};
  m.digest = DigestFiles(m.files);
  return m;
}

// Assumes Marshal succeeds for every manifest these tests build, since the result is dereferenced
// without a check.
std::string encode(const Manifest& m) { return *json::Marshal(m); }

// err holds the exact message DecodeManifest must return.
struct Case {
  std::string name;
  std::function<Manifest()> make;
  std::string err;  // empty: accepted
};

// Applies `edit` to a pack and fixes the digest, unless the case is about the digest itself.
std::function<Manifest()> edited(std::function<Manifest()> base, std::function<void(Manifest&)> edit, bool redigest = true) {
  // Captures base and edit by value, so the returned maker builds a fresh manifest on each call.
  // Recomputing the digest keeps the content-digest check from firing before the rule a case
  // targets. Digest cases pass false so their broken digest reaches DecodeManifest.
  return [=] {
    Manifest m = base();
    edit(m);
    if (redigest) m.digest = DigestFiles(m.files);
    return m;
  };
}

TEST(DecodeManifest, Rules) {
  const std::string ref = "capability-pack adapter manifest reference is invalid";
  const std::string dep = "capability-pack executable dependency is invalid";
  const std::string files = "capability-pack file declaration is invalid";
  // Each added file gets kDigestB and a recomputed digest, so only the path rule can reject it.
  auto withPath = [&](std::string path) {
    return edited(adapterPack, [=](Manifest& m) { m.files.push_back({path, kDigestB, false}); });
  };
  // Appended after the valid git dependency, so the duplicate and coverage checks see both
  // entries.
  auto withDependency = [&](ExecutableDependency d) {
    return edited(adapterPack, [=](Manifest& m) { m.dependencies.executables.push_back(d); });
  };
  // Cases that look alike differ in which rule fires first. "adapter digest only" sets just the
  // adapter sha256 on a provider pack, which DeclaresAdapter counts, so the exactly-one rule
  // fails. "empty provider" is present, so it passes that rule and fails on its reference.
  // "dependency twice" repeats git with linux and an empty arch. "same name other platform"
  // differs by arch and passes. "platform not covered" names darwin, which the adapter pack lacks.
  const std::vector<Case> cases = {
      {"provider pack", providerPack, ""},
      {"adapter pack", adapterPack, ""},
      {"envelope", edited(providerPack, [](Manifest& m) { m.apiVersion = "tarvinex.capability-pack/v2"; }),
       "unsupported capability-pack manifest envelope"},
      {"kind", edited(providerPack, [](Manifest& m) { m.kind = "capabilitypack"; }),
       "unsupported capability-pack manifest envelope"},
      {"id", edited(providerPack, [](Manifest& m) { m.id = "-pack"; }),
       "capability-pack identity, version or digest is invalid"},
      {"version", edited(providerPack, [](Manifest& m) { m.version = "1.0"; }),
       "capability-pack identity, version or digest is invalid"},
      {"upper-case digest", edited(providerPack, [](Manifest& m) { m.digest = upperHex(m.digest); }, false),
       "capability-pack identity, version or digest is invalid"},
      {"no digest", edited(providerPack, [](Manifest& m) { m.digest.clear(); }, false),
       "capability-pack identity, version or digest is invalid"},
      {"no platforms", edited(providerPack, [](Manifest& m) { m.platforms.clear(); }),
       "capability-pack requires platforms, files and capabilities"},
      {"no files", edited(providerPack, [](Manifest& m) { m.files.clear(); }),
       "capability-pack requires platforms, files and capabilities"},
      {"no capabilities", edited(providerPack, [](Manifest& m) { m.capabilities.clear(); }),
       "capability-pack requires platforms, files and capabilities"},
      {"manifest declared as a file", withPath("capability-pack.json"), files},
      {"nested manifest name", withPath("sub/capability-pack.json"), ""},
      {"double slash", withPath("a//b"), files},
      {"dot segment", withPath("./a"), files},
      {"trailing slash", withPath("a/"), files},
      {"backslash", withPath("a\\b"), files},
      {"colon", withPath("c:a"), files},
      {"absolute", withPath("/a"), files},
      {"file digest", edited(adapterPack, [](Manifest& m) { m.files[1].sha256 = "sha256:abc"; }), files},
      {"duplicate path", edited(adapterPack, [](Manifest& m) { m.files.push_back(m.files[0]); }), files},
      {"digest of other files", edited(providerPack, [](Manifest& m) { m.files[0].executable = true; }, false),
       "capability-pack content digest does not match files"},
      {"both", edited(adapterPack, [](Manifest& m) { m.provider = ManifestDeclaration{{"adapter.json", kDigestA}}; }),
       "capability-pack must declare exactly one adapter or provider"},
      {"neither", edited(adapterPack, [](Manifest& m) { m.adapter = {}; }),
       "capability-pack must declare exactly one adapter or provider"},
      {"adapter digest only", edited(providerPack, [](Manifest& m) { m.adapter.manifest.sha256 = kDigestA; }),
       "capability-pack must declare exactly one adapter or provider"},
      {"adapter not a file", edited(adapterPack, [](Manifest& m) { m.adapter.manifest.path = "other.json"; }), ref},
      {"adapter digest differs", edited(adapterPack, [](Manifest& m) { m.adapter.manifest.sha256 = kDigestB; }), ref},
      {"adapter path unclean", edited(adapterPack, [](Manifest& m) { m.adapter.manifest.path = "./adapter.json"; }), ref},
      {"empty provider", edited(providerPack, [](Manifest& m) { m.provider = ManifestDeclaration{}; }),
       "capability-pack provider manifest reference is invalid"},
      {"provider digest differs", edited(providerPack, [](Manifest& m) { m.provider->manifest.sha256 = kDigestB; }),
       "capability-pack provider manifest reference is invalid"},
      {"capability id", edited(providerPack, [](Manifest& m) { m.capabilities[0].id = "media voice"; }),
       "capability-pack capability declaration is invalid"},
      {"capability version", edited(providerPack, [](Manifest& m) { m.capabilities[0].version = "1"; }),
       "capability-pack capability declaration is invalid"},
      {"capability domain", edited(providerPack, [](Manifest& m) { m.capabilities[0].domain = ""; }),
       "capability-pack capability declaration is invalid"},
      {"capability twice", edited(providerPack, [](Manifest& m) { m.capabilities.push_back({"media.voice.synthesize", "2.0.0", "media"}); }),
       "capability-pack capability declaration is invalid"},
      {"no scopes", edited(providerPack, [](Manifest& m) { m.requiredScopes.clear(); }), ""},
      {"high-risk scope", edited(providerPack, [](Manifest& m) { m.requiredScopes.push_back("communications.send"); }),
       "capability-pack scope declaration is invalid"},
      {"scope twice", edited(providerPack, [](Manifest& m) { m.requiredScopes.push_back("media.generate"); }),
       "capability-pack scope declaration is invalid"},
      {"scope not an id", edited(providerPack, [](Manifest& m) { m.requiredScopes = {"media generate"}; }),
       "capability-pack scope declaration is invalid"},
      {"platform overlap", edited(providerPack, [](Manifest& m) { m.platforms = {{"linux", ""}, {"linux", "amd64"}}; }),
       "capability-pack platform declaration is invalid"},
      {"same platform twice", edited(providerPack, [](Manifest& m) { m.platforms.push_back({"darwin", "arm64"}); }),
       "capability-pack platform declaration is invalid"},
      {"unknown os", edited(providerPack, [](Manifest& m) { m.platforms = {{"freebsd", ""}}; }),
       "capability-pack platform declaration is invalid"},
      {"unknown arch", edited(providerPack, [](Manifest& m) { m.platforms = {{"linux", "x86"}}; }),
       "capability-pack platform declaration is invalid"},
      {"root path dependency", withDependency({"root", "/", "linux", "amd64", {"x"}}), ""},
      {"same name other platform", withDependency({"git", "/usr/bin/git", "linux", "arm64", {"git"}}), ""},
      {"dependency name", withDependency({"-git", "/usr/bin/git", "linux", "arm64", {"git"}}), dep},
      {"relative dependency", withDependency({"tool", "usr/bin/tool", "linux", "amd64", {"x"}}), dep},
      {"unclean dependency", withDependency({"tool", "/usr//bin/tool", "linux", "amd64", {"x"}}), dep},
      {"trailing slash dependency", withDependency({"tool", "/usr/bin/", "linux", "amd64", {"x"}}), dep},
      {"dot dependency", withDependency({"tool", "/usr/./bin/tool", "linux", "amd64", {"x"}}), dep},
      {"NUL in dependency path", withDependency({"tool", std::string("/usr/bin/tool\0x", 15), "linux", "amd64", {"x"}}), dep},
      {"dependency platform", withDependency({"tool", "/usr/bin/tool", "linux", "386", {"x"}}), dep},
      {"dependency twice", withDependency({"git", "/usr/local/bin/git", "linux", "", {"git"}}), dep},
      {"no probe", withDependency({"tool", "/usr/bin/tool", "linux", "amd64", {}}), dep},
      {"nine probe arguments", withDependency({"tool", "/usr/bin/tool", "linux", "amd64", std::vector<std::string>(9, "x")}), dep},
      {"long probe argument", withDependency({"tool", "/usr/bin/tool", "linux", "amd64", {std::string(129, 'x')}}), dep},
      {"empty probe argument", withDependency({"tool", "/usr/bin/tool", "linux", "amd64", {""}}), dep},
      {"NUL probe argument", withDependency({"tool", "/usr/bin/tool", "linux", "amd64", {std::string("a\0b", 3)}}), dep},
      {"platform not covered", withDependency({"tool", "/usr/bin/tool", "darwin", "arm64", {"x"}}), dep},
  };
  // gtest evaluates a streamed message only when the assertion fails, so m.error() is read only
  // when m holds an error. ASSERT_FALSE ends the test before m.error() can be read from an
  // accepted result.
  for (const auto& c : cases) {
    auto m = DecodeManifest(encode(c.make()));
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.err) << c.name;
    }
  }
}

// An empty dependency arch is covered only when the platforms support the os on both amd64 and
// arm64, whether through one empty-arch entry or two explicit ones. The last case lacks linux
// amd64, and its darwin entry does not help.
TEST(DecodeManifest, DependencyWithoutArchNeedsBothArchitectures) {
  struct Case {
    std::vector<Platform> platforms;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{{"linux", ""}}, true},
      {{{"linux", "amd64"}, {"linux", "arm64"}}, true},
      {{{"linux", "amd64"}}, false},
      {{{"linux", "arm64"}, {"darwin", ""}}, false},
  };
  for (const auto& c : cases) {
    Manifest m = adapterPack();
    m.platforms = c.platforms;
    // The platform count in the message tells the cases apart. Checking the helper directly shows
    // whether the coverage rule agrees with the decoder's verdict.
    EXPECT_EQ(bool(DecodeManifest(encode(m))), c.ok) << c.platforms.size();
    EXPECT_EQ(PlatformCoveredByManifest("linux", "", m), c.ok);
  }
}

// Feeds edited JSON text rather than Manifest values, to pin down how DecodeManifest reads bytes.
TEST(DecodeManifest, StrictReading) {
  const std::string good = encode(providerPack());
  // Each case rewrites one piece of the encoded good pack. The patterns assume compact output with
  // members in JsonFields order, starting with apiVersion.
  auto replaced = [&](const std::string& from, const std::string& to) { return packtest::ReplacedOnce(good, from, to); };
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;
  };
  // Per these cases, member names match regardless of case and a repeated member keeps its last
  // value. A null provider leaves it absent, so the provider pack then declares neither an adapter
  // nor a provider. Unknown members at any depth, wrong types, trailing values, truncation and
  // empty input all fail with the prefix DecodeManifest adds to the reader's message.
  const std::vector<Case> cases = {
      {"keys in another case", replaced("\"apiVersion\"", "\"APIVERSION\""), ""},
      {"repeated member, later wins", replaced("\"id\":\"reference.example-audio\"", "\"id\":\"-\",\"id\":\"reference.example-audio\""), ""},
      {"provider null", replaced("\"provider\":{\"manifest\":{\"path\":\"provider.json\",\"sha256\":\"" + kDigestA + "\"}}",
                                 "\"provider\":null"),
       "capability-pack must declare exactly one adapter or provider"},
      {"undefined member", replaced("{\"apiVersion\"", "{\"comment\":\"x\",\"apiVersion\""),
       R"(invalid capability-pack manifest: json: unknown field "comment")"},
      {"undefined nested member", replaced("\"executable\":false", "\"executable\":false,\"mode\":420"),
       R"(invalid capability-pack manifest: json: unknown field "mode")"},
      {"list of wrong type", replaced("\"requiredScopes\":[\"media.generate\"]", "\"requiredScopes\":\"media.generate\""),
       "invalid capability-pack manifest: json: cannot unmarshal string into field Manifest.requiredScopes of type array"},
      {"flag of wrong type", replaced("\"executable\":false", "\"executable\":\"no\""),
       "invalid capability-pack manifest: json: cannot unmarshal string into field Manifest.files.executable of type bool"},
      {"not an object", "[]", "invalid capability-pack manifest: json: cannot unmarshal array into field Manifest of type Manifest"},
      {"trailing empty object", good + " {}", "invalid capability-pack manifest: trailing JSON value"},
      {"trailing null", good + "\nnull", "invalid capability-pack manifest: trailing JSON value"},
      {"trailing document", good + good, R"(invalid capability-pack manifest: json: unknown field "apiVersion")"},
      {"trailing number", good + " 5", "invalid capability-pack manifest: json: cannot unmarshal number 5 into field value of type object"},
      {"trailing garbage", good + " }", "invalid capability-pack manifest: invalid character '}' looking for beginning of value"},
      {"truncated", good.substr(0, good.size() - 1), "invalid capability-pack manifest: unexpected end of JSON input"},
      {"empty", "", "invalid capability-pack manifest: unexpected end of JSON input"},
  };
  // Uses the same accept-or-exact-message check as the Rules table.
  for (const auto& c : cases) {
    auto m = DecodeManifest(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().Message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().Message(), c.err) << c.name;
    }
  }
}

// Expected digests were computed outside the program with printf '%s' '...' | sha256sum.
TEST(DigestFiles, Golden) {
  // printf '%s' one | sha256sum, and likewise for two and three.
  const std::string one = "sha256:7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";
  const std::string two = "sha256:3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";
  const std::string three = "sha256:8b5b9db0c13db24256c829aa364aa90c6d2eba318b9232a4ab9313b954d3555f";
  // Confirms that DigestBytes gives the same digest as sha256sum, written with the sha256: prefix,
  // before the pack digest relies on it.
  EXPECT_EQ(base::DigestBytes("one"), one);
  const std::vector<File> files = {
      {"b<&>.txt", three, false},
      {"é\xE2\x80\xA8.txt", one, false},
      {"a/Grüße 线.txt", two, true},
      {"Z.txt", one, false},
  };
  // printf '%s' '[{"path":"Z.txt","sha256":"sha256:7692…","executable":false},
  //   {"path":"a/Grüße 线.txt","sha256":"sha256:3fc4…","executable":true},
  //   {"path":"b\u003c\u0026\u003e.txt","sha256":"sha256:8b5b…","executable":false},
  //   {"path":"é\u2028.txt","sha256":"sha256:7692…","executable":false}]' | sha256sum
  const std::string golden = "sha256:c7950a92ac38202b8d18ce36326a5acd55e9f4ff1b981ee401b73c71b464232f";
  EXPECT_EQ(DigestFiles(files), golden);

  // Reversing the input gives the same digest, since DigestFiles sorts before writing.
  std::vector<File> reordered(files.rbegin(), files.rend());
  EXPECT_EQ(DigestFiles(reordered), golden);
  // The executable flag is written into each object, so flipping it changes the digest.
  std::vector<File> flipped = files;
  flipped[0].executable = true;
  EXPECT_NE(DigestFiles(flipped), golden);
  // Changing only the case of a path changes both the bytes hashed and the path's sort position.
  std::vector<File> renamed = files;
  renamed[3].path = "z.txt";
  EXPECT_NE(DigestFiles(renamed), golden);
}

// The cases follow semantic versioning. Numeric parts have no leading zeros, identifiers are
// dot-separated, non-empty runs of letters, digits and hyphens, and a numeric pre-release
// identifier has no leading zero, while build metadata such as "+001" may keep one. longPre marks
// the length limit: 128 characters pass and 129 fail.
TEST(ValidVersion, SemanticVersioning) {
  struct Case {
    std::string version;
    bool ok;
  };
  const std::string longPre = "1.0.0-" + std::string(122, 'a');
  const std::vector<Case> cases = {
      {"0.0.0", true},
      {"1.0.0", true},
      {"10.20.30", true},
      {"1.0.0-rc.1+build.7", true},
      {"1.0.0-alpha", true},
      {"1.0.0-0", true},
      {"1.0.0-0a", true},
      {"1.0.0-alpha-1.x-y", true},
      {"1.0.0--", true},
      {"1.0.0+001", true},
      {"1.0.0+build-1.2", true},
      {longPre, true},
      {longPre + "a", false},
      {"1.0", false},
      {"1", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.00", false},
      {"v1.0.0", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-01", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a.", false},
      {"1.0.0+a..b", false},
      {"1.0.0-a_b", false},
      {"1.0.0+a+b", false},
      {"1.0.0 ", false},
      {"-1.0.0", false},
      {"", false},
  };
  // Guards the boundary: "1.0.0-" is 6 characters, plus 122 makes exactly 128.
  ASSERT_EQ(longPre.size(), 128u);
  for (const auto& c : cases) EXPECT_EQ(ValidVersion(c.version), c.ok) << c.version;
}

TEST(Rules, RelativePathsAndDigests) {
  // Only exact "." and ".." segments are rejected, so "..." and "a/.b" pass.
  for (std::string p : std::vector<std::string>{"a", "a/b", "sub/capability-pack.json", "a.b/c-d_e", "Grüße/线.txt", "...", "a/.b"}) {
    EXPECT_TRUE(ValidRelativePath(p)) << p;
  }
  // Empty segments, a trailing slash, a backslash, a colon, a leading slash, a ".." or "." segment
  // and an embedded NUL each make a path invalid.
  for (std::string p : std::vector<std::string>{"", ".", "..", "a//b", "./a", "a/", "a\\b", "c:a", "/a", "a/../b", "a/./b", "a/..",
                        std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidRelativePath(p)) << p;
  }
  // A digest must be the lower-case "sha256:" prefix plus the exact number of lower-case hex
  // digits. Upper case, one character too few or too many, and non-hex letters all fail.
  EXPECT_TRUE(ValidDigest(kDigestA));
  for (std::string d : std::vector<std::string>{upperHex(kDigestA), "SHA256:" + kDigestA.substr(7), kDigestA.substr(0, 70), kDigestA + "0",
                        "sha256:" + std::string(64, 'g'), std::string("")}) {
    EXPECT_FALSE(ValidDigest(d)) << d;
  }
}

// With {"linux", ""} and {"darwin", "arm64"}, linux is supported on both arches but darwin only on
// arm64. So an empty-arch darwin dependency is not covered, while an explicit arm64 one is.
TEST(Manifest, Supports) {
  Manifest m = providerPack();
  m.platforms = {{"linux", ""}, {"darwin", "arm64"}};
  EXPECT_TRUE(m.Supports("linux", "amd64"));
  EXPECT_TRUE(m.Supports("linux", "arm64"));
  EXPECT_TRUE(m.Supports("darwin", "arm64"));
  EXPECT_FALSE(m.Supports("darwin", "amd64"));
  EXPECT_FALSE(m.Supports("windows", "amd64"));
  EXPECT_TRUE(PlatformCoveredByManifest("linux", "", m));
  EXPECT_FALSE(PlatformCoveredByManifest("darwin", "", m));
  EXPECT_TRUE(PlatformCoveredByManifest("darwin", "arm64", m));
}

}  // namespace
}  // namespace tarvinex::capabilitypack
