/*
 * Turns the bytes of capability-pack.json into a Manifest and accepts it only when every rule
 * holds, returning the first broken rule as a fixed message. DecodeManifest reads strictly, then
 * checks the envelope, the identity, the non-empty lists, the file list, the pack digest
 * recomputed by DigestFiles, the single adapter or provider reference, capabilities, scopes,
 * platforms and executable dependencies, in that order. Each checker in the anonymous namespace
 * takes one part of the manifest. The dependency check runs last because it asks
 * PlatformCoveredByManifest whether the already-checked platform list covers each dependency.
 */
#include "capabilitypack/manifest.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/path.h"
#include "base/text.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/version.h"
#include "json/writer.h"
#include "base/digest.h"

namespace tarvinex::capabilitypack {

TX_JSON_DEFINE(Manifest);

namespace {

// The reference must match one declared file on both path and digest, so a matching path whose
// digest differs from the declared file's digest fails.
bool declaredReferenceValid(const ManifestRef& ref, const std::vector<File>& files) {
  if (!ValidRelativePath(ref.path) || !ValidDigest(ref.sha256)) return false;
  return std::any_of(files.begin(), files.end(),
                     [&](const File& f) { return f.path == ref.path && f.sha256 == ref.sha256; });
}

// Starts with "/" and lexical cleaning leaves it unchanged. A NUL byte would cut the path short
// at the system call that later looks at it.
bool validExecutablePath(std::string_view path) {
  return path.starts_with('/') && base::Clean(path) == path && !base::HasNul(path);
}

base::Status validateCapabilities(const std::vector<Capability>& capabilities) {
  // The views point into capabilities, which does not change during the loop. An id already seen
  // fails even when its version differs.
  std::set<std::string_view> seen;
  for (const auto& c : capabilities) {
    if (!ValidRegisteredID(c.id) || !ValidVersion(c.version) || !ValidRegisteredID(c.domain) ||
        !seen.insert(c.id).second) {
      return base::Fail("capability-pack capability declaration is invalid");
    }
  }
  return {};
}

base::Status validatePlatforms(const std::vector<Platform>& platforms) {
  for (size_t i = 0; i < platforms.size(); ++i) {
    const Platform& p = platforms[i];
    // Compares each platform only with the ones before it, so every pair is checked once. An exact
    // repeat also counts as an overlap.
    bool overlaps = std::any_of(platforms.begin(), platforms.begin() + static_cast<ptrdiff_t>(i),
                                [&](const Platform& q) { return PlatformsOverlap(p.os, p.arch, q.os, q.arch); });
    if (!ValidPlatform(p.os, p.arch) || overlaps) return base::Fail("capability-pack platform declaration is invalid");
  }
  return {};
}

base::Status validateDependencies(const Manifest& m) {
  // Keyed on name, os and arch exactly as written, so one name may appear once for each platform
  // entry.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (const auto& d : m.dependencies.executables) {
    // The coverage test runs last in the condition, against platforms that validatePlatforms has
    // already accepted.
    if (!ValidRegisteredID(d.name) || !validExecutablePath(d.path) || !ValidPlatform(d.os, d.arch) ||
        !seen.insert({d.name, d.os, d.arch}).second || !ValidVersionProbe(d.versionProbe) ||
        !PlatformCoveredByManifest(d.os, d.arch, m)) {
      return base::Fail("capability-pack executable dependency is invalid");
    }
  }
  return {};
}

}  // namespace

bool Manifest::Supports(std::string_view os, std::string_view arch) const {
  return PlatformListSupports(platforms, os, arch);
}

bool PlatformCoveredByManifest(std::string_view os, std::string_view arch, const Manifest& manifest) {
  // An empty arch asks for the os on both architectures. For example, {"linux", ""} passes through
  // one empty-arch platform, while {"linux", "amd64"} alone fails.
  if (!arch.empty()) return manifest.Supports(os, arch);
  return manifest.Supports(os, "amd64") && manifest.Supports(os, "arm64");
}

