#pragma once
// Safe reads of files named inside a workspace and atomic writes into a run directory. Every read
// proves that the file it digested is the file that was checked and that it did not change while
// it was read; other processes may change the workspace at any time.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Copies `source` to `destination` (temporary file, then rename) and digests the same bytes in
// one pass, under the same proof as DigestFile.
base::Expected<FileDigest> CopyAndDigest(std::string_view source, std::string_view destination,
                                         const struct stat& expected);

// The digest of the rows sorted by path, written as a compact JSON array (null when empty).
base::Expected<std::string> DigestManifest(std::vector<ManifestEntry> rows);

// Creates the directory and its missing parents with mode 0700; existing ones stay as they are.
base::Status MakeDirs(std::string_view path);

// Removes the path and everything below it; a missing path is not an error.
base::Status RemoveTree(std::string_view path);

// Writes the bytes to a temporary file (mode 0600) beside `path`, then renames it onto `path`.
base::Status ReplaceFileBytes(std::string_view path, std::string_view bytes);

}  // namespace tarvinex::localaction
