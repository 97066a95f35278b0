/*
 * Turns the service's artifact answer into a link, names the local file after the job and the MIME
 * type, and downloads the result into a directory. DownloadArtifact fetches the link through
 * Artifact and checks the address and the directory. It then streams the body from storage, with
 * no bearer token, into a lazily created pending file, hashing and counting bytes as it goes. Only
 * after the status, the size limit, the stated digest and the stated size all pass is the pending
 * file moved onto the final name.
 */
#include "platform/media_download.h"

#include <charconv>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/url.h"
#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_tolerant.h"

namespace tarvinex::platform {

TX_JSON_DEFINE(DownloadedArtifact);

namespace {

base::Error linkError() { return Blocked("media_artifact_response_invalid", "取结果的地址读不出来"); }

// Reads a string member found by case-folded name. An absent or null member leaves out unchanged
// and counts as success; any other type returns false, so the whole link is refused.
bool linkText(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = tolerant::FoldMember(obj, name);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->text;
  return true;
}

// Accepts only a JSON number whose full literal parses as int64: 12.5 stops at the dot and fails,
// and the string "7" fails the type check.
bool linkSize(const json::Value& obj, std::string_view name, int64_t& out) {
  const json::Value* v = tolerant::FoldMember(obj, name);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsNumber()) return false;
  auto r = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  return r.ec == std::errc() && r.ptr == v->text.data() + v->text.size();
}

bool loopbackHost(const base::URL& u) {
  const std::string h = u.Hostname();
  return h == "localhost" || base::IsLoopbackIP(h);
}

// Only the lower-case "sha256:" prefix is removed, so "SHA256:..." keeps its prefix and can never
// equal a bare hex digest.
std::string stripPrefix(std::string_view digest) {
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return std::string(digest);
}

base::Error saveError() { return Blocked("media_artifact_download_failed", "结果无法保存到本机"); }

}  // namespace

base::Expected<ArtifactLink> DecodeArtifactLink(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->IsObject()) return base::Fail(linkError());
  std::string url, signedURL, mime, contentType, sha, expires;
  int64_t sizeBytes = 0, size = 0;
  // Every field is type-checked even when its fallback is used, so a wrongly typed "size" fails
  // the decode even when "sizeBytes" is set.
  if (!linkText(*v, "url", url) || !linkText(*v, "signedUrl", signedURL) || !linkText(*v, "mime", mime) ||
      !linkText(*v, "contentType", contentType) || !linkText(*v, "sha256", sha) ||
      !linkSize(*v, "sizeBytes", sizeBytes) || !linkSize(*v, "size", size) || !linkText(*v, "expiresAt", expires)) {
    return base::Fail(linkError());
  }
  ArtifactLink link;
  // expiresAt is parsed only when it is a string. Absent or null leaves the zero time, while a
  // string that is not RFC 3339, such as "soon", refuses the link.
  if (const json::Value* e = tolerant::FoldMember(*v, "expiresAt"); e != nullptr && e->IsString()) {
    auto t = base::ParseRFC3339(expires);
    if (!t) return base::Fail(linkError());
    link.expiresAt = *t;
  }
  // An empty "url" falls back to "signedUrl", an empty "mime" to "contentType" and a zero
  // "sizeBytes" to "size". The decoding test shows an exact-case "url" taking precedence over
  // "URL", so {"URL":a,"url":"","signedUrl":b} yields b.
  link.address = url.empty() ? signedURL : url;
  link.mime = mime.empty() ? contentType : mime;
  link.sizeBytes = sizeBytes == 0 ? size : sizeBytes;
  link.sha256 = sha;
  if (base::IsBlank(link.address)) return base::Fail(Blocked("media_artifact_address_missing", "没有拿到取结果的地址"));
  return link;
}

std::string ArtifactExtension(std::string_view mime) {
  const size_t semi = mime.find(';');
  const std::string m = base::ToLowerASCII(base::TrimSpace(mime.substr(0, semi)));
  if (m == "audio/mpeg") return ".mp3";
  if (m == "audio/wav" || m == "audio/wave" || m == "audio/x-wav") return ".wav";
  if (m == "audio/ogg") return ".ogg";
  if (m == "audio/flac") return ".flac";
  if (m == "audio/aac" || m == "audio/mp4") return ".m4a";
  if (m == "video/mp4") return ".mp4";
  if (m == "image/png") return ".png";
  if (m == "image/jpeg") return ".jpg";
  if (m == "image/webp") return ".webp";
  if (m == "application/json") return ".json";
  return ".bin";
}

