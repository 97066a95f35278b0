#pragma once
// Safe reads of files named inside a workspace and atomic writes into a run directory. Every read
// proves that the file it digested is the file that was checked and that it did not change while
// it was read; other processes may change the workspace at any time.
//
// The generic pieces (opening without following links, confinement below a root, atomic replace,
// locks) are base's file layer; this file holds the workspace rules on top of it: what counts as
// an unsafe workspace entry and the exact texts the actions report.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "json/bind.h"

namespace tarvinex::localaction {

// One row of a file manifest.
struct ManifestEntry {
  std::string path;
  std::string sha256;
  int64_t size = 0;
  std::string kind;
  static constexpr std::string_view kJsonName = "manifestEntry";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &ManifestEntry::path), json::Field("sha256", &ManifestEntry::sha256),
                           json::Field("size", &ManifestEntry::size), json::OptField("kind", &ManifestEntry::kind));
  }
};

// A checked workspace file: its resolved path and the status taken without following links.
struct SecureFile {
  std::string path;
  struct stat status {};
};

struct FileDigest {
  std::string sha256;
  int64_t size = 0;
};

// The workspace root, absolute with symbolic links resolved. Only a root that is not a normalized
// absolute path fails with kind "invalid"; callers report every other failure as blocked.
base::Expected<std::string> CanonicalWorkspace(std::string_view path);

// A plain regular file at `relative` below the resolved `workspace`, reached without any
// symbolic link.
base::Expected<SecureFile> SecureWorkspaceFile(std::string_view workspace, std::string_view relative);

// True when `target` is `base` or lies below it, comparing the cleaned paths as text.
bool PathWithin(std::string_view base, std::string_view target);

// The digest and length of the file's content. With `expected`, the opened file must be that
// file and is read no further than its checked size plus one byte, so growth is seen.
base::Expected<FileDigest> DigestFile(std::string_view path, const struct stat* expected = nullptr);

// A file digested under DigestFile's proof and still open, so that its bytes can be read again
// (with pread) from the very descriptor that was digested.
struct DigestedFile {
  base::UniqueFd fd;
  FileDigest digest;
};

base::Expected<DigestedFile> OpenDigested(std::string_view path, const struct stat* expected = nullptr);

// Copies `source` to `destination` (a file without a name, flushed, then renamed onto the
// destination) and digests the same bytes in one pass, under the same proof as DigestFile. With
// `ctx`, an ended context stops the copy between chunks with the context's error in the chain;
// nothing is left behind. The destination's directory is the caller's to flush.
base::Expected<FileDigest> CopyAndDigest(std::string_view source, std::string_view destination,
                                         const struct stat& expected, const base::Context* ctx = nullptr);

// The rows sorted by path, written as a compact JSON array (null when empty): the text that
// DigestManifest digests and that a manifest document holds as its list of files.
base::Expected<std::string> ManifestJSON(const std::vector<ManifestEntry>& rows);
// The digest of ManifestJSON(rows).
base::Expected<std::string> DigestManifest(const std::vector<ManifestEntry>& rows);

// The resolved workspace root opened once, so that each file below it is opened with one
// confined lookup (base::OpenBeneath) instead of a status call per path component.
class WorkspaceRoot {
 public:
  static base::Expected<WorkspaceRoot> Open(std::string_view resolved);
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_.Get(); }

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// One file of a batch: its registered path and, to copy it, the copy's name in the copy
// directory.
struct FileTask {
  std::string_view relative;
  std::string_view copyName;
};

struct BatchOptions {
  int64_t maxFileBytes = 0;   // a larger file is checked but not read
  int64_t maxTotalBytes = 0;  // files are read only while the sizes read add up to no more
  int copyDirFd = -1;         // where copies go (opened for reading), with copyDirPath naming it
  std::string copyDirPath;
  const base::Context* ctx = nullptr;
};

// What the batch found for one file, for the walk that then goes through the files in order and
// decides as the one-file functions would. Small and free of heap memory on the common path: a
// snapshot holds one per listed file.
struct PrefetchedFile {
  enum class State {
    kNone,        // nothing decided: take the one-file road (SecureWorkspaceFile, then digest or copy)
    kChecked,     // checked (`status` from the opened file) but not read: digest or copy it on the walk
    kDone,        // checked, and digested (and copied) under the full proof
    kReadFailed,  // checked, but the read or copy failed with `error`, as DigestFile or CopyAndDigest would
  };
  State state = State::kNone;
  // Of the opened file's status, what the walk compares and reports (a whole struct stat would
  // double the size of a snapshot's table, and fresh memory is not free).
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t statusSize = 0;
  struct timespec mtime {};
  FileDigest digest;  // kDone: made on the worker's thread, like every other piece of the row
  std::unique_ptr<base::Error> error;

  // The status record of a checked file, with the members above filled in.
  struct stat Status() const;
};

// Opens, checks, digests (and copies) the files below the root on up to base::UsableCPUs()
// threads, writing what it found for tasks[i] into out[i]. A refusal is never reported from
// here: the walk takes the one-file road for it, which gives the texts the actions report.
void PrefetchFiles(const WorkspaceRoot& root, std::span<const FileTask> tasks, const BatchOptions& opts,
                   std::span<PrefetchedFile> out);

// A run directory written under a hidden name beside its final one and renamed to the run id
// only when every copy in it is complete, so that a run directory that exists is whole. The
// writer holds a lock on the staging directory; leftovers of writers that died (their lock is
// free) are removed by the next Begin, a staging directory whose lock is held (a concurrent
// collect) is left alone.
class RunStaging {
 public:
  // Makes the artifact directory (0700) and the staging directory for `runId` in it; fails when
  // a run directory of that id exists already.
  static base::Expected<RunStaging> Begin(std::string_view artifactDir, std::string_view runId);

  RunStaging(RunStaging&& other) noexcept;
  RunStaging& operator=(RunStaging&& other) noexcept;
  RunStaging(const RunStaging&) = delete;
  RunStaging& operator=(const RunStaging&) = delete;
  // Without Commit, the staging directory is removed.
  ~RunStaging();

  int Fd() const { return dirFd_.Get(); }
  const std::string& Path() const { return path_; }
  // The run directory's path once committed.
  const std::string& FinalPath() const { return finalPath_; }

  // Flushes the staging directory and renames it to the run id, never replacing anything.
  base::Status Commit();
  // Removes the staging directory and everything in it.
  void Abandon();

 private:
  RunStaging() = default;

  base::UniqueFd parentFd_;
  base::UniqueFd dirFd_;  // holds the lock
  std::string name_;
  std::string path_;
  std::string runId_;
  std::string finalPath_;
};

// The hidden names staging directories take: this prefix, the run id, "-" and random hex digits.
inline constexpr std::string_view kStagingPrefix = ".localaction-staging-";

}  // namespace tarvinex::localaction
