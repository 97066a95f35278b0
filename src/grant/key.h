#pragma once
// The machine's one Ed25519 signing key: generated once, written once to a private file, read
// back with every check on the opened descriptor, and used to sign execution grants. The seed is
// the only secret; it appears in no output, error text or file but the key file, and every
// decoded copy of it is wiped after use.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/time.h"
#include "workspace/documents.h"

namespace tarvinex::grant {

inline constexpr std::string_view kKeyAPIVersion = "tarvinex.signing-key/v1";
inline constexpr std::string_view kKeyKind = "LocalSigningKey";
inline constexpr std::string_view kAlgorithm = "Ed25519";
inline constexpr int64_t kMaxKeyBytes = 64 << 10;

// What of a key may be shown.
struct PublicSummary {
  std::string keyId;
  std::string algorithm;
  std::string publicKey;
  base::Time createdAt;
  static constexpr std::string_view kJsonName = "PublicSummary";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyId", &PublicSummary::keyId), json::Field("algorithm", &PublicSummary::algorithm),
                           json::Field("publicKey", &PublicSummary::publicKey),
                           json::Field("createdAt", &PublicSummary::createdAt));
  }
};

// The expanded 64-byte Ed25519 private key, wiped when it goes.
class PrivateKey {
 public:
  explicit PrivateKey(const std::array<uint8_t, 64>& bytes) : bytes_(bytes) {}
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&&) = delete;
  ~PrivateKey();
  // The 64-byte detached signature of `message`.
  std::string Sign(std::string_view message) const;

 private:
  std::array<uint8_t, 64> bytes_;
};

// The key file's record.
struct SigningKey {
  std::string apiVersion;
  std::string kind;
  std::string keyId;
  std::string algorithm;
  std::string publicKey;   // 32 bytes, base64url without padding
  std::string privateKey;  // the 32-byte seed, base64url without padding
  base::Time createdAt;
  static constexpr std::string_view kJsonName = "SigningKey";
  static constexpr auto JsonFields() {
    using K = SigningKey;
    return std::make_tuple(json::Field("apiVersion", &K::apiVersion), json::Field("kind", &K::kind),
                           json::Field("keyId", &K::keyId), json::Field("algorithm", &K::algorithm),
                           json::Field("publicKey", &K::publicKey), json::Field("privateKey", &K::privateKey),
                           json::Field("createdAt", &K::createdAt));
  }

  PublicSummary Summary() const;
  workspace::TrustAnchor Anchor() const;
  // The seed expanded, after checking it matches publicKey and keyId.
  base::Expected<PrivateKey> Private() const;
};

// "lk-" and the first 16 bytes, in hex, of SHA-256 over the public key's base64url text.
std::string KeyIDFor(std::string_view publicKeyText);

// A new key pair from the system's random source, created at `now`.
base::Expected<SigningKey> GenerateKey(base::Time now);
// The key of a given 32-byte seed (fixed keys for tests and benchmarks).
base::Expected<SigningKey> KeyFromSeed(std::string_view seed, base::Time now);
// Writes the key file once: indented JSON, mode 0600, in a directory made 0700. The file is
// written unnamed, flushed and then linked at `path`, so nothing partial ever stands there; a
// taken name gives "a signing key already exists at <path>".
base::Status WriteKey(std::string_view path, const SigningKey& key);
// Reads and checks the key file.
base::Expected<SigningKey> LoadKey(std::string_view path);

}  // namespace tarvinex::grant
