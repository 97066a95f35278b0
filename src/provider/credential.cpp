// The credential store, the environment resolver, the chain and the guide. Every error text is
// fixed and never holds a secret; the store folds its causes into one "unavailable" answer.

#include "provider/credential.h"

#include <cstdlib>

#include "base/digest.h"
#include "base/text.h"

namespace tarvinex::provider {
namespace {

// This code marks a missing keyring entry. IsKeyringNotFound compares codes only, so the message
// text "secret not found" does not matter.
constexpr const char* kKeyringNotFoundCode = "keyring_not_found";

// A valid handle is non-empty, at most 512 bytes, and has no NUL. The environment resolver checks
// only this, so blank handles such as "   " still get looked up there.
bool validHandleBytes(std::string_view handle) {
  return !handle.empty() && handle.size() <= kMaxCredentialHandleBytes && !base::HasNul(handle);
}

// The store and the guide also reject blank handles, such as spaces, tab and newline, or
// ideographic spaces.
bool validCredentialHandle(std::string_view handle) { return validHandleBytes(handle) && !base::IsBlank(handle); }

// The keyring account is "connection-" plus the 64 hex characters of the full SHA-256. The handle
// itself never reaches the keyring, and "Conn" and "conn" give different accounts.
std::string credentialAccount(std::string_view handle) { return "connection-" + base::HexEncode(base::Sha256(handle)); }

// An empty NowFunc falls back to the system clock.
base::Time nowOf(const NowFunc& now) { return now ? now() : base::Time::Now(); }

// Every store failure collapses into one fixed text, so no cause or secret leaks out.
base::Unexpected<base::Error> unavailable() { return base::Fail(kCredentialUnavailable); }

}  // namespace

base::Error KeyringNotFound() { return base::Error("secret not found").WithCode(kKeyringNotFoundCode); }

bool IsKeyringNotFound(const base::Error& err) { return err.Code() == kKeyringNotFoundCode; }

// A null keyring means NativeKeyring().
SystemCredentialStore::SystemCredentialStore(NowFunc now, std::shared_ptr<const SystemKeyring> keyring)
    : now_(std::move(now)), keyring_(keyring ? std::move(keyring) : NativeKeyring()) {}

std::shared_ptr<SystemCredentialStore> NewSystemCredentialStore(NowFunc now) {
  return std::make_shared<SystemCredentialStore>(std::move(now));
}

base::Status SystemCredentialStore::Set(const base::Context& ctx, std::string_view handle,
                                        std::string_view secret) const {
  // A done context returns its own error before the keyring is touched.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // An empty secret is refused with the same text as a bad handle. Any keyring Set failure becomes
  // "unavailable".
  if (!validCredentialHandle(handle) || secret.empty()) return base::Fail(kCredentialInvalid);
  if (!keyring_->Set(kCredentialService, credentialAccount(handle), secret)) return unavailable();
  return {};
}

// Checks the context and the handle, then reads the keyring. Its callers decide how each error is
// reported.
base::Expected<SecretBytes> SystemCredentialStore::get(const base::Context& ctx, std::string_view handle) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!validCredentialHandle(handle)) return base::Fail(kCredentialHandleInvalid);
  return keyring_->Get(kCredentialService, credentialAccount(handle));
}

base::Expected<bool> SystemCredentialStore::Exists(const base::Context& ctx, std::string_view handle) const {
  auto secret = get(ctx, handle);
  if (!secret) {
    // Only not-found answers false. A done context, an invalid handle or a broken keyring all
    // become "unavailable".
    if (IsKeyringNotFound(secret.error())) return false;
    return unavailable();
  }
  // The secret was read only to test whether it exists, so it is zeroed before returning.
  secret->Wipe();
  return true;
}

base::Expected<bool> SystemCredentialStore::Delete(const base::Context& ctx, std::string_view handle) const {
  // Unlike Exists, Delete passes its own context and handle errors through unchanged.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (!validCredentialHandle(handle)) return base::Fail(kCredentialHandleInvalid);
  auto st = keyring_->Delete(kCredentialService, credentialAccount(handle));
  if (!st) {
    // A missing entry answers false, meaning nothing was removed.
    if (IsKeyringNotFound(st.error())) return false;
    return unavailable();
  }
  return true;
}

base::Expected<ResolvedCredential> SystemCredentialStore::Resolve(const base::Context& ctx,
                                                                  std::string_view handle) const {
  auto secret = get(ctx, handle);
  // Every failure of get, not-found included, becomes "unavailable".
  if (!secret) return unavailable();
  // An entry holding an empty secret exists for Exists but does not resolve.
  if (secret->Empty()) return unavailable();
  // The lease ends kCredentialLease after now, for example kNow + 300 s.
  return ResolvedCredential{std::move(*secret), nowOf(now_).Add(kCredentialLease)};
}

base::Expected<ResolvedCredential> EnvironmentCredentialResolver::Resolve(const base::Context&,
                                                                          std::string_view handle) const {
  // The context is ignored, and only the byte rules apply.
  if (!validHandleBytes(handle)) return base::Fail(kCredentialHandleInvalid);
  const char* value = std::getenv(CredentialEnvironmentVariable(handle).c_str());
  // An unset or empty variable is unavailable. Any other value, whitespace included, is used
  // exactly as set.
  if (value == nullptr || *value == '\0') return base::Fail(kCredentialHandleUnavailable);
  return ResolvedCredential{SecretBytes(value), nowOf(now_).Add(kCredentialLease)};
}

base::Expected<ResolvedCredential> ChainedCredentialResolver::Resolve(const base::Context& ctx,
                                                                      std::string_view handle) const {
  // A done context stops the chain before either resolver is called.
  if (auto err = ctx.Err()) return base::Fail(*err);
  if (primary_) {
    auto resolved = primary_->Resolve(ctx, handle);
    // Any success wins, even an empty secret. A primary error is dropped and never reported.
    if (resolved) return resolved;
  }
  // The context is checked again so one that ended during the primary's call does not reach the
  // fallback.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Without a fallback the result is "unavailable", not the primary's error.
  if (!fallback_) return unavailable();
  return fallback_->Resolve(ctx, handle);
}

std::string CredentialEnvironmentVariable(std::string_view handle) {
  const base::Sha256Digest digest = base::Sha256(handle);
  // Only the first 16 digest bytes are used, giving 32 hex characters. With the 20-character
  // prefix the name is 52 characters. The handle is not validated, so even "" gets a name.
  std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
  for (char& c : hex) {
    // Only a to f need raising; digits stay as they are.
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return "TARVINEX_CREDENTIAL_" + hex;
}

base::Expected<CredentialGuide> EnvironmentCredentialGuide(std::string_view handle) {
  // The guide uses the stricter store rules. It carries only the variable name and the 300-second
  // lease, never a secret.
  if (!validCredentialHandle(handle)) return base::Fail(kCredentialHandleInvalid);
  return CredentialGuide{.apiVersion = "tarvinex.credential-guide/v1",
                         .kind = "CredentialBindingGuide",
                         .accountSetup = "external-provider-or-orrel",
                         .credentialOwner = "caller-secret-store",
                         .resolver = "process-environment",
                         .environmentVariable = CredentialEnvironmentVariable(handle),
                         .resolverLeaseSeconds = kCredentialLease.count(),
                         .persistsSecret = false,
                         .acceptsSecretInArgs = false,
                         .nextAction = "inject-secret-into-current-process-environment"};
}

}  // namespace tarvinex::provider
