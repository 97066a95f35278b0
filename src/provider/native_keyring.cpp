// The desktop secret store through libsecret. Entries are matched by their service and username
// attributes only (no schema), so entries written by other clients of the same attributes are
// found. A collection that stays locked after the unlock attempt is a failure, never "not found":
// libsecret itself answers a search in a locked collection with an empty list.

#include <libsecret/secret.h>

#include <string>

#include "provider/credential.h"

namespace tarvinex::provider {
namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultAlias = "default";
constexpr const char* kContentType = "text/plain; charset=utf8";

template <class T>
struct GObjectRef {
  T* p = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* q) : p(q) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (p != nullptr) g_object_unref(p);
  }
};

struct GErrorRef {
  GError* p = nullptr;
  ~GErrorRef() {
    if (p != nullptr) g_error_free(p);
  }
};

struct ItemList {
  GList* p = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList(ItemList&& other) noexcept : p(other.p) { other.p = nullptr; }
  ~ItemList() { g_list_free_full(p, g_object_unref); }
};

struct Attributes {
  GHashTable* p = g_hash_table_new(g_str_hash, g_str_equal);
  std::string service, account;
  Attributes(std::string_view s, std::string_view a) : service(s), account(a) {
    g_hash_table_insert(p, const_cast<char*>("service"), service.data());
    g_hash_table_insert(p, const_cast<char*>("username"), account.data());
  }
  ~Attributes() { g_hash_table_unref(p); }
};

// The store's D-Bus answers are not shown: their texts are the service's, and a failure here is
// reported as unavailable by every caller anyway.
base::Error storeFailure(std::string_view what) { return base::Error("secret store: " + std::string(what)); }

// The collection's Locked property as the service holds it now, not libsecret's cached copy,
// which the unlock prompt may not have refreshed.
bool stillLocked(SecretService* service, SecretCollection* collection) {
  GDBusConnection* conn = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
  GErrorRef err;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, g_dbus_proxy_get_name(G_DBUS_PROXY(service)), g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)),
      "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err.p);
  if (reply == nullptr) return true;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  const bool locked = !g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(inner);
  g_variant_unref(inner);
  g_variant_unref(reply);
  return locked;
}

struct Opened {
  GObjectRef<SecretService> service;
  GObjectRef<SecretCollection> collection;
};

// The login collection, else the default alias, unlocked.
base::Status openCollection(Opened& o) {
  GErrorRef err;
  o.service.p = secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &err.p);
  if (o.service.p == nullptr) return base::Fail(storeFailure("not reachable"));
  GList* collections = secret_service_get_collections(o.service.p);
  for (GList* l = collections; l != nullptr; l = l->next) {
    if (std::string_view(g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data))) == kLoginCollection) {
      o.collection.p = SECRET_COLLECTION(g_object_ref(l->data));
      break;
    }
  }
  g_list_free_full(collections, g_object_unref);
  if (o.collection.p == nullptr) {
    o.collection.p = secret_collection_for_alias_sync(o.service.p, kDefaultAlias, SECRET_COLLECTION_NONE, nullptr, &err.p);
    if (o.collection.p == nullptr) return base::Fail(storeFailure("no collection"));
  }
  if (secret_collection_get_locked(o.collection.p) || stillLocked(o.service.p, o.collection.p)) {
    GList* objects = g_list_append(nullptr, o.collection.p);
    secret_service_unlock_sync(o.service.p, objects, nullptr, nullptr, &err.p);
    g_list_free(objects);
    if (stillLocked(o.service.p, o.collection.p)) return base::Fail(storeFailure("collection is locked"));
  }
  return {};
}

base::Expected<ItemList> search(Opened& o, std::string_view service, std::string_view account, bool secrets) {
  Attributes attrs(service, account);
  GErrorRef err;
  ItemList items;
  auto flags = static_cast<SecretSearchFlags>(secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE);
  items.p = secret_collection_search_sync(o.collection.p, nullptr, attrs.p, flags, nullptr, &err.p);
  if (err.p != nullptr) return base::Fail(storeFailure("search failed"));
  return items;
}

class nativeKeyring : public SystemKeyring {
 public:
  base::Status Delete(std::string_view service, std::string_view account) const override {
    Opened o;
    TX_TRY_STATUS(openCollection(o));
    TX_TRY(ItemList items, search(o, service, account, false));
    if (items.p == nullptr) return base::Fail(KeyringNotFound());
    for (GList* l = items.p; l != nullptr; l = l->next) {
      GErrorRef err;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err.p)) return base::Fail(storeFailure("delete failed"));
    }
    return {};
  }

  base::Expected<SecretBytes> Get(std::string_view service, std::string_view account) const override {
    Opened o;
    TX_TRY_STATUS(openCollection(o));
    TX_TRY(ItemList items, search(o, service, account, true));
    if (items.p == nullptr) return base::Fail(KeyringNotFound());
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.p->data));
    if (value == nullptr) return base::Fail(storeFailure("secret not loaded"));
    gsize size = 0;
    const gchar* bytes = secret_value_get(value, &size);
    SecretBytes out(std::string_view(bytes, size));
    secret_value_unref(value);
    return out;
  }

  base::Status Set(std::string_view service, std::string_view account, std::string_view secret) const override {
    Opened o;
    TX_TRY_STATUS(openCollection(o));
    Attributes attrs(service, account);
    const std::string label = "Password for '" + attrs.account + "' on '" + attrs.service + "'";
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
    GErrorRef err;
    GObjectRef<SecretItem> item(secret_item_create_sync(o.collection.p, nullptr, attrs.p, label.c_str(), value,
                                                        SECRET_ITEM_CREATE_REPLACE, nullptr, &err.p));
    secret_value_unref(value);
    if (item.p == nullptr) return base::Fail(storeFailure("write failed"));
    return {};
  }
};

}  // namespace

std::shared_ptr<const SystemKeyring> NativeKeyring() {
  static const auto keyring = std::make_shared<const nativeKeyring>();
  return keyring;
}

}  // namespace tarvinex::provider
