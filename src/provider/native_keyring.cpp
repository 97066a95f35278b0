// The desktop secret store through libsecret, loaded at first use (secret_library.h); a library
// that cannot be loaded makes the store unreachable, like a missing bus. Entries are matched by their service and username
// attributes only (no schema), so entries written by other clients of the same attributes are
// found. A collection that stays locked after the unlock attempt is a failure, never "not found":
// libsecret itself answers a search in a locked collection with an empty list.

#include <string>

#include "provider/credential.h"
#include "provider/secret_library.h"

namespace tarvinex::provider {
namespace {

// Reads, writes and deletes secrets in the desktop secret store through the libsecret functions
// held by a SecretLibrary. Each public call loads the library, opens the service, picks and if
// needed unlocks a collection (openCollection), then either searches it with an attribute table
// (Attributes, search) or creates an item in it. The small holder types release each GObject,
// GError, item list or hash table through the same library when they leave scope, so every early
// return frees what was obtained so far. NativeKeyring hands every caller the one shared keyring
// object.
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "default";
// Content type recorded with every secret that Set writes.
constexpr const char* kContentType = "text/plain; charset=utf8";

using internal::SecretLibrary;

// Owns one GObject reference and drops it through the library's objectUnref on destruction; a null
// pointer means nothing is held. Copying is deleted so one reference is never released twice.
template <class T>
struct GObjectRef {
  // Must stay valid for the holder's whole life, since the destructor calls through it.
  const SecretLibrary* lib;
  T* p = nullptr;
  explicit GObjectRef(const SecretLibrary* l, T* q = nullptr) : lib(l), p(q) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (p != nullptr) lib->objectUnref(p);
  }
};

// Receives the GError a libsecret call writes through &p; callers pass &err.p, and an error that
// was set is freed on scope exit.
struct GErrorRef {
  const SecretLibrary* lib;
  GError* p = nullptr;
  explicit GErrorRef(const SecretLibrary* l) : lib(l) {}
  GErrorRef(const GErrorRef&) = delete;
  GErrorRef& operator=(const GErrorRef&) = delete;
  ~GErrorRef() {
    if (p != nullptr) lib->errorFree(p);
  }
};

// Owns a search result: the list cells and the item references inside them are released together
// by listFreeFull with objectUnref.
struct ItemList {
  const SecretLibrary* lib;
  GList* p = nullptr;
  explicit ItemList(const SecretLibrary* l) : lib(l) {}
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  // The move leaves the source empty, so the list is freed once, by whichever holder survives;
  // search returns its list through this.
  ItemList(ItemList&& other) noexcept : lib(other.lib), p(other.p) { other.p = nullptr; }
  ~ItemList() {
    if (p != nullptr) lib->listFreeFull(p, lib->objectUnref);
  }
};

// Attribute table for a search or a write, keyed by string hash and string equality.
struct Attributes {
  const SecretLibrary* lib;
  GHashTable* p;
  // The table keeps pointers into these strings rather than copies, so the strings live as members
  // and copying the struct is deleted to keep those pointers valid.
  std::string service, account;
  Attributes(const SecretLibrary* l, std::string_view s, std::string_view a)
      : lib(l), p(l->hashTableNew(l->strHash, l->strEqual)), service(s), account(a) {
    // The keys are string literals; the cast only fits the table's non-const pointer type, and
    // since the table was made without free functions nothing in it is ever freed by the table.
    lib->hashTableInsert(p, const_cast<char*>("service"), service.data());
    lib->hashTableInsert(p, const_cast<char*>("username"), account.data());
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // Dropping the table frees neither the key literals nor the member strings.
  ~Attributes() { lib->hashTableUnref(p); }
};

// Services and collections are D-Bus proxies, so their connection, bus name and object path are
// read through this cast.
GDBusProxy* proxy(void* object) { return static_cast<GDBusProxy*>(object); }

// The store's D-Bus answers are not shown: their texts are the service's, and a failure here is
// reported as unavailable by every caller anyway.
base::Error storeFailure(std::string_view what) { return base::Error("secret store: " + std::string(what)); }

// The collection's Locked property as the service holds it now, not libsecret's cached copy,
// which the unlock prompt may not have refreshed.
bool stillLocked(const SecretLibrary& lib, SecretService* service, SecretCollection* collection) {
  // Asks the service on its own connection with org.freedesktop.DBus.Properties.Get; the reply
  // type (v) wraps the property value in a variant, unpacked below.
  GDBusConnection* conn = lib.proxyGetConnection(proxy(service));
  GErrorRef err(&lib);
  GVariant* const args[] = {lib.variantNewString("org.freedesktop.Secret.Collection"), lib.variantNewString("Locked")};
  GVariant* reply = lib.connectionCallSync(conn, lib.proxyGetName(proxy(service)), lib.proxyGetObjectPath(proxy(collection)),
                                           "org.freedesktop.DBus.Properties", "Get", lib.variantNewTuple(args, 2),
                                           reinterpret_cast<const GVariantType*>("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                           nullptr, &err.p);
  // No reply at all, such as a bus error or timeout, counts as locked, so an unanswered query
  // never passes for an unlocked collection.
  if (reply == nullptr) return true;
  GVariant* boxed = lib.variantGetChildValue(reply, 0);
  GVariant* inner = lib.variantGetVariant(boxed);
  // A value that is not a boolean also counts as locked.
  const bool locked = !lib.variantIsOfType(inner, G_VARIANT_TYPE_BOOLEAN) || lib.variantGetBoolean(inner);
  lib.variantUnref(inner);
  lib.variantUnref(boxed);
  lib.variantUnref(reply);
  return locked;
}

// State for one public call; lib is declared first so the two holders, initialised from it, see it
// already set.
struct Opened {
  const SecretLibrary* lib;
  GObjectRef<SecretService> service{lib};
  GObjectRef<SecretCollection> collection{lib};
};

// The login collection, else the default alias, unlocked.
base::Status openCollection(Opened& o) {
  const SecretLibrary& lib = *o.lib;
  GErrorRef err(&lib);
  // An open session is needed to move secret values, and loading the collections lets the list
  // below be read without further calls.
  o.service.p = lib.serviceGetSync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &err.p);
  if (o.service.p == nullptr) return base::Fail(storeFailure("not reachable"));
  GList* collections = lib.serviceGetCollections(o.service.p);
  // The login collection is picked by object path; a reference is taken because the list and its
  // references are freed right after the loop.
  for (GList* l = collections; l != nullptr; l = l->next) {
    if (std::string_view(lib.proxyGetObjectPath(proxy(l->data))) == kLoginCollection) {
      o.collection.p = static_cast<SecretCollection*>(lib.objectRef(l->data));
      break;
    }
  }
  lib.listFreeFull(collections, lib.objectUnref);
  if (o.collection.p == nullptr) {
    // A null answer from the alias lookup ends the call with no collection.
    o.collection.p = lib.collectionForAliasSync(o.service.p, kDefaultAlias, SECRET_COLLECTION_NONE, nullptr, &err.p);
    if (o.collection.p == nullptr) return base::Fail(storeFailure("no collection"));
  }
  // The cached flag is checked first; the live query catches a cached copy that still claims
  // unlocked.
  if (lib.collectionGetLocked(o.collection.p) || stillLocked(lib, o.service.p, o.collection.p)) {
    GList* objects = lib.listAppend(nullptr, o.collection.p);
    GErrorRef unlockErr(&lib);
    // The unlock call's result and its error are ignored; only the live Locked state read
    // afterwards decides, so a dismissed prompt ends as a failure rather than as an empty search.
    lib.serviceUnlockSync(o.service.p, objects, nullptr, nullptr, &unlockErr.p);
    lib.listFree(objects);
    if (stillLocked(lib, o.service.p, o.collection.p)) return base::Fail(storeFailure("collection is locked"));
  }
  return {};
}

// Searches the chosen collection; with secrets true the items come back with their values loaded.
// A null list with no error means no match, which Delete and Get turn into not found.
base::Expected<ItemList> search(Opened& o, std::string_view service, std::string_view account, bool secrets) {
  Attributes attrs(o.lib, service, account);
  GErrorRef err(o.lib);
  ItemList items(o.lib);
  auto flags = static_cast<SecretSearchFlags>(secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE);
  items.p = o.lib->collectionSearchSync(o.collection.p, nullptr, attrs.p, flags, nullptr, &err.p);
  if (err.p != nullptr) return base::Fail(storeFailure("search failed"));
  return items;
}

// The loaded library, or the store's "not reachable".
base::Expected<const SecretLibrary*> library() {
  // A library that cannot be loaded is reported the same way as an unreachable store.
  auto lib = internal::Secret();
  if (!lib) return base::Fail(storeFailure("library not loadable"));
  return *lib;
}

class nativeKeyring : public SystemKeyring {
 public:
  // Removes every item that matches both attributes. Deletion stops at the first failure, and
  // items deleted before it stay deleted.
  base::Status Delete(std::string_view service, std::string_view account) const override {
    TX_TRY(const SecretLibrary* lib, library());
    Opened o{lib};
    TX_TRY_STATUS(openCollection(o));
    TX_TRY(ItemList items, search(o, service, account, false));
    if (items.p == nullptr) return base::Fail(KeyringNotFound());
    for (GList* l = items.p; l != nullptr; l = l->next) {
      GErrorRef err(lib);
      if (!lib->itemDeleteSync(static_cast<SecretItem*>(l->data), nullptr, &err.p)) return base::Fail(storeFailure("delete failed"));
    }
    return {};
  }

  base::Expected<SecretBytes> Get(std::string_view service, std::string_view account) const override {
    TX_TRY(const SecretLibrary* lib, library());
    Opened o{lib};
    TX_TRY_STATUS(openCollection(o));
    TX_TRY(ItemList items, search(o, service, account, true));
    if (items.p == nullptr) return base::Fail(KeyringNotFound());
    // When several items match, only the first one's secret is returned.
    SecretValue* value = lib->itemGetSecret(static_cast<SecretItem*>(items.p->data));
    // Null when the search did not load this item's secret.
    if (value == nullptr) return base::Fail(storeFailure("secret not loaded"));
    gsize size = 0;
    const gchar* bytes = lib->valueGet(value, &size);
    // The bytes are copied out before the value is released, since bytes points into it.
    SecretBytes out(std::string_view(bytes, size));
    lib->valueUnref(value);
    return out;
  }

  // With SECRET_ITEM_CREATE_REPLACE an item with the same attributes is replaced instead of a
  // second one being added.
  base::Status Set(std::string_view service, std::string_view account, std::string_view secret) const override {
    TX_TRY(const SecretLibrary* lib, library());
    Opened o{lib};
    TX_TRY_STATUS(openCollection(o));
    Attributes attrs(lib, service, account);
    // Built from the copies held in attrs; e.g. account bob and service mail give Password for
    // 'bob' on 'mail'.
    const std::string label = "Password for '" + attrs.account + "' on '" + attrs.service + "'";
    SecretValue* value = lib->valueNew(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    GErrorRef err(lib);
    GObjectRef<SecretItem> item(lib, lib->itemCreateSync(o.collection.p, nullptr, attrs.p, label.c_str(), value,
                                                         SECRET_ITEM_CREATE_REPLACE, nullptr, &err.p));
    // Released whether or not creation succeeded.
    lib->valueUnref(value);
    if (item.p == nullptr) return base::Fail(storeFailure("write failed"));
    return {};
  }
};

}  // namespace

// Built on the first call, once even under concurrent first calls by the language's rule for
// function statics, and shared by every caller afterwards.
std::shared_ptr<const SystemKeyring> NativeKeyring() {
  static const auto keyring = std::make_shared<const nativeKeyring>();
  return keyring;
}

}  // namespace tarvinex::provider
