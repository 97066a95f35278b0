// The credential store against a real gnome-keyring in a private D-Bus session (the test
// program runs under testdata/keyring-session.sh), cross-read with secret-tool.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "base/digest.h"
#include "base/process.h"
#include "provider/credential.h"
#include "testsupport/keyring_session.h"

namespace tarvinex::provider {
namespace {

const testsupport::InKeyringSession reexec;

// The keyring username is "connection-" plus the hex SHA-256 of the handle, so a handle such as
// "openai main" never appears in the keyring as text. The lookups below find the store's items
// only if SystemCredentialStore derives the username the same way.
std::string account(std::string_view handle) { return "connection-" + base::HexEncode(base::Sha256(handle)); }

// Result of one secret-tool run. code stays -1 when the process could not be started or ended
// without an exit code.
struct ToolRun {
  int code = -1;
  std::string out;  // may hold a secret: compared, never printed
};

// Runs /usr/bin/secret-tool with args after argv[0]. When input is given it goes to stdin, which
// is where `secret-tool store` reads the secret from. A start failure is recorded as a non-fatal
// test failure and returns the default ToolRun.
ToolRun secretTool(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec;
  spec.path = "/usr/bin/secret-tool";
  spec.argv = {"secret-tool"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdinData = std::move(input);
  spec.timeout = std::chrono::seconds(20);
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  if (!r || !r->exitCode) return {};
  return {*r->exitCode, r->stdoutData};
}

// An empty string means success, so ASSERT_EQ(errText(x), "") prints the error message when it
// fails. The template overload does the same for Expected values.
std::string errText(const base::Status& st) { return st ? "" : st.error().Message(); }
template <class T>
std::string errText(const base::Expected<T>& r) {
  return r ? "" : r.error().Message();
}
// Folds the outcome and the value into one string, so a single EXPECT_EQ checks both that the call
// succeeded and what it answered.
std::string answer(const base::Expected<bool>& r) { return r ? (*r ? "true" : "false") : r.error().Message(); }

// The items with these attributes, read through libsecret's item interface, and their label.
struct ItemFacts {
  int count = 0;
  std::string label;
};
// Queries the secret service directly through libsecret, bypassing the store under test.
// SECRET_SEARCH_ALL returns every match rather than the first, which is what lets count expose a
// duplicate item. label ends up holding the last item's label. A search error leaves items null
// and count at 0.
ItemFacts itemFacts(const std::string& acct) {
  ItemFacts facts;
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  EXPECT_NE(service, nullptr);
  if (service == nullptr) {
    g_error_free(err);
    return facts;
  }
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // The table has no destroy functions, so it only borrows these strings. acct outlives it because
  // the table is unref'd before the function returns.
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("tarvinex-cli-provider"));
  g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(acct.c_str()));
  GList* items = secret_service_search_sync(
      service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr,
      &err);
  for (GList* l = items; l != nullptr; l = l->next) {
    ++facts.count;
    // The label is a fresh copy; it is copied into the std::string and then released with g_free.
    gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
    facts.label = label;
    g_free(label);
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (err != nullptr) g_error_free(err);
  g_object_unref(service);
  return facts;
}

// Two writes to one handle must leave exactly one item, holding the second secret.
TEST(KeyringStore, SetIsFoundBySecretTool) {
  const auto ctx = base::Context::Background();
  SystemCredentialStore store;
  const std::string handle = "openai main";
  ASSERT_EQ(errText(store.Set(ctx, handle, "k-keyring-first")), "");
  ASSERT_EQ(errText(store.Set(ctx, handle, "k-keyring-second")), "");

  ToolRun lookup = secretTool({"lookup", "service", "tarvinex-cli-provider", "username", account(handle)});
  EXPECT_EQ(lookup.code, 0);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure never prints the secret. The same holds for
  // the secret checks further down.
  EXPECT_TRUE(lookup.out == "k-keyring-second") << "secret-tool read another secret";

  const ItemFacts facts = itemFacts(account(handle));
  EXPECT_EQ(facts.count, 1);  // the second write replaced the first
  EXPECT_EQ(facts.label, "Password for '" + account(handle) + "' on 'tarvinex-cli-provider'");
  // gnome-keyring answers "text/plain" for every item it reads back, whatever the writer sent,
  // so the content type the store writes cannot be checked from here.

  EXPECT_EQ(answer(store.Exists(ctx, handle)), "true");
  auto resolved = store.Resolve(ctx, handle);
  ASSERT_EQ(errText(resolved), "");
  EXPECT_TRUE(resolved->secret.View() == "k-keyring-second");
  // After the delete, secret-tool finds nothing (exit code 1) and Exists answers false. A second
  // delete answers false rather than failing, while Resolve fails with "credential is
  // unavailable".
  EXPECT_EQ(answer(store.Delete(ctx, handle)), "true");
  EXPECT_EQ(secretTool({"lookup", "service", "tarvinex-cli-provider", "username", account(handle)}).code, 1);
  EXPECT_EQ(answer(store.Exists(ctx, handle)), "false");
  EXPECT_EQ(answer(store.Delete(ctx, handle)), "false");
  EXPECT_EQ(errText(store.Resolve(ctx, handle)), "credential is unavailable");
}

// An item written by another client, with a different label, is still found by its attributes
// alone.
TEST(KeyringStore, EntryOfSecretToolIsResolved) {
  const auto ctx = base::Context::Background();
  SystemCredentialStore store;
  const std::string handle = "written-elsewhere";
  ToolRun stored = secretTool(
      {"store", "--label=elsewhere", "service", "tarvinex-cli-provider", "username", account(handle)},
      "k-keyring-tool");
  ASSERT_EQ(stored.code, 0);
  EXPECT_EQ(answer(store.Exists(ctx, handle)), "true");
  auto resolved = store.Resolve(ctx, handle);
  ASSERT_EQ(errText(resolved), "");
  EXPECT_TRUE(resolved->secret.View() == "k-keyring-tool");
  EXPECT_EQ(answer(store.Delete(ctx, handle)), "true");
  EXPECT_EQ(answer(store.Exists(ctx, handle)), "false");
}

// Every operation of a store that cannot serve: unavailable, never "not found".
void expectUnavailable(const SystemCredentialStore& store) {
  const auto ctx = base::Context::Background();
  // Exists and Delete must fail outright here, not answer false, so callers cannot mistake an
  // unusable store for a missing entry.
  EXPECT_EQ(errText(store.Set(ctx, "h", "k-keyring-blocked")), "credential is unavailable");
  EXPECT_EQ(errText(store.Exists(ctx, "h")), "credential is unavailable");
  EXPECT_EQ(errText(store.Delete(ctx, "h")), "credential is unavailable");
  EXPECT_EQ(errText(store.Resolve(ctx, "h")), "credential is unavailable");
}

TEST(KeyringStore, LockedStoreIsUnavailable) {
  // secret-tool itself answers this as a silent miss.
  EXPECT_EQ(secretTool({"lookup", "service", "tarvinex-cli-provider", "username", account("h")}).code, 1);
  expectUnavailable(SystemCredentialStore());
}

TEST(KeyringStore, NoStoreIsUnavailable) { expectUnavailable(SystemCredentialStore()); }

}  // namespace
}  // namespace tarvinex::provider
