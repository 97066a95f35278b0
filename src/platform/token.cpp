/*
 * Keeps one JSON file per account origin under a store directory, and converts between the
 * in-memory Token and its versioned on-disk record. New resolves and creates the directory, and
 * PathFor hashes an origin into a file name. Load, Save and Delete all go through that name, so
 * the same origin string always reaches the same file. Save writes a version 1 record by atomic
 * replacement with mode 0600. Load refuses anything that is not a regular, owner-only file of at
 * most 1 MiB holding such a record, and each failure returns a platform error with a code and a
 * message.
 */
#include "platform/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "json/time.h"
#include "platform/error.h"

namespace tarvinex::platform {

TX_JSON_DEFINE(TokenView);

namespace {

using namespace std::chrono_literals;

// A token file is a few hundred bytes; anything past this is not one.
constexpr int64_t kMaxTokenFileBytes = 1 << 20;

// On-disk form of a Token. Save always writes version 1 and Load rejects any other value. The
// subject and refreshToken keys may be absent from the file.
struct storedToken {
  int64_t version = 0;
  std::string origin;
  std::string subject;
  std::vector<std::string> scopes;
  std::string accessToken;
  base::Time expiresAt;
  std::string refreshToken;
  base::Time refreshExpiresAt;
  base::Time obtainedAt;
  static constexpr std::string_view kJsonName = "storedToken";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("version", &storedToken::version), json::Field("origin", &storedToken::origin),
        json::OptField("subject", &storedToken::subject), json::Field("scopes", &storedToken::scopes),
        json::Field("accessToken", &storedToken::accessToken), json::Field("expiresAt", &storedToken::expiresAt),
        json::OptField("refreshToken", &storedToken::refreshToken),
        json::Field("refreshExpiresAt", &storedToken::refreshExpiresAt),
        json::Field("obtainedAt", &storedToken::obtainedAt));
  }
};

base::Error unreadable() { return Blocked("platform_token_store_unavailable", "登录状态读不出来"); }
base::Error notAFile() { return Blocked("platform_token_store_invalid", "登录状态文件异常"); }

}  // namespace

