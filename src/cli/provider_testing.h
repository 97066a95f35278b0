/*
 * Gives each test one isolated machine under a temporary root and runs commands in process against
 * it. World::Exec builds a CommandRuntime whose streams are string buffers and whose paths point
 * at that root. It picks the credential store, installs a secret reader chosen by Reader, calls
 * ExecuteArgs, and parses stdout as one JSON line into a CommandRun. MemoryStore stands in for the
 * credential store unless realStore is set; it is shared with the test, so the test can seed it
 * and inspect what the command wrote. Snapshot, EnabledPack, Trusted and Ceilings read back what a
 * command left on disk, and Text and Diagnostic read members of the parsed result.
 */
#pragma once
// The connection commands in process for tests: one machine (project directory, pack store,
// signing key and policy in a temporary directory), a secret store in memory with failures on
// demand or a real one, and the injected secret reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "capabilitypack/store.h"
#include "cli/provider_descriptor.h"
#include "cli/runtime.h"
#include "grant/key.h"
#include "json/reader.h"
#include "testsupport/peers.h"
#include "workspace/guard.h"

namespace tarvinex::cli::provider_testing {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Path of the built program binary, joined from the build directory macro.
inline const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
// A key-shaped secret: the provider key prefix constant followed by a fixed test suffix.
inline const std::string kKey = std::string(kMiniMaxKeyPrefix) + "test-0123456789";

// The secret store in memory, with failures on demand.
class MemoryStore : public provider::CredentialStore {
 public:
  // Returns true only when exactly one item was erased and false for an unknown handle; with
  // failAll it fails with kCredentialUnavailable before items is touched.
  base::Expected<bool> Delete(const base::Context&, std::string_view handle) const override {
    if (failAll) return base::Fail(provider::kCredentialUnavailable);
    return items.erase(std::string(handle)) == 1;
  }
  base::Expected<bool> Exists(const base::Context&, std::string_view handle) const override {
    if (failAll) return base::Fail(provider::kCredentialUnavailable);
    return items.contains(std::string(handle));
  }
  // Fails whatever the flags are, so this store never hands a secret back to the command.
  base::Expected<provider::ResolvedCredential> Resolve(const base::Context&, std::string_view) const override {
    return base::Fail(provider::kCredentialUnavailable);
  }
  // Either flag makes writes fail, so failSet alone lets Exists and Delete keep working; otherwise
  // any earlier secret under the handle is overwritten.
  base::Status Set(const base::Context&, std::string_view handle, std::string_view secret) const override {
    if (failAll || failSet) return base::Fail(provider::kCredentialUnavailable);
    items[std::string(handle)] = std::string(secret);
    return {};
  }
  bool failAll = false;
  bool failSet = false;
  // Mutable because the interface methods are const; tests seed and read it directly.
  mutable std::map<std::string, std::string> items;
};

// What one Exec yields: the exit code (-1 until ExecuteArgs returns), both captured streams,
// stdout parsed as JSON (default when empty or unparsable), and whether the secret reader was
// called.
struct CommandRun {
  int code = -1;
  std::string out;
  std::string err;
  json::Value doc;
  bool askedForKey = false;
};

// none leaves rt.secretReader unset; line hands back the next input line; fails reports an "EOF"
// error; both installed readers set askedForKey.
enum class Reader { none, line, fails };

// One machine: a project directory, the pack store, key and policy under a private directory.
class World {
 public:
  // Only the project directory is created up front; the config files and packs directory are left
  // for commands to create.
  World() {
    fs::create_directories(Project());
    store = std::make_shared<MemoryStore>();
  }
  fs::path Root() const { return tmp_.Path(); }
  fs::path Project() const { return tmp_.Path() / "project"; }
  fs::path Packs() const { return tmp_.Path() / "config" / "packs"; }
  fs::path Key() const { return tmp_.Path() / "config" / "signing-key.json"; }
  fs::path Policy() const { return tmp_.Path() / "config" / "execution-policy.json"; }

