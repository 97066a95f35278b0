#pragma once
// SHA-256 through OpenSSL's EVP interface, and the byte encodings the project writes: lower-case
// hex, standard base64 with padding and URL-safe base64 without it.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view bytes);

// Incremental SHA-256. Finish returns the digest and starts a new one.
class Sha256Hasher {
 public:
  Sha256Hasher();
  void Update(std::string_view bytes);
  Sha256Digest Finish();

 private:
  // OpenSSL's context, kept out of this header.
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

std::string HexEncode(std::string_view bytes);
std::string HexEncode(const Sha256Digest& digest);
// Either case; errors read like Go's encoding/hex.
Expected<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
// Go's base64.StdEncoding.DecodeString: padding required, CR and LF skipped.
Expected<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncode(std::string_view bytes);
// Go's base64.RawURLEncoding.DecodeString: no padding allowed, CR and LF skipped.
Expected<std::string> Base64URLDecode(std::string_view text);
// Go's base64.RawStdEncoding.DecodeString: the standard alphabet, no padding allowed, CR and LF
// skipped.
Expected<std::string> Base64RawDecode(std::string_view text);

// "sha256:" and the lower-case hex digest of the bytes: the digest text of every document.
std::string DigestBytes(std::string_view bytes);
// "sha256:" and exactly 64 lower-case hex digits.
bool ValidSHA256(std::string_view text);
// A letter or digit, then up to 127 letters, digits, dots, underscores or hyphens.
bool ValidRegisteredID(std::string_view id);

}  // namespace tarvinex::base