bool Token::HasScope(std::string_view scope) const {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

// The 60 second margin treats a token that is about to expire as already gone: with expiresAt at
// 12:01:00, a check at 12:00:30 fails because now plus 60s is 12:01:30.
bool Token::Valid(base::Time now) const { return !base::IsBlank(accessToken) && expiresAt > now.Add(60s); }

bool Token::Refreshable(base::Time now) const {
  // A zero refreshExpiresAt counts as no known expiry, so in that case only a blank refresh token
  // makes it unusable.
  return !base::IsBlank(refreshToken) && (refreshExpiresAt.IsZero() || refreshExpiresAt > now.Add(60s));
}

TokenView Token::View() const {
  return TokenView{.origin = origin,
                   .subject = subject,
                   .scopes = scopes,
                   .expiresAt = expiresAt,
                   .refreshExpiresAt = refreshExpiresAt};
}

std::string Token::String() const { return "platform.Token{origin=" + origin + ", accessToken=[redacted]}"; }

// Repeats are found by a linear search over the kept entries, before the sort. For example, [" b",
// "a", "", "b "] trims to "b", "a", "", "b", drops the blank and the repeat, and sorts to ["a",
// "b"].
std::vector<std::string> NormalizeScopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes) {
    std::string t(base::TrimSpace(s));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only the trimmed, absolute form is stored, so a later change of working directory does not move
// the store.
base::Expected<TokenStore> TokenStore::New(std::string_view dir) {
  std::string_view d = base::TrimSpace(dir);
  if (d.empty()) return base::Fail(Invalid("platform_token_store_invalid", "登录状态目录不能为空"));
  auto abs = base::Abs(d);
  if (!abs) return base::Fail(Invalid("platform_token_store_invalid", "登录状态目录无法解析"));
  if (!base::MakeDirs(*abs, 0700)) return base::Fail(Blocked("platform_token_store_unavailable", "登录状态目录无法创建"));
  return TokenStore(std::move(*abs));
}

// The origin is hashed as given, without trimming, so "x" and " x" land in different files.
std::string TokenStore::PathFor(std::string_view origin) const {
  const auto digest = base::Sha256(origin);
  return base::Join({dir_, base::HexEncode(digest).substr(0, 32) + ".json"});
}

base::Expected<std::optional<Token>> TokenStore::Load(std::string_view origin) const {
  const std::string path = PathFor(origin);
  // Links are followed; O_NONBLOCK keeps a FIFO put in place of the file from holding us, and
  // the checks run on what was opened.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) {
    // errno is saved here because the stat below can overwrite it.
    const int err = errno;
    if (err == ENOENT) return std::optional<Token>();
    // A socket cannot be opened at all; it is still "not a file".
    struct stat st {};
    // If open failed for another reason, a path that exists but is not a regular file is reported
    // as notAFile; every other case is reported as unreadable.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail(notAFile());
    return base::Fail(unreadable());
  }
  // These checks run on the opened descriptor rather than the path, so they describe the very file
  // that is read.
  auto st = base::Fstat(fd.Get(), path);
  if (!st) return base::Fail(unreadable());
  if (!S_ISREG(st->st_mode)) return base::Fail(notAFile());
  // Any group or other bit refuses the file: 0640 & 077 is 040 and fails, while 0600 passes.
  if ((st->st_mode & 077) != 0) {
    return base::Fail(Blocked("platform_token_store_permissive", "登录凭据的文件权限过宽，收紧权限后重新登录"));
  }
  auto bytes = base::ReadLimited(fd.Get(), kMaxTokenFileBytes, path);
  if (!bytes) return base::Fail(unreadable());
  storedToken stored;
  // Unknown keys are tolerated. Undecodable text and a version other than 1 are both reported as a
  // corrupt record.
  if (!json::Unmarshal(*bytes, stored, json::DecodeOptions{.strict = false}) || stored.version != 1) {
    return base::Fail(Blocked("platform_token_store_invalid", "本机保存的登录状态已损坏，重新登录一次"));
  }
  // The origin is taken from the file's contents, not from the argument.
  return std::optional<Token>(Token{.origin = std::move(stored.origin),
                                    .subject = std::move(stored.subject),
                                    .scopes = std::move(stored.scopes),
                                    .accessToken = std::move(stored.accessToken),
                                    .expiresAt = stored.expiresAt,
                                    .refreshToken = std::move(stored.refreshToken),
                                    .refreshExpiresAt = stored.refreshExpiresAt,
                                    .obtainedAt = stored.obtainedAt});
}

base::Status TokenStore::Save(const Token& token) const {
  if (base::IsBlank(token.origin)) {
    return base::Fail(Invalid("platform_token_store_invalid", "保存登录状态需要对应的服务地址"));
  }
  storedToken stored{.version = 1,
                     .origin = token.origin,
                     .subject = token.subject,
                     .scopes = token.scopes,
                     .accessToken = token.accessToken,
                     .expiresAt = token.expiresAt,
                     .refreshToken = token.refreshToken,
                     .refreshExpiresAt = token.refreshExpiresAt,
                     .obtainedAt = token.obtainedAt};
  auto bytes = json::Marshal(stored);
  if (!bytes) return base::Fail(Blocked("platform_token_store_unavailable", "登录状态无法保存"));
  auto written = base::ReplaceFile(PathFor(token.origin), *bytes,
                                   {.mode = 0600, .exactMode = true, .tempPrefix = ".token-"});
  if (written) return {};
  // The failed write step only chooses the message; the code is the same for every write failure.
  switch (base::WriteStepOf(written.error())) {
    case base::WriteStep::kMode:
      return base::Fail(Blocked("platform_token_store_unavailable", "登录状态文件权限无法设置"));
    case base::WriteStep::kRename:
    case base::WriteStep::kSyncDir:
      return base::Fail(Blocked("platform_token_store_unavailable", "登录状态无法更新"));
    default:
      return base::Fail(Blocked("platform_token_store_unavailable", "登录状态无法写入"));
  }
}

base::Status TokenStore::Delete(std::string_view origin) const {
  const std::string path = PathFor(origin);
  // A missing file already counts as deleted, so deleting twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(Blocked("platform_token_store_unavailable", "登录状态无法清除"));
  }
  return {};
}

}  // namespace tarvinex::platform