  // packsDir and workingDir, when non-empty, replace the defaults under the root, so a test can
  // point a command at another directory.
  CommandRun Exec(std::vector<std::string> args, std::string input = "", Reader reader = Reader::line) {
    std::istringstream in(input);
    std::ostringstream out, err;
    CommandRuntime rt;
    rt.stdinStream = &in;
    rt.stdoutStream = &out;
    rt.stderrStream = &err;
    rt.capabilityStoreDir = packsDir.empty() ? Packs().string() : packsDir;
    rt.signingKeyFile = Key().string();
    rt.policyPath = Policy().string();
    rt.workingDir = workingDir.empty() ? Project().string() : workingDir;
    // The MemoryStore converts to the base pointer while still sharing the test's object, so
    // writes made by the command show in store->items.
    rt.credentialStore = realStore ? realStore : std::shared_ptr<provider::CredentialStore>(store);
    CommandRun r;
    // The rest of the line, as a terminal would give it after the choice.
    if (reader == Reader::line) {
      // Captures r by reference, which holds because ExecuteArgs runs before Exec returns; getline
      // takes the input up to the next newline, and with no input left the secret is empty.
      rt.secretReader = [&r](std::istream& s, std::ostream&) -> base::Expected<provider::SecretBytes> {
        r.askedForKey = true;
        std::string line;
        std::getline(s, line);
        return provider::SecretBytes(line);
      };
    } else if (reader == Reader::fails) {
      rt.secretReader = [&r](std::istream&, std::ostream&) -> base::Expected<provider::SecretBytes> {
        r.askedForKey = true;
        return base::Fail("EOF");
      };
    }
    r.code = ExecuteArgs(base::Context::Background(), rt, args);
    r.out = out.str();
    r.err = err.str();
    // Non-empty stdout must be exactly one newline-terminated line: for "{}\n" the first newline
    // is at index 2, which is size 3 minus 1.
    if (!r.out.empty()) {
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
      auto v = json::Parse(r.out);
      EXPECT_TRUE(v) << r.out;
      if (v) r.doc = *v;
    }
    return r;
  }

  // Every file below the root with its bytes, and the store's items.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(Root())) {
      s[e.path().string()] = e.is_regular_file() ? ReadFile(e.path()) : "(dir)";
    }
    for (const auto& [k, v] : store->items) s["store:" + k] = v;
    return s;
  }

  // Returns nullopt when the manager cannot open, listing fails, or no record has the pack ID in
  // state "enabled".
  std::optional<capabilitypack::Ref> EnabledPack() const {
    auto m = capabilitypack::NewManager(Packs().string());
    if (!m) return std::nullopt;
    auto records = m->List();
    if (!records) return std::nullopt;
    for (const auto& r : *records) {
      if (r.id == kMiniMaxPackID && r.state == "enabled") return r.PackRef();
    }
    return std::nullopt;
  }

  // True only when some policy anchor matches both the key id and the public key of the signing
  // key file; a key or policy that fails to load gives false.
  bool Trusted() const {
    auto key = grant::LoadKey(Key().string());
    auto policy = workspace::LoadPolicy(Policy().string());
    if (!key || !policy) return false;
    for (const auto& a : policy->trustAnchors) {
      if (a.keyId == key->keyId && a.publicKey == key->publicKey) return true;
    }
    return false;
  }

  // An unloadable policy gives an empty list, the same as a policy with no ceilings.
  std::vector<std::string> Ceilings() const {
    auto policy = workspace::LoadPolicy(Policy().string());
    return policy ? policy->readRootCeilings : std::vector<std::string>{};
  }

  std::shared_ptr<MemoryStore> store;
  // When set, used in place of the store in memory.
  std::shared_ptr<provider::CredentialStore> realStore;
  // Empty means Project() is used.
  std::string workingDir;
  // Empty means Packs() is used.
  std::string packsDir;

 private:
  testsupport::TempDir tmp_;
};

// A missing member gives "(absent)", a boolean gives "true" or "false", and any other value gives
// its text member.
inline std::string Text(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.Find(key);
  return v == nullptr ? "(absent)" : v->IsBool() ? (v->boolean ? "true" : "false") : v->text;
}

// Requires exactly one diagnostic, so zero or extra diagnostics show up as a mismatch instead of
// passing on the first entry.
inline std::string Diagnostic(const json::Value& doc, std::string_view member) {
  const json::Value* d = doc.Find("diagnostics");
  if (d == nullptr || d->items.size() != 1) return "(not one diagnostic)";
  return Text(d->items[0], member);
}

}  // namespace tarvinex::cli::provider_testing
