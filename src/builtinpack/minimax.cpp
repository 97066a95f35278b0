/*
 * Writes the two embedded pack files into a fresh scratch directory under the manager's store root
 * and checks that the decoded manifest has the shipped identity. It then hands that directory to
 * the manager's install, with the manifest's own digest as the expected digest. scratchDir removes
 * the directory when it goes out of scope, so every return after mkdtemp, whether it succeeds or
 * fails, leaves no .builtin-minimax- directory behind. The file list is a parameter, so the same
 * path can run over altered bytes.
 */
#include "builtinpack/minimax.h"

#include <stdlib.h>

#include <string>

#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "builtinpack/minimax_internal.h"

namespace tarvinex::builtinpack {
namespace {

constexpr std::string_view kDirectory = "minimax-audio/";
// Reads of the written manifest are capped at 1 MiB (1 << 20 bytes).
constexpr int64_t kManifestLimit = 1 << 20;

// Only entries under minimax-audio/ whose remainder equals name exactly can match. A miss yields
// an ENOENT open error that names the full path, for example minimax-audio/provider.json.
base::Expected<std::string_view> embedded(std::span<const EmbeddedFile> files, std::string_view name) {
  for (const auto& f : files) {
    if (f.name.substr(0, kDirectory.size()) == kDirectory && f.name.substr(kDirectory.size()) == name) return f.bytes;
  }
  return base::Fail(base::PathError("open", std::string(kDirectory) + std::string(name), ENOENT));
}

// The written-out pack goes on every way out of the install.
class scratchDir {
 public:
  explicit scratchDir(std::string path) : path_(std::move(path)) {}
  ~scratchDir() { (void)base::RemoveTree(path_); }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

base::Expected<capabilitypack::Record> installMiniMaxFrom(const capabilitypack::Manager* manager,
                                                          std::span<const EmbeddedFile> files) {
  if (manager == nullptr) return base::Fail("capability-pack manager is required");
  const std::string& root = manager->Root();
  if (auto made = base::MakeDirs(root, 0700); !made) {
    return base::Fail(base::Wrap(std::move(made).error(), "prepare capability-pack store: "));
  }
  std::string tmpl = base::Join({root, ".builtin-minimax-XXXXXX"});
  // mkdtemp rewrites the XXXXXX suffix of tmpl in place, so afterwards tmpl names the directory
  // that was actually created.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(base::Wrap(base::PathError("mkdir", tmpl, errno), "prepare built-in capability pack: "));
  }
  scratchDir dir(tmpl);
  for (std::string_view name : {"capability-pack.json", "provider.json"}) {
    auto bytes = embedded(files, name);
    if (!bytes) return base::Fail(base::Wrap(std::move(bytes).error(), "read built-in capability pack: "));
    auto written = base::CreateExclusive(base::Join({dir.Path(), name}), *bytes,
                                         {.mode = 0600, .syncFile = false, .syncDir = false});
    if (!written) return base::Fail(base::Wrap(std::move(written).error(), "materialize built-in capability pack: "));
  }
  TX_TRY(std::string manifestBytes,
         base::ReadFileLimited(base::Join({dir.Path(), capabilitypack::kManifestFileName}), kManifestLimit));
  TX_TRY(capabilitypack::Manifest manifest, capabilitypack::DecodeManifest(manifestBytes));
  // An embedded manifest with any other id or version is refused before anything is installed.
  if (manifest.id != kMiniMaxPackID || manifest.version != kMiniMaxPackVersion) {
    return base::Fail("built-in MiniMax capability identity is invalid");
  }
  // The expected digest comes from the embedded manifest itself. An altered file therefore reaches
  // Install, and the install refuses it there with pack_content_invalid, as the one-byte test
  // shows.
  return manager->Install({.apiVersion = std::string(capabilitypack::kInstallAPIVersion),
                           .kind = std::string(capabilitypack::kInstallKind),
                           .source = dir.Path(),
                           .expectedDigest = manifest.digest,
                           .enable = true});
}

base::Expected<capabilitypack::Record> InstallMiniMax(const capabilitypack::Manager* manager) {
  return installMiniMaxFrom(manager, EmbeddedFiles());
}

}  // namespace tarvinex::builtinpack
