#include "grant/key.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "workspace/owned_file.h"

namespace tarvinex::grant {
namespace {

// Wipes a buffer that held key material when it goes out of scope.
struct wipeOnExit {
  void* data;
  size_t size;
  ~wipeOnExit() { sodium_memzero(data, size); }
};

base::Status sodiumReady() {
  if (sodium_init() < 0) return base::Fail("signing key could not be generated");
  return {};
}

std::string b64(const unsigned char* p, size_t n) {
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(p), n));
}

}  // namespace

PrivateKey::PrivateKey(PrivateKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

PrivateKey::~PrivateKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

std::string PrivateKey::Sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(), bytes_.data());
  return sig;
}

std::string KeyIDFor(std::string_view publicKeyText) {
  const base::Sha256Digest d = base::Sha256(publicKeyText);
  return "lk-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

PublicSummary SigningKey::Summary() const {
  return {.keyId = keyId, .algorithm = algorithm, .publicKey = publicKey, .createdAt = createdAt};
}

workspace::TrustAnchor SigningKey::Anchor() const {
  return {.keyId = keyId, .algorithm = algorithm, .publicKey = publicKey};
}

base::Expected<PrivateKey> SigningKey::Private() const {
  if (sodium_init() < 0) return base::Fail("signing key material is invalid");
  auto seed = base::Base64URLDecode(privateKey);
  if (!seed) return base::Fail("signing key material is invalid");
  wipeOnExit wipeSeed{seed->data(), seed->size()};
  if (seed->size() != crypto_sign_SEEDBYTES) return base::Fail("signing key material is invalid");
  std::array<uint8_t, 64> sk{};
  wipeOnExit wipeSk{sk.data(), sk.size()};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_seed_keypair(pk, sk.data(), reinterpret_cast<const unsigned char*>(seed->data()));
  const std::string derived = b64(pk, sizeof pk);
  if (derived != publicKey || KeyIDFor(derived) != keyId) {
    return base::Fail("signing key material does not match its recorded identity");
  }
  return PrivateKey(sk);
}

base::Expected<SigningKey> KeyFromSeed(std::string_view seed, base::Time now) {
  TX_TRY_STATUS(sodiumReady());
  if (seed.size() != crypto_sign_SEEDBYTES) return base::Fail("signing key could not be generated");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  wipeOnExit wipeSk{sk, sizeof sk};
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  SigningKey key{.apiVersion = std::string(kKeyAPIVersion),
                 .kind = std::string(kKeyKind),
                 .keyId = "",
                 .algorithm = std::string(kAlgorithm),
                 .publicKey = b64(pk, sizeof pk),
                 .privateKey = b64(reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
                 .createdAt = base::Time::FromUnix(now.Unix(), now.Nanosecond())};
  key.keyId = KeyIDFor(key.publicKey);
  return key;
}

base::Expected<SigningKey> GenerateKey(base::Time now) {
  TX_TRY_STATUS(sodiumReady());
  unsigned char seed[crypto_sign_SEEDBYTES];
  wipeOnExit wipeSeed{seed, sizeof seed};
  randombytes_buf(seed, sizeof seed);
  return KeyFromSeed(std::string_view(reinterpret_cast<const char*>(seed), sizeof seed), now);
}

base::Status WriteKey(std::string_view path, const SigningKey& key) {
  if (path.empty() || path[0] != '/') return base::Fail("signing key path must be absolute");
  if (auto s = base::MakeDirs(base::Dir(path), 0700); !s) {
    return base::Fail(base::Error("signing key directory could not be created", s.error()));
  }
  auto encoded = json::Marshal(key, json::WriteOptions{.indent = true});
  if (!encoded) return base::Fail(base::Error("signing key could not be written", encoded.error()));
  encoded->push_back('\n');
  wipeOnExit wipeText{encoded->data(), encoded->size()};
  auto file = base::PendingFile::Create(path, base::WriteOptions{.mode = 0600, .tempPrefix = ".signing-key-"});
  if (!file) return base::Fail(base::Error("signing key could not be created", file.error()));
  if (auto s = file->Write(*encoded); !s) return base::Fail(base::Error("signing key could not be written", s.error()));
  if (auto s = file->Link(); !s) {
    if (base::IsExist(s.error())) return base::Fail(base::Errorf("a signing key already exists at {}", path));
    return base::Fail(base::Error("signing key could not be written", s.error()));
  }
  return {};
}

base::Expected<SigningKey> LoadKey(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail("signing key path is required");
  auto bytes = workspace::ReadOwnedFile(path, 0077, kMaxKeyBytes);
  if (!bytes) {
    const base::Error& e = bytes.error();
    if (e.HasCode(workspace::kOwnedUnavailable)) return base::Fail(base::Error("signing key is unavailable", e));
    if (e.HasCode(workspace::kOwnedNotRegular)) return base::Fail(base::Error("signing key must be a regular file", e));
    if (e.HasCode(workspace::kOwnedWrongMode)) {
      return base::Fail(base::Error("signing key must not be readable or writable by group or world", e));
    }
    if (e.HasCode(workspace::kOwnedWrongOwner)) {
      return base::Fail(base::Error("signing key must be owned by the current user", e));
    }
    return base::Fail(base::Error("signing key cannot be read", e));
  }
  wipeOnExit wipeText{bytes->data(), bytes->size()};
  SigningKey key;
  if (!json::Unmarshal(*bytes, key, json::DecodeOptions{.strict = false})) {
    return base::Fail("signing key is not valid JSON");
  }
  if (key.apiVersion != kKeyAPIVersion || key.kind != kKeyKind || key.algorithm != kAlgorithm) {
    return base::Fail("unsupported signing key envelope");
  }
  TX_TRY_STATUS(key.Private());
  return key;
}

}  // namespace tarvinex::grant
