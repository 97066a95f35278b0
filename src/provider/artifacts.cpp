/*
 * Turns a provider tool's outputs into artifacts, either by downloading remote files or by
 * scanning a local output directory. DownloadArtifacts checks each URL against the manifest's
 * target domains and streams the body into a numbered file, hashing and counting as it goes. It
 * removes that file on a failed download or a digest mismatch. ScanOutputDirectory walks a
 * directory through file descriptors in sorted name order, refusing links and special files, and
 * hashes each regular file; MimeOfName supplies MIME types from a table read once from the system
 * mime.types file. Failures are reported as blocked runtime errors with a code for each stage.
 */
#include "provider/artifacts.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_digest.h"
#include "base/text.h"
#include "base/url.h"
#include "provider/mapping.h"

namespace tarvinex::provider::internal {
namespace {

constexpr const char* kMimeTables = "/etc/mime.types";
constexpr const char* kOctetStream = "application/octet-stream";

base::Unexpected<base::Error> blocked(std::string_view code) { return base::Fail(NewRuntimeError(kErrorBlocked, code)); }

// host[:port] as a target domain names it: the host in lower case without a port of 443 or none;
// any other port keeps host and port as written.
std::string normalizedAuthority(const base::URL& url) {
  std::string_view host = url.host;
  size_t portColon = std::string_view::npos;
  // A bracketed IPv6 host has its port colon only right after the closing bracket. For example,
  // "[::1]:8443" gives a close of 4 and a port colon at 5.
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') portColon = close + 1;
  } else {
    // A host without brackets takes its last colon as the port separator.
    portColon = host.rfind(':');
  }
  std::string_view port = portColon == std::string_view::npos ? std::string_view() : host.substr(portColon + 1);
  // No port, or port 443, returns the lower-cased host alone, so "Files.Test:443" matches the
  // domain entry "files.test". Any other port keeps host and port unchanged, letter case included.
  if (portColon == std::string_view::npos || port == "443") {
    return base::ToLowerASCII(host.substr(0, portColon));
  }
  return std::string(host);
}

bool allowedURL(std::string_view text, const std::vector<std::string>& domains) {
  auto url = base::ParseURL(text);
  // The scheme must be exactly https, and a URL with user info is refused before the domain check.
  // An empty domain list refuses every URL.
  if (!url || url->scheme != "https" || url->Hostname().empty() || url->hasUser) return false;
  const std::string authority = normalizedAuthority(*url);
  return std::find(domains.begin(), domains.end(), authority) != domains.end();
}

// fd is the open artifact file, whose descriptor is owned by the caller's handle. written counts
// the bytes accepted so far, and failed records that the body callback stopped.
struct download {
  int fd;
  base::Sha256Hasher hasher;
  int64_t written = 0;
  bool failed = false;
};

}  // namespace

base::Expected<std::vector<localaction::Artifact>> DownloadArtifacts(
    const base::Context& ctx, const httpclient::Client& client, const localaction::Tool& identity,
    const capabilitypack::ProviderTool& tool, const capabilitypack::ProviderManifest& provider,
    const std::vector<RemoteArtifact>& remote, std::string_view directory) {
  std::vector<localaction::Artifact> out;
  // Artifacts are numbered from 1 with at least three digits: provider-artifact-001,
  // provider-artifact-002 and so on; past 999 the name simply grows.
  int n = 0;
  for (const auto& art : remote) {
    // One disallowed URL ends the whole call with an error, and no artifact list is returned.
    if (!allowedURL(art.url, provider.targetDomains)) return blocked("provider_artifact_domain_invalid");
    const std::string name = fmt::format("provider-artifact-{:03d}", ++n);
    const std::string path = std::string(directory) + "/" + name;
    // The file is made before the request, as the streamed body goes straight into it; a
    // download that fails removes it again.
    auto fd = CreateArtifactFile(path);
    if (!fd) return blocked("provider_artifact_write_failed");
    download d{fd->Get()};
    auto onBody = [&](std::string_view chunk) {
      // The cap is checked before the chunk is hashed or written, so the file on disk never
      // exceeds kMaxArtifactBytes.
      if (d.written + static_cast<int64_t>(chunk.size()) > kMaxArtifactBytes) return d.failed = true, false;
      d.hasher.Update(chunk);
      // write may store only part of a chunk. The loop advances by what was written, retries on
      // EINTR, and treats a return of zero or any other error as failure.
      for (size_t off = 0; off < chunk.size();) {
        const ssize_t w = ::write(d.fd, chunk.data() + off, chunk.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return d.failed = true, false;
        off += static_cast<size_t>(w);
      }
      d.written += static_cast<int64_t>(chunk.size());
      return true;
    };
    auto resp = client.Do(ctx, httpclient::Request{.method = "GET", .url = art.url}, onBody);
    // Release hands the descriptor over so it is closed exactly once, here. A failed close counts
    // as a failed download.
    const bool closed = ::close(fd->Release()) == 0;
    // A transport error, a status other than 200, a callback failure, a truncated body or a failed
    // close each remove the partial file.
    if (!resp || resp->status != 200 || d.failed || resp->bodyTruncated || !closed) {
      ::unlink(path.c_str());
      return blocked("provider_artifact_download_failed");
    }
    const std::string hex = base::HexEncode(d.hasher.Finish());
    // The digest is compared only when the remote entry supplies one, as "sha256:" followed by the
    // hex of the streamed bytes.
    if (!art.sha256.empty() && art.sha256 != "sha256:" + hex) {
      ::unlink(path.c_str());
      return blocked("provider_artifact_digest_mismatch");
    }
    // The MIME type comes from the remote entry first, then from the response's Content-Type, then
    // falls back to application/octet-stream.
    std::string mime = !art.mime.empty() ? art.mime : resp->Header("Content-Type");
    if (mime.empty()) mime = kOctetStream;
    localaction::Artifact a = ProviderArtifact(identity, tool, name, hex, d.written, std::move(mime), path);
    // durationMillis is stored as a decimal string, even when it is 0.
    a.metadata["durationMillis"] = std::to_string(art.durationMillis);
    out.push_back(std::move(a));
  }
  return out;
}

std::string MimeOfName(std::string_view name) {
  // The table is built once, on the first call, with the thread-safe initialisation C++ gives
  // static locals. A missing file leaves the table empty, so every name maps to
  // application/octet-stream.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    std::ifstream in(kMimeTables);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // Each line is a type followed by its extensions. emplace keeps the first type listed for an
      // extension that appears twice.
      words >> type;
      while (words >> ext) t.emplace(base::ToLowerASCII(ext), type);
    }
    return t;
  }();
  // Only the text after the last dot is looked up, lower-cased. For example, "Take.WAV" looks up
  // "wav" and "a.tar.gz" looks up "gz".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  auto it = table.find(base::ToLowerASCII(name.substr(dot + 1)));
  return it == table.end() ? kOctetStream : it->second;
}

