/*
 * Turns a service reply into a Result: Decode trims the body, reads it tolerantly as a loose
 * envelope, then lets an "error" member parsed by parseError win; otherwise a status below 400
 * yields the data and a higher status yields a status-derived error carrying the reply's msg or
 * message. FallbackCode and FallbackType map a status to a code and a type, NewError joins them,
 * and TruncateRunes bounds unreadable bodies that are quoted as error messages.
 */
#include "apienvelope/envelope.h"

#include "base/text.h"
#include "json/bind.h"

namespace tarvinex::apienvelope {
namespace {

// Cap on the characters of an unreadable body kept in an error message.
constexpr size_t kMaxRunes = 512;

// A whole reply read tolerantly; "code" is read so that a top-level code of any type is not
// mistaken for the wrong kind of member, but it is never used.
struct loose {
  json::Raw code;
  json::Raw data;
  std::string msg;
  std::string message;
  json::Raw error;
  static constexpr std::string_view kJsonName = "loose";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &loose::code), json::Field("data", &loose::data),
                           json::Field("msg", &loose::msg), json::Field("message", &loose::message),
                           json::Field("error", &loose::error));
  }
  // "msg" wins when both are present; empty when neither is.
  const std::string& Message() const { return msg.empty() ? message : msg; }
};

struct errorObject {
  std::string code;
  std::string message;
  std::string type;
  static constexpr std::string_view kJsonName = "Error";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &errorObject::code), json::Field("message", &errorObject::message),
                           json::OptField("type", &errorObject::type));
  }
};

constexpr json::DecodeOptions kTolerant{.strict = false};

std::optional<Error> parseError(std::string_view raw, int status) {
  std::string_view t = base::TrimSpace(raw);
  // An absent or null "error" member means no error, so Decode goes on to the data or the status.
  if (t.empty() || t == "null") return std::nullopt;
  if (t.front() == '{') {
    errorObject e;
    // An object that does not bind as errorObject becomes the status's fallback error with an
    // empty message.
    if (!json::Unmarshal(t, e, kTolerant)) return NewError(status, "");
    Error out{e.code, e.message, e.type};
    if (out.code.empty()) out.code = FallbackCode(status);
    if (out.type.empty()) out.type = FallbackType(status);
    // The message can also sit under "msg" inside the error object itself:
    // {"code":"x","msg":"boom"} gives message "boom".
    if (out.message.empty()) {
      loose again;
      if (json::Unmarshal(t, again, kTolerant)) out.message = again.Message();
    }
    return out;
  }
  std::string s;
  // A non-empty JSON string becomes both code and message: "\"quota\"" gives
  // {"quota","quota","bare_error"}; an empty string, a number or an array falls back to the
  // status.
  if (json::Unmarshal(t, s, kTolerant) && !s.empty()) return Error{s, s, "bare_error"};
  return NewError(status, "");
}

}  // namespace

// e.g. {"common.not_found","no such job"} gives "common.not_found: no such job".
std::string Error::Text() const { return message.empty() ? code : code + ": " + message; }

std::string FallbackCode(int status) {
  switch (status) {
    case 400:
    case 422:
      return "common.bad_request";
    case 401:
      return "common.unauthorized";
    case 403:
      return "common.forbidden";
    case 404:
      return "common.not_found";
    case 409:
      return "common.conflict";
    case 429:
      return "common.rate_limited";
    case 503:
    case 504:
      return "common.service_unavailable";
    default:
      // Unlisted statuses split at 500: 502 gives common.internal_error, while 418 or a 2xx gives
      // common.bad_request.
      return status >= 500 ? "common.internal_error" : "common.bad_request";
  }
}

std::string FallbackType(int status) {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request";
    case 401:
      return "auth_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found";
    case 409:
      return "conflict";
    case 429:
      return "rate_limit";
    case 503:
    case 504:
      return "unavailable";
    default:
      // Same split as FallbackCode: 502 gives internal, 418 gives invalid_request.
      return status >= 500 ? "internal" : "invalid_request";
  }
}

Error NewError(int status, std::string message) {
  return Error{FallbackCode(status), std::move(message), FallbackType(status)};
}

std::string TruncateRunes(std::string_view text) {
  size_t pos = 0;
  // Each DecodeRune call moves pos past one character, so after the loop pos is the byte offset
  // just past character 512, or the end of the text.
  for (size_t runes = 0; runes < kMaxRunes && pos < text.size(); ++runes) (void)base::DecodeRune(text, pos);
  // Text of 512 characters or fewer comes back unchanged; the ellipsis is added only when bytes
  // remain.
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "…";
  return out;
}

base::Expected<Result> Decode(int status, std::string_view body) {
  Result r;
  r.status = status;
  std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) {
    // An empty body is a success with empty data below 400, and a fallback error with no message
    // from 400 up.
    if (status >= 400) r.err = NewError(status, "");
    return r;
  }
  loose l;
  if (auto read = json::Unmarshal(trimmed, l, kTolerant); !read) {
    // An unreadable body is a returned error only below 400; from 400 up, an HTML page from a 502,
    // for example, becomes the error's message, cut to 512 characters.
    if (status < 400) return base::Fail(base::Wrap(std::move(read).error(), "apienvelope: decode body: "));
    r.err = NewError(status, TruncateRunes(trimmed));
    return r;
  }
  // An "error" member is reported even when the status is below 400.
  if (auto e = parseError(l.error.bytes, status)) {
    r.err = std::move(e);
    return r;
  }
  if (status < 400) {
    // Without a "data" member the whole trimmed body is the data, so a bare object such as
    // {"id":1} is returned as is.
    r.data = l.data.bytes.empty() ? std::string(trimmed) : std::move(l.data.bytes);
    return r;
  }
  // A failure status with no "error" member takes its message from the top-level msg or message.
  r.err = NewError(status, l.Message());
  return r;
}

}  // namespace tarvinex::apienvelope
