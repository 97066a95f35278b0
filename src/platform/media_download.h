#pragma once
// The verified local copy of a media job's result, and the short-lived address it comes from.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"

namespace tarvinex::platform {

// At most this many bytes are stored; a body of exactly this size is accepted.
inline constexpr int64_t kMaxArtifactBytes = int64_t{512} << 20;

struct ArtifactLink {
  std::string address;
  std::string mime;
  std::string sha256;  // may be empty
  int64_t sizeBytes = 0;  // 0: unknown
  base::Time expiresAt;   // zero when absent; not checked
};

struct DownloadedArtifact {
  std::string path;
  std::string sha256;
  int64_t sizeBytes = 0;
  std::string mime;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &DownloadedArtifact::path),
                           json::Field("sha256", &DownloadedArtifact::sha256),
                           json::Field("sizeBytes", &DownloadedArtifact::sizeBytes),
                           json::OptField("mime", &DownloadedArtifact::mime));
  }
};
TX_JSON_DECLARE(DownloadedArtifact);

// The link from the service's data; blocked platform errors.
base::Expected<ArtifactLink> DecodeArtifactLink(std::string_view data);
// ".mp3", ".wav", ... of a MIME type (parameters ignored), ".bin" for anything unknown.
std::string ArtifactExtension(std::string_view mime);
// The job id with every character but ASCII letters, digits, "-" and "_" as one "-", and the
// extension of the MIME type.
std::string ArtifactFileName(std::string_view jobID, std::string_view mime);

}  // namespace tarvinex::platform
