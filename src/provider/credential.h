#pragma once
// Provider secrets by credential handle: the desktop secret store, the process environment, a
// chain of the two, and the secret-free guide that names a handle's environment variable. A
// handle is never stored; only names derived from its SHA-256 are.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "provider/secret_bytes.h"

namespace tarvinex::provider {

using NowFunc = std::function<base::Time()>;

inline constexpr std::string_view kCredentialService = "tarvinex-cli-provider";
inline constexpr std::chrono::seconds kCredentialLease{300};
inline constexpr size_t kMaxCredentialHandleBytes = 512;

inline constexpr const char* kCredentialInvalid = "credential is invalid";
inline constexpr const char* kCredentialUnavailable = "credential is unavailable";
inline constexpr const char* kCredentialHandleInvalid = "credential handle is invalid";
inline constexpr const char* kCredentialHandleUnavailable = "credential handle is unavailable";

// A resolved secret and the end of its lease; the holder wipes the bytes when done.
struct ResolvedCredential {
  SecretBytes secret;
  base::Time expiresAt;
};

class CredentialResolver {
 public:
  virtual ~CredentialResolver() = default;
  virtual base::Expected<ResolvedCredential> Resolve(const base::Context& ctx, std::string_view handle) const = 0;
};

class CredentialStore : public CredentialResolver {
 public:
  // Whether an entry was removed.
  virtual base::Expected<bool> Delete(const base::Context& ctx, std::string_view handle) const = 0;
  virtual base::Expected<bool> Exists(const base::Context& ctx, std::string_view handle) const = 0;
  virtual base::Status Set(const base::Context& ctx, std::string_view handle, std::string_view secret) const = 0;
};

// Access to the secret store by service and account. Get and Delete answer a missing entry with
// an error that IsKeyringNotFound recognises; every other failure is some other error.
class SystemKeyring {
 public:
  virtual ~SystemKeyring() = default;
  virtual base::Status Delete(std::string_view service, std::string_view account) const = 0;
  virtual base::Expected<SecretBytes> Get(std::string_view service, std::string_view account) const = 0;
  virtual base::Status Set(std::string_view service, std::string_view account, std::string_view secret) const = 0;
};
base::Error KeyringNotFound();
bool IsKeyringNotFound(const base::Error& err);
// The freedesktop Secret Service of the session bus, through libsecret.
std::shared_ptr<const SystemKeyring> NativeKeyring();

class SystemCredentialStore : public CredentialStore {
 public:
  // An empty clock is the system clock; an empty keyring is the desktop secret store.
  explicit SystemCredentialStore(NowFunc now = {}, std::shared_ptr<const SystemKeyring> keyring = nullptr);

  base::Expected<bool> Delete(const base::Context& ctx, std::string_view handle) const override;
  base::Expected<bool> Exists(const base::Context& ctx, std::string_view handle) const override;
  base::Expected<ResolvedCredential> Resolve(const base::Context& ctx, std::string_view handle) const override;
  base::Status Set(const base::Context& ctx, std::string_view handle, std::string_view secret) const override;

 private:
  base::Expected<SecretBytes> get(const base::Context& ctx, std::string_view handle) const;

  NowFunc now_;
  std::shared_ptr<const SystemKeyring> keyring_;
};
std::shared_ptr<SystemCredentialStore> NewSystemCredentialStore(NowFunc now);

// The secret in the handle's environment variable, used exactly as set.
class EnvironmentCredentialResolver : public CredentialResolver {
 public:
  explicit EnvironmentCredentialResolver(NowFunc now = {}) : now_(std::move(now)) {}
  base::Expected<ResolvedCredential> Resolve(const base::Context& ctx, std::string_view handle) const override;

 private:
  NowFunc now_;
};

// Primary first; the fallback only when the primary fails.
class ChainedCredentialResolver : public CredentialResolver {
 public:
  ChainedCredentialResolver(std::shared_ptr<const CredentialResolver> primary,
                            std::shared_ptr<const CredentialResolver> fallback)
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  base::Expected<ResolvedCredential> Resolve(const base::Context& ctx, std::string_view handle) const override;

 private:
  std::shared_ptr<const CredentialResolver> primary_;
  std::shared_ptr<const CredentialResolver> fallback_;
};

// "TARVINEX_CREDENTIAL_" and the first 16 bytes of SHA-256(handle) in upper-case hex; any text.
std::string CredentialEnvironmentVariable(std::string_view handle);

struct CredentialGuide {
  std::string apiVersion;
  std::string kind;
  std::string accountSetup;
  std::string credentialOwner;
  std::string resolver;
  std::string environmentVariable;
  int64_t resolverLeaseSeconds = 0;
  bool persistsSecret = false;
  bool acceptsSecretInArgs = false;
  std::string nextAction;
  static constexpr std::string_view kJsonName = "CredentialGuide";
  static constexpr auto JsonFields() {
    using json::Field;
    return std::make_tuple(Field("apiVersion", &CredentialGuide::apiVersion), Field("kind", &CredentialGuide::kind),
                           Field("accountSetup", &CredentialGuide::accountSetup),
                           Field("credentialOwner", &CredentialGuide::credentialOwner),
                           Field("resolver", &CredentialGuide::resolver),
                           Field("environmentVariable", &CredentialGuide::environmentVariable),
                           Field("resolverLeaseSeconds", &CredentialGuide::resolverLeaseSeconds),
                           Field("persistsSecret", &CredentialGuide::persistsSecret),
                           Field("acceptsSecretInArgs", &CredentialGuide::acceptsSecretInArgs),
                           Field("nextAction", &CredentialGuide::nextAction));
  }
};

base::Expected<CredentialGuide> EnvironmentCredentialGuide(std::string_view handle);

}  // namespace tarvinex::provider
