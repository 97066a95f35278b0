// The credential rules over a fake secret store: handle validity, derived names, the fold of
// every store failure into "unavailable", the chain's order, and wiping.

#include "provider/credential.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/digest.h"
#include "json/writer.h"

namespace tarvinex::provider {
namespace {

// A fixed clock lets expiresAt be compared exactly.
const base::Time kNow = base::Time::FromUnix(1800000000, 0);

// An in-memory keyring keyed by (service, account). The members are mutable because the interface
// methods are const. calls counts every method, failures included, so a test can prove nothing
// reached the store. broken makes every method fail with an error that is not not-found.
class fakeKeyring : public SystemKeyring {
 public:
  mutable std::map<std::pair<std::string, std::string>, std::string> entries;
  mutable int calls = 0;
  bool broken = false;

  base::Status Delete(std::string_view service, std::string_view account) const override {
    ++calls;
    if (broken) return base::Fail("dbus: no reply");
    if (entries.erase({std::string(service), std::string(account)}) == 0) return base::Fail(KeyringNotFound());
    return {};
  }
  base::Expected<SecretBytes> Get(std::string_view service, std::string_view account) const override {
    ++calls;
    if (broken) return base::Fail("dbus: no reply");
    auto it = entries.find({std::string(service), std::string(account)});
    if (it == entries.end()) return base::Fail(KeyringNotFound());
    return SecretBytes(it->second);
  }
  base::Status Set(std::string_view service, std::string_view account, std::string_view secret) const override {
    ++calls;
    if (broken) return base::Fail("dbus: no reply");
    entries[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
};

// Mirrors the store's account naming, so tests can check the exact key written.
std::string account(std::string_view handle) { return "connection-" + base::HexEncode(base::Sha256(handle)); }

// The first 32 hex characters are the first 16 digest bytes, upper-cased to match the environment
// variable's suffix.
std::string upperHex32(std::string_view handle) {
  std::string hex = base::HexEncode(base::Sha256(handle)).substr(0, 32);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Success maps to "", so one EXPECT_EQ covers both outcomes.
std::string errText(const base::Status& st) { return st ? "" : st.error().Message(); }
template <class T>
std::string errText(const base::Expected<T>& r) {
  return r ? "" : r.error().Message();
}
// Folds a result into "true", "false" or the error text.
std::string answer(const base::Expected<bool>& r) { return r ? (*r ? "true" : "false") : r.error().Message(); }

// Each handle goes through Set, Exists, Resolve, Delete, the guide and the environment resolver.
// valid and validForEnv differ only for blank handles.
TEST(CredentialStore, HandleRules) {
  const std::string h512(512, 'h');
  const std::string h513(513, 'h');
  const std::string ideographicSpace = "\u3000\u3000";
  // The explicit length keeps the embedded NUL; without it the string would stop at "ab".
  const std::string withNul("ab\0cd", 5);
  struct Case {
    std::string name;
    std::string handle;
    bool valid;          // for the store and the guide
    bool validForEnv;    // the environment resolver checks only length and NUL
  };
  const std::vector<Case> cases = {
      {"512 bytes", h512, true, true},
      {"513 bytes", h513, false, false},
      {"empty", "", false, false},
      {"spaces", "   ", false, true},
      {"ideographic spaces", ideographicSpace, false, true},
      {"tab and newline", "\t\n", false, true},
      {"NUL", withNul, false, false},
      {"inner space", " my connection ", true, true},
      {"unicode", "连接-1", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keyring = std::make_shared<fakeKeyring>();
    SystemCredentialStore store([] { return kNow; }, keyring);
    const auto ctx = base::Context::Background();
    EXPECT_EQ(errText(store.Set(ctx, c.handle, "k-rule-secret")), c.valid ? "" : "credential is invalid");
    auto exists = store.Exists(ctx, c.handle);
    // Exists folds an invalid handle into "unavailable" instead of reporting the handle error.
    EXPECT_EQ(errText(exists), c.valid ? "" : "credential is unavailable");
    if (c.valid) {
      EXPECT_TRUE(*exists);
    }
    auto resolved = store.Resolve(ctx, c.handle);
    EXPECT_EQ(errText(resolved), c.valid ? "" : "credential is unavailable");
    if (c.valid) {
      EXPECT_EQ(resolved->secret.View(), "k-rule-secret");
      EXPECT_EQ(resolved->expiresAt, kNow.Add(std::chrono::seconds(300)));
      // The single entry sits under the fixed service and the hashed account, never the handle.
      EXPECT_EQ(keyring->entries.begin()->first, std::make_pair(std::string("tarvinex-cli-provider"), account(c.handle)));
    }
    auto deleted = store.Delete(ctx, c.handle);
    // Delete, unlike Exists, reports the handle error itself.
    EXPECT_EQ(errText(deleted), c.valid ? "" : "credential handle is invalid");
    if (c.valid) {
      EXPECT_TRUE(*deleted);
    } else {
      // Invalid handles are refused before any keyring call.
      EXPECT_EQ(keyring->calls, 0);
    }
    // After a valid Delete the store is empty, and an invalid handle never stored anything.
    EXPECT_TRUE(keyring->entries.empty());

    auto guide = EnvironmentCredentialGuide(c.handle);
    EXPECT_EQ(errText(guide), c.valid ? "" : "credential handle is invalid");

    EnvironmentCredentialResolver env([] { return kNow; });
    auto fromEnv = env.Resolve(ctx, c.handle);
    // Nothing is set, so a handle that passes the resolver's rules is looked up and missing.
    EXPECT_EQ(errText(fromEnv), c.validForEnv ? "credential handle is unavailable" : "credential handle is invalid");
  }
}

TEST(CredentialStore, StoreAnswers) {
  const auto ctx = base::Context::Background();
  // done is a context already canceled, while ctx stays live.
  auto [done, cancel] = base::Context::WithCancel(ctx);
  cancel();
  auto keyring = std::make_shared<fakeKeyring>();
  SystemCredentialStore store([] { return kNow; }, keyring);

  // Never stored: absent without error, unresolvable.
  EXPECT_EQ(answer(store.Exists(ctx, "never")), "false");
  EXPECT_EQ(answer(store.Delete(ctx, "never")), "false");
  EXPECT_EQ(errText(store.Resolve(ctx, "never")), "credential is unavailable");

  // A second Set replaces the first; the caller's bytes are left alone.
  std::string first = "k-first-secret";
  ASSERT_TRUE(store.Set(ctx, "conn", first));
  ASSERT_TRUE(store.Set(ctx, "conn", "k-second-secret"));
  // Set takes a view, so the caller's string is not wiped or changed.
  EXPECT_EQ(first, "k-first-secret");
  EXPECT_EQ(keyring->entries.size(), 1u);
  EXPECT_EQ(store.Resolve(ctx, "conn")->secret.View(), "k-second-secret");
  EXPECT_EQ(errText(store.Set(ctx, "conn", "")), "credential is invalid");

  // A done context: its own error from Set and Delete, folded by Exists and Resolve.
  const int before = keyring->calls;
  EXPECT_EQ(errText(store.Set(done, "conn", "x")), "context canceled");
  EXPECT_EQ(errText(store.Delete(done, "conn")), "context canceled");
  EXPECT_EQ(errText(store.Exists(done, "conn")), "credential is unavailable");
  EXPECT_EQ(errText(store.Resolve(done, "conn")), "credential is unavailable");
  // An unchanged call count shows none of the four operations reached the keyring.
  EXPECT_EQ(keyring->calls, before);

  // An entry whose secret is empty exists but does not resolve.
  keyring->entries[{"tarvinex-cli-provider", account("empty")}] = "";
  EXPECT_EQ(answer(store.Exists(ctx, "empty")), "true");
  EXPECT_EQ(errText(store.Resolve(ctx, "empty")), "credential is unavailable");

  // Case matters in the derived names.
  ASSERT_TRUE(store.Set(ctx, "Conn", "k-upper-secret"));
  // The upper-case handle gets its own entry and leaves "conn" untouched.
  EXPECT_EQ(store.Resolve(ctx, "conn")->secret.View(), "k-second-secret");
  EXPECT_NE(account("Conn"), account("conn"));
  EXPECT_NE(CredentialEnvironmentVariable("Conn"), CredentialEnvironmentVariable("conn"));

  // A failing store is unavailable for every operation, never "not found".
  keyring->broken = true;
  // Each operation folds the broken store into "unavailable" rather than reporting "not found".
  EXPECT_EQ(errText(store.Set(ctx, "conn", "x")), "credential is unavailable");
  EXPECT_EQ(errText(store.Exists(ctx, "conn")), "credential is unavailable");
  EXPECT_EQ(errText(store.Delete(ctx, "conn")), "credential is unavailable");
  EXPECT_EQ(errText(store.Resolve(ctx, "conn")), "credential is unavailable");
}

TEST(CredentialEnvironment, VariableAndResolve) {
  EXPECT_EQ(CredentialEnvironmentVariable("openai-main"), "TARVINEX_CREDENTIAL_" + upperHex32("openai-main"));
  // 20 prefix characters plus 32 hex characters gives 52.
  EXPECT_EQ(CredentialEnvironmentVariable("openai-main").size(), 52u);
  // Even the empty handle gets a name, since the function does no validation.
  EXPECT_EQ(CredentialEnvironmentVariable(""), "TARVINEX_CREDENTIAL_" + upperHex32(""));

  const auto ctx = base::Context::Background();
  EnvironmentCredentialResolver env([] { return kNow; });
  struct Case {
    std::string handle;
    std::optional<std::string> value;
    std::string want;  // the secret, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"env-a", "k-env-secret", "k-env-secret", true},
      {"env-b", " k-padded-secret \t", " k-padded-secret \t", true},  // used exactly as set
      {"   ", "k-spaces-secret", "k-spaces-secret", true},
      {"env-c", "", "credential handle is unavailable", false},
      {"env-d", std::nullopt, "credential handle is unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    const std::string var = CredentialEnvironmentVariable(c.handle);
    if (c.value) {
      // setenv's last argument 1 overwrites any value left from an earlier run.
      ASSERT_EQ(setenv(var.c_str(), c.value->c_str(), 1), 0);
    } else {
      unsetenv(var.c_str());
    }
    auto r = env.Resolve(ctx, c.handle);
    // The variable is unset straight after resolving so no case leaks into the next.
    unsetenv(var.c_str());
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->secret.View(), c.want);
      EXPECT_EQ(r->expiresAt, kNow.Add(std::chrono::seconds(300)));
    } else {
      EXPECT_EQ(errText(r), c.want);
    }
  }
}

// Answers with its fixed secret, or with its error text when that is non-empty. calls records how
// far the chain went.
class fixedResolver : public CredentialResolver {
 public:
  fixedResolver(std::string secret, std::string err) : secret_(std::move(secret)), err_(std::move(err)) {}
  mutable int calls = 0;
  base::Expected<ResolvedCredential> Resolve(const base::Context&, std::string_view) const override {
    ++calls;
    if (!err_.empty()) return base::Fail(err_);
    return ResolvedCredential{SecretBytes(secret_), kNow};
  }

 private:
  std::string secret_, err_;
};

TEST(CredentialChain, Order) {
  const auto ctx = base::Context::Background();
  auto [done, cancel] = base::Context::WithCancel(ctx);
  cancel();
  struct Case {
    std::string name;
    std::shared_ptr<fixedResolver> primary, fallback;
    const base::Context* ctx;
    std::string want;  // secret or error text
    int primaryCalls, fallbackCalls;
  };
  auto ok = [](std::string s) { return std::make_shared<fixedResolver>(std::move(s), ""); };
  auto bad = [](std::string e) { return std::make_shared<fixedResolver>("", std::move(e)); };
  // "primary empty still wins" shows that an empty secret counts as success. The done context
  // reaches neither resolver.
  const std::vector<Case> cases = {
      {"primary wins", ok("k-primary"), ok("k-fallback"), &ctx, "k-primary", 1, 0},
      {"primary empty still wins", ok(""), ok("k-fallback"), &ctx, "", 1, 0},
      {"fallback after failure", bad("credential is unavailable"), ok("k-fallback"), &ctx, "k-fallback", 1, 1},
      {"fallback error passed on", bad("credential is unavailable"), bad("credential handle is unavailable"), &ctx,
       "credential handle is unavailable", 1, 1},
      {"no fallback", bad("credential is unavailable"), nullptr, &ctx, "credential is unavailable", 1, 0},
      {"no primary", nullptr, ok("k-fallback"), &ctx, "k-fallback", 0, 1},
      {"neither", nullptr, nullptr, &ctx, "credential is unavailable", 0, 0},
      {"done context", ok("k-primary"), ok("k-fallback"), &done, "context canceled", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChainedCredentialResolver chain(c.primary, c.fallback);
    auto r = chain.Resolve(*c.ctx, "h");
    // Compares the secret on success or the error text on failure as one string.
    EXPECT_EQ(r ? std::string(r->secret.View()) : r.error().Message(), c.want);
    EXPECT_EQ(c.primary ? c.primary->calls : 0, c.primaryCalls);
    EXPECT_EQ(c.fallback ? c.fallback->calls : 0, c.fallbackCalls);
  }
}

TEST(CredentialGuideDocument, Members) {
  auto guide = EnvironmentCredentialGuide("openai-main");
  ASSERT_TRUE(guide);
  // The output is compact with no HTML escaping, and fields appear in JsonFields order.
  auto text = json::Marshal(*guide, json::WriteOptions{.escapeHTML = false, .indent = false});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"apiVersion":"tarvinex.credential-guide/v1","kind":"CredentialBindingGuide",)"
            R"("accountSetup":"external-provider-or-orrel","credentialOwner":"caller-secret-store",)"
            R"("resolver":"process-environment","environmentVariable":"TARVINEX_CREDENTIAL_)" +
                upperHex32("openai-main") +
                R"(","resolverLeaseSeconds":300,"persistsSecret":false,"acceptsSecretInArgs":false,)"
                R"("nextAction":"inject-secret-into-current-process-environment"})");
}

TEST(SecretBytesWipe, ZeroesInPlace) {
  SecretBytes s("k-wipe-secret");
  // The pointer and size are taken before Wipe so the same buffer can be read afterwards.
  const char* p = s.View().data();
  const size_t n = s.Size();
  s.Wipe();
  EXPECT_TRUE(s.Empty());
  EXPECT_EQ(std::string(p, n), std::string(n, '\0'));  // the buffer stays allocated until destruction

  SecretBytes a("k-move-secret");
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): a moved-from value is empty
  EXPECT_EQ(b.View(), "k-move-secret");
  // Move assignment replaces the held secret with the new one.
  b = SecretBytes("k-other-secret");
  EXPECT_EQ(b.View(), "k-other-secret");
}

}  // namespace
}  // namespace tarvinex::provider
