#pragma once
// libsecret, loaded when the secret store is first used rather than at program start: linking it
// pulls glib, gobject and gio into every command, also those that never touch a secret. The
// headers still give the types at compile time; the functions come from dlopen/dlsym, glib's and
// gio's through libsecret's own dependencies. Internal to the credential store.

#include <libsecret/secret.h>

#include "base/error.h"

namespace tarvinex::provider::internal {

inline constexpr const char* kSecretSoname = "libsecret-1.so.0";

// The functions the store calls, each resolved from the loaded library and its dependencies.
struct SecretLibrary {
  // libsecret
  SecretService* (*serviceGetSync)(SecretServiceFlags, GCancellable*, GError**);
  GList* (*serviceGetCollections)(SecretService*);
  gint (*serviceUnlockSync)(SecretService*, GList*, GCancellable*, GList**, GError**);
  SecretCollection* (*collectionForAliasSync)(SecretService*, const gchar*, SecretCollectionFlags, GCancellable*,
                                              GError**);
  gboolean (*collectionGetLocked)(SecretCollection*);
  GList* (*collectionSearchSync)(SecretCollection*, const SecretSchema*, GHashTable*, SecretSearchFlags, GCancellable*,
                                 GError**);
  SecretItem* (*itemCreateSync)(SecretCollection*, const SecretSchema*, GHashTable*, const gchar*, SecretValue*,
                                SecretItemCreateFlags, GCancellable*, GError**);
  gboolean (*itemDeleteSync)(SecretItem*, GCancellable*, GError**);
  SecretValue* (*itemGetSecret)(SecretItem*);
  SecretValue* (*valueNew)(const gchar*, gssize, const gchar*);
  const gchar* (*valueGet)(SecretValue*, gsize*);
  void (*valueUnref)(gpointer);
  // gio
  GDBusConnection* (*proxyGetConnection)(GDBusProxy*);
  const gchar* (*proxyGetName)(GDBusProxy*);
  const gchar* (*proxyGetObjectPath)(GDBusProxy*);
  GVariant* (*connectionCallSync)(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                  const GVariantType*, GDBusCallFlags, gint, GCancellable*, GError**);
  // glib, gobject
  gpointer (*objectRef)(gpointer);
  void (*objectUnref)(gpointer);
  void (*errorFree)(GError*);
  GList* (*listAppend)(GList*, gpointer);
  void (*listFree)(GList*);
  void (*listFreeFull)(GList*, GDestroyNotify);
  GHashTable* (*hashTableNew)(GHashFunc, GEqualFunc);
  gboolean (*hashTableInsert)(GHashTable*, gpointer, gpointer);
  void (*hashTableUnref)(GHashTable*);
  guint (*strHash)(gconstpointer);
  gboolean (*strEqual)(gconstpointer, gconstpointer);
  GVariant* (*variantNewTuple)(GVariant* const*, gsize);
  GVariant* (*variantNewString)(const gchar*);
  GVariant* (*variantGetChildValue)(GVariant*, gsize);
  GVariant* (*variantGetVariant)(GVariant*);
  gboolean (*variantIsOfType)(GVariant*, const GVariantType*);
  gboolean (*variantGetBoolean)(GVariant*);
  void (*variantUnref)(GVariant*);
};

// Loads `soname` (never unloaded: glib cannot be) and resolves every function above. The error
// is what the dynamic loader said. Initialises nothing.
base::Expected<SecretLibrary> OpenSecretLibrary(const char* soname);

// The process's libsecret: kSecretSoname opened on the first call, from any thread; later calls
// give the same library, or the same error.
base::Expected<const SecretLibrary*> Secret();

}  // namespace tarvinex::provider::internal
