/*
 * Builds a base::Error whose text is "code: message", with kind and code matching the attached
 * audiocapture::Error detail.
 */
#include "audiocapture/error.h"

namespace tarvinex::audiocapture {

base::Error MakeError(std::string_view kind, std::string_view code, std::string message) {
  Error detail;
  detail.kind = kind;
  detail.code = code;
  detail.message = std::move(message);
  std::string text = detail.code + ": " + detail.message;
  return base::Error(std::move(text)).WithKind(detail.kind).WithCode(detail.code).WithDetail(std::move(detail));
}

}  // namespace tarvinex::audiocapture
