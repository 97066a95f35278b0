#pragma once
// The pack store: one private directory holding an immutable copy of every installed pack, the
// registry of their lifecycle states with the audit trail of every change, one audit file per
// change, a staging area and the lock that serialises changes between processes. A Manager holds
// only the canonical root and a clock; every operation reads the disk again.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "capabilitypack/adapter.h"
#include "capabilitypack/manifest.h"
#include "capabilitypack/provider.h"
#include "capabilitypack/ref.h"
#include "json/bind.h"
#include "json/time.h"

namespace tarvinex::capabilitypack {

inline constexpr std::string_view kKindInvalid = "invalid";
inline constexpr std::string_view kKindBlocked = "blocked";

// The error of every store operation; its text is the message alone.
struct PackError : base::ErrorDetail {
  PackError(std::string k, std::string c, std::string m)
      : Kind(std::move(k)), Code(std::move(c)), Message(std::move(m)) {}
  std::string Kind;  // "invalid" or "blocked"
  std::string Code;
  std::string Message;
};

// An Error carrying a PackError: text = message, kind and code set as well.
base::Error NewPackError(std::string_view kind, std::string_view code, std::string_view message);

struct ErrorInfo {
  std::string kind;
  std::string code;
  std::string message;
};
// The kind, code and message of the PackError in err's chain, or blocked
// "capability_store_unavailable" "capability-pack state is unavailable".
ErrorInfo ErrorDetails(const base::Error& err);

inline constexpr std::string_view kStateInstalled = "installed";
inline constexpr std::string_view kStateEnabled = "enabled";
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateRevoked = "revoked";

inline constexpr std::string_view kRegistryAPIVersion = "tarvinex.capability-pack-registry/v1";
inline constexpr std::string_view kRegistryKind = "CapabilityPackRegistry";
inline constexpr std::string_view kAuditAPIVersion = "tarvinex.capability-pack-audit/v1";
inline constexpr int64_t kMaxRegistryBytes = 4 << 20;

// One installed pack; the reference's members stand at the top level.
struct Record {
  std::string id;
  std::string version;
  std::string digest;
  std::string state;
  std::string relativeDir;
  base::Time installedAt;
  base::Time updatedAt;  // never before installedAt

  Ref PackRef() const { return {id, version, digest}; }
  bool operator==(const Record&) const = default;
  static constexpr std::string_view kJsonName = "Record";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Record::id), json::Field("version", &Record::version),
                           json::Field("digest", &Record::digest), json::Field("state", &Record::state),
                           json::Field("relativeDir", &Record::relativeDir),
                           json::Field("installedAt", &Record::installedAt),
                           json::Field("updatedAt", &Record::updatedAt));
  }
};
TX_JSON_DECLARE(Record);

struct AuditEvent {
  std::string apiVersion;
  std::string action;
  Ref pack;
  std::string state;
  base::Time recordedAt;  // missing reads as the zero time
  bool operator==(const AuditEvent&) const = default;
  static constexpr std::string_view kJsonName = "AuditEvent";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &AuditEvent::apiVersion),
                           json::Field("action", &AuditEvent::action), json::Field("pack", &AuditEvent::pack),
                           json::Field("state", &AuditEvent::state),
                           json::Field("recordedAt", &AuditEvent::recordedAt));
  }
};
TX_JSON_DECLARE(AuditEvent);

struct Registry {
  std::string apiVersion{kRegistryAPIVersion};
  std::string kind{kRegistryKind};
  std::vector<Record> records;
  std::vector<AuditEvent> audit;
  static constexpr std::string_view kJsonName = "Registry";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &Registry::apiVersion), json::Field("kind", &Registry::kind),
                           json::Field("records", &Registry::records), json::Field("audit", &Registry::audit));
  }
};
TX_JSON_DECLARE(Registry);

// The capability command's result document, filled and written by the command line.
struct Diagnostic {
  std::string code;
  std::string message;
  static constexpr std::string_view kJsonName = "Diagnostic";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &Diagnostic::code), json::Field("message", &Diagnostic::message));
  }
};

inline constexpr std::string_view kResultAPIVersion = "tarvinex.capability-pack-result/v1";

struct Result {
  std::string apiVersion{kResultAPIVersion};
  std::string action;
  std::string outcome;
  std::optional<Record> pack;
  std::vector<Record> packs;
  std::vector<Diagnostic> diagnostics;
  std::string recordedAt;
  static constexpr std::string_view kJsonName = "Result";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &Result::apiVersion), json::Field("action", &Result::action),
                           json::Field("outcome", &Result::outcome), json::OptField("pack", &Result::pack),
                           json::OptField("packs", &Result::packs), json::Field("diagnostics", &Result::diagnostics),
                           json::Field("recordedAt", &Result::recordedAt));
  }
};

struct InstallRequest {
  std::string apiVersion;
  std::string kind;
  std::string source;
  std::string expectedDigest;
  bool enable = false;
  static constexpr std::string_view kJsonName = "InstallRequest";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &InstallRequest::apiVersion),
                           json::Field("kind", &InstallRequest::kind), json::Field("source", &InstallRequest::source),
                           json::Field("expectedDigest", &InstallRequest::expectedDigest),
                           json::Field("enable", &InstallRequest::enable));
  }
};

