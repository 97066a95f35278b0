#pragma once
// The signed-in credential, its redacted view, and the store that keeps one private file per
// account origin.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"

namespace tarvinex::platform {

inline constexpr std::string_view kRedacted = "[redacted]";

// What people and documents see of a token: never its secrets.
struct TokenView {
  std::string origin;
  std::string subject;
  std::vector<std::string> scopes;
  base::Time expiresAt;
  base::Time refreshExpiresAt;
  std::string accessToken{kRedacted};
  std::string refreshToken{kRedacted};
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("origin", &TokenView::origin), json::OptField("subject", &TokenView::subject),
                           json::Field("scopes", &TokenView::scopes), json::Field("expiresAt", &TokenView::expiresAt),
                           json::Field("refreshExpiresAt", &TokenView::refreshExpiresAt),
                           json::Field("accessToken", &TokenView::accessToken),
                           json::Field("refreshToken", &TokenView::refreshToken));
  }
};
TX_JSON_DECLARE(TokenView);

struct Token {
  std::string origin;
  std::string subject;
  std::vector<std::string> scopes;  // normalised
  std::string accessToken;          // secret
  base::Time expiresAt;             // zero: the service gave no lifetime
  std::string refreshToken;         // secret; may be empty
  base::Time refreshExpiresAt;      // zero: unknown
  base::Time obtainedAt;

  bool HasScope(std::string_view scope) const;
  // The access token is set and lives more than 60 seconds past now.
  bool Valid(base::Time now) const;
  // The refresh token is set and, when its expiry is known, lives more than 60 seconds past now.
  bool Refreshable(base::Time now) const;
  TokenView View() const;
  // "platform.Token{origin=..., accessToken=[redacted]}", for wherever a token is printed.
  std::string String() const;
};

// Entries trimmed, blanks and repeats dropped, sorted by bytes.
std::vector<std::string> NormalizeScopes(const std::vector<std::string>& scopes);

class TokenStore {
 public:
  // The absolute store directory, created 0700 with its parents when missing (an existing one
  // keeps its mode).
  static base::Expected<TokenStore> New(std::string_view dir);

  // The stored token of an origin, nullopt when there is none. Links are followed; the file
  // must be a regular file that neither group nor others may access.
  base::Expected<std::optional<Token>> Load(std::string_view origin) const;
  // Replaces the origin's file atomically with a 0600 file.
  base::Status Save(const Token& token) const;
  // A missing file is no error.
  base::Status Delete(std::string_view origin) const;

  // The directory joined with the first 32 hex digits of SHA-256 of the origin and ".json".
  std::string PathFor(std::string_view origin) const;
  const std::string& Dir() const { return dir_; }

 private:
  explicit TokenStore(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace tarvinex::platform

namespace tarvinex::json {
// A token is written as its view, so its secrets never reach a document.
template <>
struct Codec<platform::Token> {
  static base::Status Encode(Writer& w, const platform::Token& t) { return EncodeTo(w, t.View()); }
};
}  // namespace tarvinex::json
