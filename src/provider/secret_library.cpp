/*
 * Opens libsecret with dlopen and fills a SecretLibrary with a function pointer for each name it
 * needs, resolved through dlsym on that one handle. A failed lookup makes resolve skip all later
 * names, so the error reported is the loader's message for the first missing symbol, and the
 * handle is closed again. Secret() performs this once per process behind std::call_once and caches
 * the library or the error, so every later caller, from any thread, gets the same outcome. On
 * success the handle is never closed, so the pointers stay valid for the life of the process.
 */
#include "provider/secret_library.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>

namespace tarvinex::provider::internal {
namespace {

// dlerror can return null when no error is pending; the fixed text keeps the message non-empty.
std::string loaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

template <typename F>
void resolve(void* handle, const char* name, F& fn, std::string& err) {
  // Once one symbol has failed, later calls do nothing, so err keeps the first loader message.
  if (!err.empty()) return;
  (void)dlerror();
  // dlerror was cleared just before, so a failure here reports this lookup and not an older error.
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    err = loaderError();
    return;
  }
  fn = reinterpret_cast<F>(sym);
}

}  // namespace

base::Expected<SecretLibrary> OpenSecretLibrary(const char* soname) {
  // RTLD_LOCAL: glib's symbols stay out of the program's namespace; dlsym on the handle still
  // searches libsecret's dependencies.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  // The loader's text usually names the file and the reason, for example that it cannot be opened.
  if (handle == nullptr) return base::Fail(base::Error(loaderError()));
  SecretLibrary lib{};
  std::string err;
  resolve(handle, "secret_service_get_sync", lib.serviceGetSync, err);
  resolve(handle, "secret_service_get_collections", lib.serviceGetCollections, err);
  resolve(handle, "secret_service_unlock_sync", lib.serviceUnlockSync, err);
  resolve(handle, "secret_collection_for_alias_sync", lib.collectionForAliasSync, err);
  resolve(handle, "secret_collection_get_locked", lib.collectionGetLocked, err);
  resolve(handle, "secret_collection_search_sync", lib.collectionSearchSync, err);
  resolve(handle, "secret_item_create_sync", lib.itemCreateSync, err);
  resolve(handle, "secret_item_delete_sync", lib.itemDeleteSync, err);
  resolve(handle, "secret_item_get_secret", lib.itemGetSecret, err);
  resolve(handle, "secret_value_new", lib.valueNew, err);
  resolve(handle, "secret_value_get", lib.valueGet, err);
  resolve(handle, "secret_value_unref", lib.valueUnref, err);
  resolve(handle, "g_dbus_proxy_get_connection", lib.proxyGetConnection, err);
  resolve(handle, "g_dbus_proxy_get_name", lib.proxyGetName, err);
  resolve(handle, "g_dbus_proxy_get_object_path", lib.proxyGetObjectPath, err);
  resolve(handle, "g_dbus_connection_call_sync", lib.connectionCallSync, err);
  resolve(handle, "g_object_ref", lib.objectRef, err);
  resolve(handle, "g_object_unref", lib.objectUnref, err);
  resolve(handle, "g_error_free", lib.errorFree, err);
  resolve(handle, "g_list_append", lib.listAppend, err);
  resolve(handle, "g_list_free", lib.listFree, err);
  resolve(handle, "g_list_free_full", lib.listFreeFull, err);
  resolve(handle, "g_hash_table_new", lib.hashTableNew, err);
  resolve(handle, "g_hash_table_insert", lib.hashTableInsert, err);
  resolve(handle, "g_hash_table_unref", lib.hashTableUnref, err);
  resolve(handle, "g_str_hash", lib.strHash, err);
  resolve(handle, "g_str_equal", lib.strEqual, err);
  resolve(handle, "g_variant_new_tuple", lib.variantNewTuple, err);
  resolve(handle, "g_variant_new_string", lib.variantNewString, err);
  resolve(handle, "g_variant_get_child_value", lib.variantGetChildValue, err);
  resolve(handle, "g_variant_get_variant", lib.variantGetVariant, err);
  resolve(handle, "g_variant_is_of_type", lib.variantIsOfType, err);
  resolve(handle, "g_variant_get_boolean", lib.variantGetBoolean, err);
  resolve(handle, "g_variant_unref", lib.variantUnref, err);
  // One missing symbol makes the whole library unusable; a partly filled table is never returned.
  if (!err.empty()) {
    dlclose(handle);
    return base::Fail(base::Error(err));
  }
  return lib;
}

base::Expected<const SecretLibrary*> Secret() {
  static std::once_flag once;
  static std::optional<SecretLibrary> lib;
  static std::optional<base::Error> failure;
  // Concurrent first callers block until this lambda finishes, so none of them sees a half-filled
  // lib or failure.
  std::call_once(once, [] {
    auto opened = OpenSecretLibrary(kSecretSoname);
    if (!opened) {
      failure = base::Error("loading libsecret: " + opened.error().Message());
      return;
    }
    // The table is kept by value in the static, so the returned pointer stays valid after the
    // Expected goes away.
    lib = *opened;
  });
  // Exactly one of failure and lib is set after the lambda, so dereferencing lib here is reached
  // only on success.
  if (failure) return base::Fail(*failure);
  return &*lib;
}

}  // namespace tarvinex::provider::internal