namespace {

// Holds the tool identity and the root path used for naming, and collects artifacts across the
// recursive walk.
struct scanner {
  const localaction::Tool& identity;
  const capabilitypack::ProviderTool& tool;
  std::string_view root;
  std::vector<localaction::Artifact> out;

  base::Status walk(int dirFd, const std::string& rel) {
    const std::string where = rel.empty() ? std::string(root) : std::string(root) + "/" + rel;
    TX_TRY(std::vector<std::string> names, base::DirectoryNames(dirFd, where));
    // Names are sorted so artifacts come out in a stable order whatever order the directory
    // listing returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW inspects the entry itself, so a symbolic link anywhere in the tree
      // fails the whole scan.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Fail("provider output is unreadable");
      if (S_ISLNK(st.st_mode)) return base::Fail("provider output contains a symbolic link");
      if (S_ISDIR(st.st_mode)) {
        // Subdirectories are opened relative to the parent descriptor with O_NOFOLLOW, so the walk
        // opens the same entry it just inspected and never follows a link.
        base::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.Valid()) return base::Fail("provider output is unreadable");
        TX_TRY_STATUS(walk(sub.Get(), childRel));
        continue;
      }
      if (!S_ISREG(st.st_mode)) return base::Fail("provider output contains a non-regular file");
      base::UniqueFd fd(::openat(dirFd, name.c_str(), base::kReadOpenFlags));
      if (!fd.Valid()) return base::Fail("provider output is unreadable");
      TX_TRY(struct stat opened, base::Fstat(fd.Get(), childRel));
      // The opened file is checked again because the entry may have been replaced between fstatat
      // and openat.
      if (!S_ISREG(opened.st_mode)) return base::Fail("provider output contains a non-regular file");
      TX_TRY(base::StreamDigest digest, base::DigestStream(fd.Get(), opened.st_size, childRel));
      // A digest count that differs from the size taken at open means the file grew or shrank
      // while it was read.
      if (digest.count != opened.st_size) return base::Fail("provider output changed while read");
      // The artifact's name is its path relative to the root, such as "sub/take.wav", while the
      // last argument is the full path on disk.
      localaction::Artifact a = ProviderArtifact(identity, tool, childRel, base::HexEncode(digest.sha256),
                                                 opened.st_size, MimeOfName(name), where + "/" + name);
      a.producer.action = tool.id;
      a.metadata["relativePath"] = childRel;
      out.push_back(std::move(a));
    }
    return {};
  }
};

}  // namespace

// A failure in opening the root or in walking it becomes the same collection error, and its
// message is dropped. An empty directory yields an empty list.
base::Expected<std::vector<localaction::Artifact>> ScanOutputDirectory(const localaction::Tool& identity,
                                                                       const capabilitypack::ProviderTool& tool,
                                                                       std::string_view directory) {
  scanner s{identity, tool, directory, {}};
  auto dir = base::OpenDirectory(directory);
  if (!dir) return blocked("provider_artifact_collection_failed");
  if (!s.walk(dir->Get(), "")) return blocked("provider_artifact_collection_failed");
  return std::move(s.out);
}

}  // namespace tarvinex::provider::internal
