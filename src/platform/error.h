#pragma once
// The platform client's one error record: a kind ("invalid" or "blocked"), a stable code, a
// message for people (Chinese for the program's own errors, the service's text, cut, for
// service errors) and the HTTP status that produced it (0 when none). It travels as the typed
// detail of a base::Error, so it stays reachable through any wrapping; Classify finds it.

#include <string>
#include <string_view>

#include "apienvelope/envelope.h"
#include "base/error.h"

namespace tarvinex::platform {

inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kBlocked = "blocked";

struct Error : base::ErrorDetail {
  std::string kind;  // kInvalid or kBlocked
  std::string code;
  std::string message;
  int httpStatus = 0;

  Error() = default;
  Error(std::string_view kind, std::string code, std::string message, int httpStatus = 0)
      : kind(kind), code(std::move(code)), message(std::move(message)), httpStatus(httpStatus) {}

  // "code: message", or the code alone when the message is empty.
  std::string Text() const;
  // The kind as a document outcome.
  const std::string& Outcome() const { return kind; }
  // As a base::Error whose text is Text(), with kind and code, carrying this record.
  base::Error AsError() const;
};

base::Error Blocked(std::string code, std::string message);
base::Error Invalid(std::string code, std::string message);

// An error for a reply with this status: an empty code becomes "platform_http_<status>"; the
// client-side statuses are invalid, every other one blocked.
base::Error StatusError(int status, std::string code, std::string message);
// A service error of the envelope as the platform's error; the generic code of the status is
// dropped, so the status code stands in for it.
base::Error PlatformError(int status, const apienvelope::Error& e);
// Trimmed, and cut to 512 characters plus "…".
std::string TruncateMessage(std::string_view text);

// The platform Error anywhere in the chain, or blocked "platform_transport_unavailable" with the
// error's own text.
Error Classify(const base::Error& err);

}  // namespace tarvinex::platform
