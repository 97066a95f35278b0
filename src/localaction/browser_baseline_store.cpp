// The store's files: paths, load and reconciliation, the one-rename commit of a baseline directory
// and the exclusive write of an invalidation record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "imaging/png.h"
#include "localaction/browser_baseline.h"
#include "localaction/browser_spec.h"

namespace tarvinex::localaction {
namespace {

constexpr std::string_view kManifestAPIVersion = "tarvinex.browser-baseline/v1";
constexpr std::string_view kManifestKind = "BrowserBaseline";
constexpr std::string_view kInvalidationAPIVersion = "tarvinex.browser-baseline-invalidation/v1";
constexpr std::string_view kInvalidationKind = "BrowserBaselineInvalidation";

// Read limits: a manifest holds a spec's URL and selector (a spec is at most 8 MiB); an image is
// what one DevTools message can carry.
constexpr int64_t kMaxManifestBytes = int64_t{16} << 20;
constexpr int64_t kMaxImageBytes = int64_t{1} << 30;
constexpr int64_t kMaxRecordBytes = int64_t{1} << 20;

base::Error loadFailure(std::string_view code) {
  return base::Error(std::string(code)).WithCode(std::string(code)).WithDetail(BaselineLoadFailure(std::string(code)));
}

base::Error exists(std::string_view path) { return base::PathError("create", path, EEXIST); }

// The stored manifest and image equal these bytes (true), differ or lack an image (false), or the
// manifest cannot be read (its error; base::IsNotExist when there is none).
base::Expected<bool> storedMatches(const BrowserBaselinePaths& paths, std::string_view manifestBytes,
                                   std::string_view imageBytes) {
  TX_TRY(std::string manifest, base::ReadFileLimited(paths.manifest, kMaxManifestBytes));
  auto image = base::ReadFileLimited(paths.image, kMaxImageBytes);
  return image && manifest == manifestBytes && *image == imageBytes;
}

// A file of the baseline's temporary directory, flushed with the directory before it counts.
base::Status writeInto(int dirFd, const std::string& dirPath, std::string_view name, std::string_view bytes) {
  TX_TRY(base::PendingFile f, base::PendingFile::CreateAt(dirFd, dirPath, name, {.mode = 0600}));
  TX_TRY_STATUS(f.Write(bytes));
  return f.Link();
}

}  // namespace

std::string BaselineStoragePrefix(const BrowserBaselineRef& ref) { return "baseline://" + ref.id + "/" + ref.version; }

base::Expected<BrowserBaselinePaths> BrowserBaselinePathsFor(std::string_view artifactDir, const BrowserBaselineRef& ref) {
  if (!base::ValidRegisteredID(ref.id) || !ValidLooseVersion(ref.version) || artifactDir.empty()) {
    return base::Fail("invalid baseline store");
  }
  TX_TRY(std::string root, base::Abs(artifactDir));
  BrowserBaselinePaths p;
  p.dir = base::Join({root, ".baselines", ref.id, ref.version});
  p.manifest = base::Join({p.dir, "baseline.json"});
  p.image = base::Join({p.dir, "baseline.png"});
  p.invalidation = base::Join({p.dir, "invalidation.json"});
  return p;
}

base::Expected<LoadedBaseline> LoadBrowserBaseline(std::string_view artifactDir, const BrowserBaselineRef& ref,
                                                   bool rejectInvalidated) {
  auto paths = BrowserBaselinePathsFor(artifactDir, ref);
  if (!paths) return base::Fail(loadFailure("baseline_unavailable"));
  LoadedBaseline b;
  b.paths = *std::move(paths);
  auto manifestBytes = base::ReadFileLimited(b.paths.manifest, kMaxManifestBytes);
  if (!manifestBytes) return base::Fail(loadFailure("baseline_unavailable"));
  b.manifestBytes = *std::move(manifestBytes);

  const auto corrupt = [] { return base::Fail(loadFailure("baseline_corrupt")); };
  BrowserBaselineManifest& m = b.manifest;
  if (!json::DecodeStrict(b.manifestBytes, m)) return corrupt();
  const std::string manifestDigest = base::DigestBytes(b.manifestBytes);
  if (m.apiVersion != kManifestAPIVersion || m.kind != kManifestKind || m.baseline.id != ref.id ||
      m.baseline.version != ref.version || manifestDigest != ref.manifestSha256 || m.image.mime != "image/png" ||
      m.image.storageRef != BaselineStoragePrefix(ref) + "/baseline.png" || !base::ValidSHA256(m.image.sha256) ||
      m.image.size <= 0 || m.image.width <= 0 || m.image.height <= 0) {
    return corrupt();
  }
  auto image = base::ReadFileLimited(b.paths.image, kMaxImageBytes);
  if (!image || base::DigestBytes(*image) != m.image.sha256 || static_cast<int64_t>(image->size()) != m.image.size) {
    return corrupt();
  }
  auto dims = imaging::PNGDimensions(*image);
  if (!dims || dims->width != m.image.width || dims->height != m.image.height) return corrupt();
  b.imageBytes = *std::move(image);

  auto recordBytes = base::ReadFileLimited(b.paths.invalidation, kMaxRecordBytes);
  if (!recordBytes) {
    if (base::IsNotExist(recordBytes.error())) return b;
    return corrupt();
  }
  BrowserBaselineInvalidation record;
  if (!json::DecodeStrict(*recordBytes, record) || record.apiVersion != kInvalidationAPIVersion ||
      record.kind != kInvalidationKind || record.baseline.id != ref.id || record.baseline.version != ref.version ||
      record.baseline.manifestSha256 != ref.manifestSha256 || !ValidInvalidationReason(record.reasonCode) ||
      record.baselineManifestSha256 != manifestDigest) {
    return corrupt();
  }
  if (rejectInvalidated) return base::Fail(loadFailure("baseline_invalidated"));
  return b;
}

ActionResult BaselineBlockedAction(const base::Error& err, const Target& target) {
  const auto* failure = err.Find<BaselineLoadFailure>();
  const std::string code = failure != nullptr ? failure->Code : "";
  if (code == "baseline_corrupt") {
    return BlockedAction(target, code, "baseline manifest, image or invalidation record failed reconciliation");
  }
  if (code == "baseline_invalidated") {
    return BlockedAction(target, code, "baseline was explicitly invalidated and cannot be compared");
  }
  return BlockedAction(target, "baseline_unavailable", "baseline is unavailable");
}

base::Status PersistBaseline(const BrowserBaselinePaths& paths, std::string_view manifestBytes,
                             std::string_view imageBytes) {
  auto stored = storedMatches(paths, manifestBytes, imageBytes);
  if (stored) {
    if (*stored) return {};
    return base::Fail(exists(paths.dir));
  }
  if (!base::IsNotExist(stored.error())) return base::Fail(std::move(stored).error());

  const std::string parent = base::Dir(paths.dir);
  TX_TRY_STATUS(base::MakeDirs(parent, 0700));
  TX_TRY(base::UniqueFd parentFd, base::OpenDirectory(parent));
  TX_TRY(std::string random, base::RandomBytes(8));
  const std::string tempName = ".baseline-create-" + base::HexEncode(random);
  const std::string tempPath = base::Join({parent, tempName});
  if (::mkdirat(parentFd.Get(), tempName.c_str(), 0700) != 0) return base::Fail(base::PathError("mkdir", tempPath, errno));
  // Whatever happens below, the temporary directory goes; after the rename it no longer exists.
  struct TempRemover {
    int dirFd;
    const std::string& name;
    const std::string& path;
    ~TempRemover() { (void)base::RemoveTreeAt(dirFd, name, path); }
  } remover{parentFd.Get(), tempName, tempPath};

  {
    TX_TRY(base::UniqueFd tempFd, base::OpenDirectory(tempPath));
    // Both files and the directory itself are on disk before the directory gets its name: after a
    // crash the name holds the whole baseline or nothing, never short files that could not be
    // written again.
    TX_TRY_STATUS(writeInto(tempFd.Get(), tempPath, "baseline.png", imageBytes));
    TX_TRY_STATUS(writeInto(tempFd.Get(), tempPath, "baseline.json", manifestBytes));
  }
  const std::string finalName = base::Base(paths.dir);
  if (::renameat(parentFd.Get(), tempName.c_str(), parentFd.Get(), finalName.c_str()) != 0) {
    const int err = errno;
    // Another writer may have committed first: the same bytes are a success.
    auto again = storedMatches(paths, manifestBytes, imageBytes);
    if (!again) {
      return base::Fail(base::Error(fmt::format("rename {} {}: {}", tempPath, paths.dir, base::ErrnoText(err)))
                            .WithDetail(base::ErrnoDetail(err)));
    }
    if (*again) return {};
    return base::Fail(exists(paths.dir));
  }
  return base::SyncDirectory(parentFd.Get(), parent);
}

base::Status WriteImmutable(const std::string& path, std::string_view bytes) {
  auto stored = base::ReadFileLimited(path, kMaxRecordBytes);
  if (stored) {
    if (*stored == bytes) return {};
    return base::Fail(exists(path));
  }
  if (!base::IsNotExist(stored.error())) return base::Fail(std::move(stored).error());
  // Written unnamed, flushed, then linked at the name (EEXIST if another writer linked first) and
  // the directory flushed: a crash or a failed write never leaves a partial record there.
  return base::CreateExclusive(path, bytes, {.mode = 0600});
}

}  // namespace tarvinex::localaction
