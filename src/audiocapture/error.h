#pragma once
// The recording layer's errors: a kind ("invalid" for a request that cannot be met as asked,
// "unavailable" for what this machine or its recorder could not do), a stable code and a message.
// Their text is the code, ": " and the message; the detail is found with Find<audiocapture::Error>().

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::audiocapture {

inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kUnavailable = "unavailable";

struct Error : base::ErrorDetail {
  std::string kind;
  std::string code;
  std::string message;
};

// A base::Error carrying the Error detail, with the same kind and code.
base::Error MakeError(std::string_view kind, std::string_view code, std::string message);

}  // namespace tarvinex::audiocapture
