/*
 * Builds base::Error values of kind kInvalid or kBlocked that carry a platform Error as their
 * detail. Classify reads that detail back and gives any other error a blocked
 * transport-unavailable form.
 */
#include "platform/error.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarvinex::platform {

std::string Error::Text() const { return message.empty() ? code : code + ": " + message; }

base::Error Error::AsError() const {
  // The Error itself is attached as detail, which is what Classify's Find<Error> later returns.
  return base::Error(Text()).WithKind(kind).WithCode(code).WithDetail(*this);
}

base::Error Blocked(std::string code, std::string message) {
  return Error(kBlocked, std::move(code), std::move(message)).AsError();
}

base::Error Invalid(std::string code, std::string message) {
  return Error(kInvalid, std::move(code), std::move(message)).AsError();
}

base::Error StatusError(int status, std::string code, std::string message) {
  // With no code given, the status names one: 503 becomes "platform_http_503", and it is blocked
  // because 503 is not in the list below.
  if (code.empty()) code = fmt::format("platform_http_{}", status);
  bool invalid = false;
  switch (status) {
    case 400:
    case 404:
    case 405:
    case 409:
    case 413:
    case 415:
    case 422:
      invalid = true;
      break;
    default:
      break;
  }
  return Error(invalid ? kInvalid : kBlocked, std::move(code), std::move(message), status).AsError();
}

base::Error PlatformError(int status, const apienvelope::Error& e) {
  // A code equal to the envelope's fallback for this status is dropped, so StatusError's
  // platform_http code is used instead.
  std::string code = e.code == apienvelope::FallbackCode(status) ? std::string() : e.code;
  return StatusError(status, std::move(code), TruncateMessage(e.message));
}

std::string TruncateMessage(std::string_view text) { return apienvelope::TruncateRunes(base::TrimSpace(text)); }

Error Classify(const base::Error& err) {
  if (const Error* e = err.Find<Error>()) return *e;
  return Error(kBlocked, "platform_transport_unavailable", err.Message());
}

}  // namespace tarvinex::platform