struct UpdateRequest {
  std::string apiVersion;
  std::string kind;
  std::string source;
  std::string expectedDigest;
  Ref from;
  static constexpr std::string_view kJsonName = "UpdateRequest";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &UpdateRequest::apiVersion),
                           json::Field("kind", &UpdateRequest::kind), json::Field("source", &UpdateRequest::source),
                           json::Field("expectedDigest", &UpdateRequest::expectedDigest),
                           json::Field("from", &UpdateRequest::from));
  }
};

struct StateRequest {
  std::string apiVersion;
  std::string kind;
  Ref ref;
  static constexpr std::string_view kJsonName = "StateRequest";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &StateRequest::apiVersion),
                           json::Field("kind", &StateRequest::kind), json::Field("ref", &StateRequest::ref));
  }
};

inline constexpr std::string_view kInstallAPIVersion = "tarvinex.capability-pack-install/v1";
inline constexpr std::string_view kInstallKind = "CapabilityPackInstallRequest";
inline constexpr std::string_view kUpdateAPIVersion = "tarvinex.capability-pack-update/v1";
inline constexpr std::string_view kUpdateKind = "CapabilityPackUpdateRequest";
inline constexpr std::string_view kStateAPIVersion = "tarvinex.capability-pack-state/v1";
inline constexpr std::string_view kStateKind = "CapabilityPackStateRequest";

// Each refuses any decoding or rule failure with its one invalid-request error.
base::Expected<InstallRequest> DecodeInstallRequest(std::string_view bytes);
base::Expected<UpdateRequest> DecodeUpdateRequest(std::string_view bytes);
base::Expected<StateRequest> DecodeStateRequest(std::string_view bytes);

// A pack whose stored or source copy has just been inspected.
struct Resolved {
  Record record;     // empty for an inspected source
  std::string Root;  // absolute path of the inspected directory
  Manifest manifest;
  AdapterManifest adapter;                  // empty for a provider pack
  std::optional<ProviderManifest> provider;  // none for an adapter pack
};

// One capability of one installed pack. The three lists are null when empty.
struct CatalogItem {
  std::string id;
  std::string version;
  std::string domain;
  bool available = false;
  std::string reason;
  Ref pack;
  std::optional<std::vector<std::string>> requiredScopes;
  std::optional<std::vector<Platform>> platforms;
  std::optional<std::vector<ExecutableDependency>> dependencies;
  bool operator==(const CatalogItem&) const = default;
  static constexpr std::string_view kJsonName = "CatalogItem";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &CatalogItem::id), json::Field("version", &CatalogItem::version),
                           json::Field("domain", &CatalogItem::domain),
                           json::Field("available", &CatalogItem::available),
                           json::OptField("reason", &CatalogItem::reason), json::Field("pack", &CatalogItem::pack),
                           json::Field("requiredScopes", &CatalogItem::requiredScopes),
                           json::Field("platforms", &CatalogItem::platforms),
                           json::Field("dependencies", &CatalogItem::dependencies));
  }
};
TX_JSON_DECLARE(CatalogItem);

using Clock = std::function<base::Time()>;

class Manager;
// A manager over the store at `root` (a clean absolute path, not a symbolic link), resolved
// through its existing ancestors. Creates nothing. Without a clock the system clock is used.
base::Expected<Manager> NewManager(std::string_view root, Clock now = nullptr);

class Manager {
 public:
  // The canonical root.
  const std::string& Root() const { return root_; }

  // The registry's records sorted by id, version and digest; no lock.
  base::Expected<std::vector<Record>> List() const;

  // Lifecycle changes, each under the store lock.
  base::Expected<Record> Install(const InstallRequest& request) const;
  base::Expected<Record> Update(const UpdateRequest& request) const;
  base::Expected<Record> Enable(const Ref& ref) const;
  base::Expected<Record> Disable(const Ref& ref) const;
  base::Expected<Record> Revoke(const Ref& ref) const;

  // The enabled record of exactly this reference with its stored copy verified again and the
  // machine check passed; no lock.
  base::Expected<Resolved> ResolveEnabled(const Ref& ref) const;
  // Every capability of every installed pack with whether it can be used now; a pack that fails
  // verification is one "pack_unavailable" item. No lock.
  base::Expected<std::vector<CatalogItem>> Catalog() const;

 private:
  friend base::Expected<Manager> NewManager(std::string_view root, Clock now);
  Manager(std::string root, Clock now) : root_(std::move(root)), now_(std::move(now)) {}

  base::Time now() const;
  base::Status ensureRoot() const;
  base::Expected<std::string> ensureStoreDirectory(std::string_view relative) const;
  base::Expected<Registry> loadRegistry() const;
  base::Status commitRegistry(std::string_view action, Registry& registry, const Record& record) const;
  base::Expected<Record> withMutationLock(const std::function<base::Expected<Record>()>& op) const;

  base::Expected<Resolved> inspectSource(const std::string& directory, std::string_view expected) const;
  base::Expected<Resolved> resolveRecord(const Record& record, bool checkPlatform) const;
  base::Expected<std::string> storedPackRoot(const Record& record) const;

  base::Expected<Record> install(const InstallRequest& request) const;
  base::Expected<Record> update(const UpdateRequest& request) const;
  base::Expected<Record> changeState(const Ref& ref, std::string_view state, std::string_view action) const;
  base::Expected<Record> setState(const Ref& ref, std::string_view state, Registry& registry,
                                  std::string_view action) const;
  base::Expected<std::string> copyPack(const std::string& source, const Manifest& manifest) const;

  std::string root_;
  Clock now_;
};

}  // namespace tarvinex::capabilitypack