std::string ArtifactFileName(std::string_view jobID, std::string_view mime) {
  std::string out;
  for (size_t pos = 0; pos < jobID.size();) {
    const unsigned char c = static_cast<unsigned char>(jobID[pos]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    // One "-" per character: a whole UTF-8 sequence, or one byte that is not valid UTF-8.
    (void)base::DecodeRune(jobID, pos);
    out += '-';
  }
  // Example: "job:42.a" with "audio/mpeg" gives "job-42-a.mp3". Every dot and slash of the id
  // becomes "-", so the result stays a single name inside the target directory.
  return out + ArtifactExtension(mime);
}

base::Expected<ArtifactLink> Client::Artifact(const base::Context& ctx, std::string_view jobID) const {
  if (!ValidJobID(jobID)) return base::Fail(Invalid("media_job_id_invalid", "任务编号格式不对"));
  TX_TRY(std::string data, get(ctx, {"v1", "media", "jobs", jobID, "artifact"}));
  return DecodeArtifactLink(data);
}

base::Expected<DownloadedArtifact> Client::DownloadArtifact(const base::Context& ctx, std::string_view jobID,
                                                            std::string_view dir) const {
  TX_TRY(ArtifactLink link, Artifact(ctx, jobID));
  auto u = base::ParseURL(link.address);
  if (!u || u->Hostname().empty() || u->hasUser) {
    return base::Fail(Blocked("media_artifact_address_invalid", "取结果的地址不可用"));
  }
  if (!(u->scheme == "https" || (u->scheme == "http" && loopbackHost(*u)))) {
    return base::Fail(Blocked("media_artifact_address_insecure", "取结果的地址不安全，已拒绝"));
  }
  // The directory is checked only after the link is fetched and its address accepted. It is passed
  // to MakeDirs with 0700, and a path running through an existing regular file fails as
  // unavailable.
  if (base::IsBlank(dir)) return base::Fail(Invalid("media_artifact_directory_invalid", "没有指定保存目录"));
  if (base::HasNul(dir) || !base::MakeDirs(dir, 0700)) {
    return base::Fail(Blocked("media_artifact_directory_unavailable", "保存目录无法创建"));
  }
  const std::string path = base::Join({dir, ArtifactFileName(jobID, link.mime)});

  // The body goes to a nameless private file beside the target; only a verified whole file is
  // renamed onto the name, so a failure never touches what the name held before, and a link
  // planted at the name is replaced, never written through.
  std::optional<base::PendingFile> pending;
  std::optional<base::Error> writeErr;
  bool createFailed = false, tooLarge = false;
  int64_t received = 0;
  base::Sha256Hasher hasher;
  // The pending file is created on the first accepted chunk, not before. A failure that comes
  // before any body byte therefore reports the exchange rather than the saving.
  auto ensureFile = [&]() -> bool {
    if (pending) return true;
    auto f = base::PendingFile::Create(path, {.mode = 0600, .exactMode = true, .tempPrefix = ".tarvinex-download-"});
    if (!f) {
      createFailed = true;
      return false;
    }
    pending.emplace(std::move(*f));
    return true;
  };
  httpclient::Request req{.method = "GET", .url = link.address};
  // The cap passed to Stream is one byte above the limit. A body of exactly kMaxArtifactBytes
  // fits, and any byte beyond it reaches the callback and sets tooLarge.
  auto resp = transport_->Stream(ctx, req, static_cast<size_t>(kMaxArtifactBytes) + 1, [&](std::string_view chunk) {
    if (received + static_cast<int64_t>(chunk.size()) > kMaxArtifactBytes) {
      tooLarge = true;
      return false;
    }
    if (!ensureFile()) return false;
    if (auto w = pending->Write(chunk); !w) {
      writeErr = w.error();
      return false;
    }
    hasher.Update(chunk);
    received += static_cast<int64_t>(chunk.size());
    return true;
  });
  if (!resp) {
    if (resp.error().HasCode(httpclient::kInvalidRequestCode)) {
      return base::Fail(Invalid("platform_request_invalid", "取结果的请求无法发起"));
    }
    // A failure before any byte arrived is the exchange's; one during the body is the saving's.
    if (received == 0 && !pending) return base::Fail(Blocked("media_artifact_download_failed", "结果下载失败"));
    return base::Fail(saveError());
  }
  // Status is checked before the write flags, so a 307 or 404 reports its status code whatever
  // happened while writing its body. The tests show a 307 reported here rather than followed.
  if (resp->status != 200) {
    return base::Fail(Blocked("media_artifact_download_failed",
                              "取结果时对方返回了 " + std::to_string(resp->status) + "，结果暂时取不到"));
  }
  if (createFailed) return base::Fail(Blocked("media_artifact_write_failed", "结果无法写入本机"));
  if (tooLarge || writeErr || resp->bodyTruncated) return base::Fail(saveError());
  // A 200 with an empty body never ran the callback, so the pending file is created here and an
  // empty file is stored.
  if (!ensureFile()) return base::Fail(Blocked("media_artifact_write_failed", "结果无法写入本机"));
  const std::string digest = base::HexEncode(hasher.Finish());
  // Hex is compared ASCII case-insensitively, so an upper-case digest matches. An empty stated
  // digest skips the check.
  if (!link.sha256.empty() && !base::EqualFoldASCII(stripPrefix(link.sha256), digest)) {
    return base::Fail(Blocked("media_artifact_digest_mismatch", "下载到的结果与预期不符，已丢弃"));
  }
  // A stated size of 0 (unknown) or below skips the check; otherwise it must equal the bytes
  // actually received.
  if (link.sizeBytes >= 1 && link.sizeBytes != received) {
    return base::Fail(Blocked("media_artifact_size_mismatch", "下载到的结果大小与预期不符，已丢弃"));
  }
  if (auto placed = pending->Replace(); !placed) {
    return base::Fail(Blocked("media_artifact_write_failed", "结果无法写入本机"));
  }
  return DownloadedArtifact{.path = base::Clean(path), .sha256 = "sha256:" + digest, .sizeBytes = received,
                            .mime = link.mime};
}

}  // namespace tarvinex::platform