base::Status ValidateFiles(const std::vector<File>& files) {
  std::set<std::string_view> seen;
  for (const auto& f : files) {
    // Only the exact top-level name is reserved, so "sub/capability-pack.json" is an ordinary
    // file.
    if (!ValidRelativePath(f.path) || f.path == kManifestFileName || !ValidDigest(f.sha256) ||
        !seen.insert(f.path).second) {
      return base::Fail("capability-pack file declaration is invalid");
    }
  }
  return {};
}

std::string DigestFiles(const std::vector<File>& files) {
  // Sorts pointers, so the caller's vector keeps its order and no File is copied.
  std::vector<const File*> sorted;
  sorted.reserve(files.size());
  for (const auto& f : files) sorted.push_back(&f);
  // std::string compares bytes as unsigned char, so "Z.txt" sorts before "a/..." and multibyte
  // UTF-8 names sort after ASCII ones.
  std::stable_sort(sorted.begin(), sorted.end(), [](const File* a, const File* b) { return a->path < b->path; });
  std::string out = "[";
  for (const File* f : sorted) {
    // Text past the opening bracket means an object was already written, so a comma goes before
    // every object but the first. An empty list gives "[]".
    if (out.size() > 1) out += ',';
    out += "{\"path\":";
    json::AppendCanonicalQuoted(out, f->path);
    out += ",\"sha256\":";
    json::AppendCanonicalQuoted(out, f->sha256);
    out += f->executable ? ",\"executable\":true}" : ",\"executable\":false}";
  }
  out += ']';
  return base::DigestBytes(out);
}

base::Expected<Manifest> DecodeManifest(std::string_view bytes) {
  Manifest m;
  auto read = json::DecodeStrict(bytes, m);
  // Prefixes the reader's message, as in "invalid capability-pack manifest: unexpected end of JSON
  // input".
  if (!read) return base::Fail(base::Wrap(std::move(read).error(), "invalid capability-pack manifest: "));
  if (m.apiVersion != kManifestAPIVersion || m.kind != kManifestKind) {
    return base::Fail("unsupported capability-pack manifest envelope");
  }
  if (!ValidRegisteredID(m.id) || !ValidVersion(m.version) || !ValidDigest(m.digest)) {
    return base::Fail("capability-pack identity, version or digest is invalid");
  }
  if (m.platforms.empty() || m.files.empty() || m.capabilities.empty()) {
    return base::Fail("capability-pack requires platforms, files and capabilities");
  }
  // Files are checked before the digest, so DigestFiles never sees a duplicate path whose relative
  // order the stable sort would take from the input.
  TX_TRY_STATUS(ValidateFiles(m.files));
  // Compared as exact text. An upper-case digest has already failed ValidDigest above.
  if (DigestFiles(m.files) != m.digest) return base::Fail("capability-pack content digest does not match files");
  // Equal results mean both or neither are declared, and both cases are rejected.
  if (m.DeclaresAdapter() == m.DeclaresProvider()) {
    return base::Fail("capability-pack must declare exactly one adapter or provider");
  }
  if (m.DeclaresAdapter() && !declaredReferenceValid(m.adapter.manifest, m.files)) {
    return base::Fail("capability-pack adapter manifest reference is invalid");
  }
  // provider is dereferenced only after DeclaresProvider confirms it holds a value.
  if (m.DeclaresProvider() && !declaredReferenceValid(m.provider->manifest, m.files)) {
    return base::Fail("capability-pack provider manifest reference is invalid");
  }
  // The first failure's message is returned. Dependencies come last because their coverage check
  // reads the platform list that validatePlatforms accepts.
  TX_TRY_STATUS(validateCapabilities(m.capabilities));
  TX_TRY_STATUS(ValidateScopes(m.requiredScopes));
  TX_TRY_STATUS(validatePlatforms(m.platforms));
  TX_TRY_STATUS(validateDependencies(m));
  return m;
}

}  // namespace tarvinex::capabilitypack
