#pragma once
// The reply envelope of the platform's services: a status and a body become either the reply's
// data or a structured service error. Several reply shapes are accepted (an envelope with "data"
// and "error", a bare object, an error as a string or an object, a bare HTML page on a 5xx), and
// a missing code or type is filled from the status.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::apienvelope {

// The service's error as the reply states it.
struct Error {
  std::string code;
  std::string message;
  std::string type;  // left out of JSON when empty

  // "code: message", or the code alone when the message is empty.
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

struct Result {
  int status = 0;
  std::string data;          // raw JSON; empty when the reply has none
  std::optional<Error> err;  // set when the reply is a failure
};

// The code and type a status stands for when the reply names none.
std::string FallbackCode(int status);
std::string FallbackType(int status);
Error NewError(int status, std::string message);

// Reads one reply. Every service failure is reported in Result::err; an error is returned only
// when a status below 400 carries a body that is not a readable reply object
// ("apienvelope: decode body: ..." wrapping the reader's error).
base::Expected<Result> Decode(int status, std::string_view body);

// The first 512 characters (not bytes) of text and "…" when it is longer.
std::string TruncateRunes(std::string_view text);

}  // namespace tarvinex::apienvelope
