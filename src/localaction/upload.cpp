// Evidence upload: one HTTP PUT per artifact of a finished result, receipts for what was stored.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/digest.h"
#include "base/text.h"
#include "base/url.h"
#include "localaction/engine.h"
#include "localaction/file_access.h"

namespace tarvinex::localaction {
namespace {

constexpr size_t kReplyBodyLimit = 4096;

// Hands out the bytes of a digested file from its own descriptor and digests what it hands out,
// so that what was sent can be compared with what was promised.
class sentBytes {
 public:
  explicit sentBytes(const DigestedFile& file) : file_(file) {}

  std::function<size_t(char*, size_t)> Reader() {
    return [this](char* out, size_t max) -> size_t {
      while (true) {
        ssize_t n = ::pread(file_.fd.Get(), out, max, sent_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return httpclient::kReadFailed;
        hash_.Update(std::string_view(out, static_cast<size_t>(n)));
        sent_ += n;
        return static_cast<size_t>(n);
      }
    };
  }
  bool Matches() {
    return "sha256:" + base::HexEncode(hash_.Finish()) == file_.digest.sha256 && sent_ == file_.digest.size;
  }

 private:
  const DigestedFile& file_;
  int64_t sent_ = 0;
  base::Sha256Hasher hash_;
};

// The upload's answer: the view with the given outcome, one more diagnostic and the end time;
// blocked "internal_contract_error" when that breaks the contract.
Result withOutcome(base::Time endedAt, std::string_view outcome, const std::string& code, const std::string& message,
                   bool retryable, ResultView view) {
  view.outcome = outcome;
  view.endedAt = endedAt;
  view.diagnostics.push_back(Diagnostic{.code = code, .message = message, .retryable = retryable});
  auto r = NewResult(view);
  if (r) return *r;
  view.outcome = kOutcomeBlocked;
  view.assertions.clear();
  view.diagnostics = {Diagnostic{.code = "internal_contract_error", .message = r.error().Message(), .retryable = false}};
  auto blocked = NewResult(std::move(view));
  if (blocked) return *blocked;
  // Only a clock set back since the run started gets here; the zero Result refuses to be written.
  return Result();
}

}  // namespace

base::Status ValidateUploadURL(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return base::Fail(u.error());
  if (u->scheme.empty() || u->host.empty() || u->Hostname().empty()) return base::Fail("upload address must be absolute");
  if (u->hasUser) return base::Fail("upload address must not carry user information");
  if (!u->fragment.empty()) return base::Fail("upload address must not carry a fragment");
  if (u->scheme == "https") return {};
  if (u->scheme == "http") {
    std::string host = u->Hostname();
    if (base::ToLowerASCII(host) == "localhost" || base::IsLoopbackIP(host)) return {};
    return base::Fail("plain http is only allowed to a loopback host");
  }
  return base::Fail("upload address must use https");
}

UploadOutcome Engine::Upload(const base::Context& ctx, const std::vector<UploadTarget>& targets,
                             const Result& result) const {
  ResultView view = result.View();
  UploadOutcome out;
  if (targets.empty()) {
    out.result = withOutcome(now(), kOutcomeInvalid, "invalid_upload_targets", "at least one upload target is required", false, view);
    return out;
  }
  std::map<std::string, size_t> byId;
  for (size_t i = 0; i < view.artifacts.size(); ++i) byId[view.artifacts[i].artifactId] = i;

  std::set<std::string> seen;
  for (const auto& t : targets) {
    if (t.artifactId.empty() || base::IsBlank(t.storageRef) || !seen.insert(t.artifactId).second) {
      out.result = withOutcome(now(), kOutcomeInvalid, "invalid_upload_target",
                               "upload target id/storageRef must be present and unique", false, view);
      return out;
    }
    if (!byId.contains(t.artifactId)) {
      out.result = withOutcome(now(), kOutcomeInvalid, "unknown_artifact", "upload target references an unknown artifact", false, view);
      return out;
    }
    if (!ValidateUploadURL(t.url)) {
      out.result = withOutcome(now(), kOutcomeInvalid, "invalid_upload_url", "upload address is invalid", false, view);
      return out;
    }
  }

  auto blocked = [&](const std::string& code, const std::string& message) {
    out.result = withOutcome(now(), kOutcomeBlocked, code, message, true, view);
    return out;
  };
  for (const auto& t : targets) {
    Artifact& a = view.artifacts[byId[t.artifactId]];
    if (a.LocalPath.empty()) return blocked("artifact_unavailable", "artifact has no local materialization");
    auto file = OpenDigested(a.LocalPath);
    if (!file) return blocked("artifact_unavailable", "artifact is unavailable");
    if (file->digest.sha256 != a.sha256 || file->digest.size != a.size) {
      return blocked("artifact_changed", "artifact no longer matches its sha256/size");
    }
    // A MIME type with a control character (a second header line, VT, DEL) is never sent; the
    // HTTP client would refuse it too, but as a bad request rather than a failed upload.
    if (std::any_of(a.mime.begin(), a.mime.end(),
                    [](char c) { return c != '\t' && (static_cast<unsigned char>(c) < 0x20 || c == 0x7f); })) {
      return blocked("upload_failed", "upload request failed");
    }
    httpclient::Request req;
    req.method = "PUT";
    req.url = t.url;
    req.headers = {{"Content-Type", a.mime}};
    sentBytes sent(*file);
    req.bodyReader = sent.Reader();
    req.bodySize = a.size;
    auto reply = settings_.http.Do(ctx, req, kReplyBodyLimit);
    if (!reply) {
      if (reply.error().HasCode(httpclient::kInvalidRequestCode)) {
        out.result = withOutcome(now(), kOutcomeInvalid, "invalid_upload_url", "upload address is invalid", false, view);
        return out;
      }
      return blocked("upload_failed", "upload request failed");
    }
    if (reply->status != 200 && reply->status != 201 && reply->status != 204) {
      return blocked("upload_rejected", fmt::format("upload address returned HTTP {}", reply->status));
    }
    // The server stored what was sent; if that is not what the digest promised, no receipt.
    if (!sent.Matches()) return blocked("artifact_changed", "artifact no longer matches its sha256/size");
    a.storageRef = t.storageRef;
    out.receipts.push_back(ArtifactCommitReceipt{.artifactId = a.artifactId, .sha256 = a.sha256, .size = a.size,
                                                 .storageRef = t.storageRef, .committedAt = now()});
  }
  view.endedAt = now();
  auto r = NewResult(view);
  if (r) {
    out.result = *r;
  } else {
    out.result = withOutcome(now(), kOutcomeBlocked, "internal_contract_error", r.error().Message(), false, view);
  }
  return out;
}

}  // namespace tarvinex::localaction
