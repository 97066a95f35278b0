// The capability commands as a user meets them: the built program on a temporary store, several
// of them at once, and killed by strace at chosen system calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Declared so underStrace can copy the whole current environment into the traced child before
// appending the sanitizer option.
extern char** environ;

#include "base/file_digest.h"
#include "base/process.h"
#include "capabilitypack/store.h"
#include "capabilitypack/store_testing.h"
#include "capabilitypack/testing.h"
#include "json/reader.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
namespace cp = capabilitypack;
using cp::packtest::Slurp;

// The tests run the built binary as a separate process rather than calling the command handlers
// in-process.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// The store flag always comes before the caller's arguments. The relative-store case depends on a
// second --capability-store-dir in args taking effect over this one.
base::ProcessOptions programOptions(const std::string& store, std::vector<std::string> args,
                                    std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec;
  spec.path = kProgram;
  spec.argv = {kProgram, "--capability-store-dir", store};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdinData = std::move(input);
  // The timeout bounds a run that would otherwise block, for example on a FIFO read.
  spec.timeout = std::chrono::seconds(30);
  return spec;
}

// The program run by strace with `straceArgs`. LeakSanitizer cannot work in a traced process, so
// the sanitizer build's leak check is off there.
base::ProcessOptions underStrace(base::ProcessOptions spec, std::vector<std::string> straceArgs) {
  straceArgs.insert(straceArgs.begin(), "strace");
  // The argv becomes "strace <straceArgs> <program> --capability-store-dir ...", and the
  // executable path switches to strace.
  spec.argv.insert(spec.argv.begin(), straceArgs.begin(), straceArgs.end());
  spec.path = "/usr/bin/strace";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const char* asan = std::getenv("ASAN_OPTIONS");
  // An existing ASAN_OPTIONS value is kept and joined with ':'. For example, "halt_on_error=1"
  // becomes "halt_on_error=1:detect_leaks=0", while an unset or empty value gives just
  // "detect_leaks=0".
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                "detect_leaks=0");
  spec.env = std::move(env);
  return spec;
}

// A process that could not be run is recorded as a test failure, and an empty result is returned,
// so callers see no exit code and read -1.
base::ProcessResult run(const base::ProcessOptions& spec) {
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

// The result document of one run, with its exit code.
struct Outcome {
  // -1 stands for no exit code, as after a kill or a failed start.
  int exit = -1;
  cp::Result doc;
  std::string stdoutData;
  std::string stderrData;
};

// Runs the program and decodes its standard output strictly into a pack result. The output must be
// one document on one line, with the only newline as its last byte. Empty output leaves doc
// default-built, with an empty outcome.
Outcome capability(const std::string& store, std::vector<std::string> args,
                   std::optional<std::string> input = std::nullopt) {
  auto r = run(programOptions(store, std::move(args), std::move(input)));
  Outcome o{r.exitCode.value_or(-1), {}, r.stdoutData, r.stderrData};
  if (!r.stdoutData.empty()) {
    EXPECT_EQ(r.stdoutData.find('\n'), r.stdoutData.size() - 1) << r.stdoutData;
    EXPECT_TRUE(json::DecodeStrict(r.stdoutData, o.doc)) << r.stdoutData;
  }
  return o;
}

// These builders paste paths and digests into raw JSON unescaped, so the temporary paths used must
// contain no quote or backslash.
std::string installRequest(const fs::path& source, const std::string& digest, bool enable) {
  return R"({"apiVersion":"tarvinex.capability-pack-install/v1","kind":"CapabilityPackInstallRequest","source":")" +
         source.string() + R"(","expectedDigest":")" + digest + R"(","enable":)" + (enable ? "true" : "false") + "}";
}
std::string refJSON(const cp::Ref& r) {
  return R"({"id":")" + r.id + R"(","version":")" + r.version + R"(","digest":")" + r.digest + R"("})";
}
std::string stateRequest(const cp::Ref& r) {
  return R"({"apiVersion":"tarvinex.capability-pack-state/v1","kind":"CapabilityPackStateRequest","ref":)" +
         refJSON(r) + "}";
}
std::string updateRequest(const fs::path& source, const std::string& digest, const cp::Ref& from) {
  return R"({"apiVersion":"tarvinex.capability-pack-update/v1","kind":"CapabilityPackUpdateRequest","source":")" +
         source.string() + R"(","expectedDigest":")" + digest + R"(","from":)" + refJSON(from) + "}";
}

// lstat reports a symlink's own mode. The 07777 mask keeps the permission bits plus the setuid,
// setgid and sticky bits, so 0700 compares exactly.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Maps each audit file name to its bytes. A missing audit directory gives an empty map because ec
// absorbs the error.
std::map<std::string, std::string> auditFiles(const fs::path& store) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(store / "audit", ec)) out[e.path().filename()] = Slurp(e.path());
  return out;
}

// Each test gets its own temporary directory. The store path inside it is not created by the test;
// the program creates it on first use.
class CapabilityCommands : public ::testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& bytes) {
    const fs::path p = tmp_.Path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string Store() const { return (tmp_.Path() / "store").string(); }

  testsupport::TempDir tmp_;
};

TEST_F(CapabilityCommands, Lifecycle) {
  const fs::path store = Store();
  // The first run on a store that does not exist yet still passes. It emits no "packs" key and an
  // empty diagnostics array, and leaves an empty directory with mode 0700.
  auto listed = capability(store, {"capability", "list"});
  EXPECT_EQ(listed.exit, 0);
  EXPECT_EQ(listed.doc.outcome, "passed");
  EXPECT_EQ(listed.stdoutData.find("\"packs\""), std::string::npos);
  EXPECT_NE(listed.stdoutData.find("\"diagnostics\":[]"), std::string::npos);
  EXPECT_EQ(modeOf(store), 0700);
  EXPECT_TRUE(fs::is_empty(store));

  // Install with enable, from a file.
  auto adapter = cp::packtest::AdapterPack(tmp_.Path() / "adapter");
  auto first = capability(store, {"capability", "install",
                                  Write("a.json", installRequest(tmp_.Path() / "adapter", adapter.digest, true)).string()});
  ASSERT_EQ(first.exit, 0) << first.stdoutData << first.stderrData;
  ASSERT_TRUE(first.doc.pack);
  EXPECT_EQ(first.doc.action, "install");
  // substr(7) drops the 7-character "sha256:" prefix, so a pack lives under
  // packs/<id>/<version>/<hex digest>.
  EXPECT_EQ(first.doc.pack->relativeDir, "packs/example.image-render/1.2.0/" + adapter.digest.substr(7));
  EXPECT_EQ(first.doc.pack->state, "enabled");
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    // Every directory and the "render" file are 0700; every other file is 0600.
    const mode_t want = e.is_directory() ? 0700 : e.path().filename() == "render" ? 0700 : 0600;
    EXPECT_EQ(modeOf(e.path()), want) << e.path();
  }
  auto audit = auditFiles(store);
  ASSERT_EQ(audit.size(), 1u);
  cp::Registry reg;
  ASSERT_TRUE(json::DecodeStrict(Slurp(store / "registry.json"), reg));
  // Each audit file is named by the sha256 of its own bytes (the stem), and its content equals the
  // marshalled last audit event of the registry.
  EXPECT_EQ(testsupport::Sha256sum((store / "audit" / audit.begin()->first).string()),
            "sha256:" + fs::path(audit.begin()->first).stem().string());
  EXPECT_EQ(audit.begin()->second, *json::Marshal(reg.audit.back()));

  // The same install again, from standard input: the same record, nothing written.
  const std::string registry = Slurp(store / "registry.json");
  auto again = capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "adapter", adapter.digest, true));
  ASSERT_EQ(again.exit, 0);
  EXPECT_EQ(*json::Marshal(*again.doc.pack), *json::Marshal(*first.doc.pack));
  EXPECT_EQ(Slurp(store / "registry.json"), registry);
  EXPECT_EQ(auditFiles(store), audit);

  // Two versions of another pack: the second enabled disables the first with one more event.
  auto v1 = cp::packtest::ProviderPack(tmp_.Path() / "v1", "example.speech", "1.0.0");
  auto v2 = cp::packtest::ProviderPack(tmp_.Path() / "v2", "example.speech", "2.0.0");
  ASSERT_EQ(capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "v1", v1.digest, true)).exit, 0);
  ASSERT_EQ(capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "v2", v2.digest, true)).exit, 0);
  ASSERT_TRUE(json::DecodeStrict(Slurp(store / "registry.json"), reg));
  // Three events for three installs: enabling 2.0.0 disables 1.0.0 without an audit event of its
  // own.
  EXPECT_EQ(reg.audit.size(), 3u);
  EXPECT_EQ(auditFiles(store).size(), 3u);
  auto list = capability(store, {"capability", "list"});
  ASSERT_EQ(list.doc.packs.size(), 3u);
  // Packs are listed in registry order: the adapter, then speech 1.0.0, then 2.0.0.
  EXPECT_EQ(list.doc.packs[1].state, "disabled");  // example.speech 1.0.0, in registry order
  EXPECT_EQ(list.doc.packs[2].state, "enabled");

  // Update, enable, disable and revoke through files and standard input.
  auto update = capability(store, {"capability", "update",
                                   Write("u.json", updateRequest(tmp_.Path() / "v1", v1.digest, cp::packtest::RefOf(v2))).string()});
  ASSERT_EQ(update.exit, 0) << update.stdoutData;
  EXPECT_EQ(update.doc.pack->version, "1.0.0");
  EXPECT_EQ(update.doc.pack->state, "enabled");
  struct Step {
    std::string action;
    bool stdinInput;
    std::string state;
  };
  // Every step targets 2.0.0. The second revoke of an already revoked pack must still pass and
  // report "revoked".
  for (const auto& s : std::vector<Step>{{"enable", false, "enabled"},
                                         {"disable", true, "disabled"},
                                         {"revoke", false, "revoked"},
                                         {"revoke", true, "revoked"}}) {
    const std::string req = stateRequest(cp::packtest::RefOf(v2));
    auto o = s.stdinInput ? capability(store, {"capability", s.action, "-"}, req)
                          : capability(store, {"capability", s.action, Write(s.action + ".json", req).string()});
    ASSERT_EQ(o.exit, 0) << s.action << o.stdoutData;
    EXPECT_EQ(o.doc.action, s.action);
    EXPECT_EQ(o.doc.pack->state, s.state);
  }
  ASSERT_TRUE(json::DecodeStrict(Slurp(store / "registry.json"), reg));
  EXPECT_EQ(reg.audit.size(), 8u);
}

// The setup leaves pm installed and enabled, and other installed disabled and then revoked.
// missing reuses pm's digest under an id that was never installed, so only the id makes it absent.
TEST_F(CapabilityCommands, Refusals) {
  const fs::path store = Store();
  auto pm = cp::packtest::ProviderPack(tmp_.Path() / "p");
  // Same id and version as pm (example.speech 2.1.0) but different content, so its digest differs
  // from the stored one.
  auto drift = cp::packtest::ProviderPack(tmp_.Path() / "drift", "example.speech", "2.1.0", "other");
  auto other = cp::packtest::ProviderPack(tmp_.Path() / "o", "example.other", "1.0.0");
  ASSERT_EQ(capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "p", pm.digest, true)).exit, 0);
  ASSERT_EQ(capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "o", other.digest, false)).exit, 0);
  ASSERT_EQ(capability(store, {"capability", "revoke", "-"}, stateRequest(cp::packtest::RefOf(other))).exit, 0);
  const cp::Ref missing{"example.none", "1.0.0", pm.digest};

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string outcome;
    std::string code;
    std::string message;
    int exit;
    // The hooks set up a condition just before one case and undo it after, so later cases meet the
    // store as before.
    std::function<void()> before = nullptr;
    std::function<void()> after = nullptr;
  };
  // The cases run in order against one store; "invalid" outcomes expect exit 3 and "blocked" ones
  // exit 2.
  const std::vector<Case> cases = {
      {"relative store", {"--capability-store-dir", "relative", "capability", "list"}, "", "invalid", "invalid_store_root",
       "capability-pack store must be a normalized absolute path", 3},
      {"wrong apiVersion", {"capability", "install", "-"},
       cp::packtest::ReplacedOnce(installRequest(tmp_.Path() / "p", pm.digest, true), "install/v1", "install/v2"),
       "invalid", "invalid_install_request", "capability install request is invalid", 3},
      {"wrong kind", {"capability", "enable", "-"},
       cp::packtest::ReplacedOnce(stateRequest(missing), "CapabilityPackStateRequest", "StateRequest"), "invalid",
       "invalid_state_request", "capability state request is invalid", 3},
      {"update with a relative source", {"capability", "update", "-"},
       updateRequest("relative/p", pm.digest, cp::packtest::RefOf(pm)), "invalid", "invalid_update_request",
       "capability update request is invalid", 3},
      {"enable nothing installed", {"capability", "enable", "-"}, stateRequest(missing), "invalid", "pack_not_installed",
       "capability-pack is not installed", 3},
      {"enable a revoked pack", {"capability", "enable", "-"}, stateRequest(cp::packtest::RefOf(other)), "invalid",
       "pack_revoked", "a revoked capability-pack cannot change state", 3},
      {"digest drift", {"capability", "install", "-"}, installRequest(tmp_.Path() / "drift", drift.digest, false),
       "invalid", "pack_digest_drift", "the capability-pack id and version already have a different digest", 3},
      {"busy", {"capability", "disable", "-"}, stateRequest(cp::packtest::RefOf(pm)), "blocked", "capability_store_busy",
       "another capability-pack lifecycle change is in progress", 2,
       [&] { fs::create_directory(store / "registry.lock"); }, [&] { fs::remove(store / "registry.lock"); }},
      {"stored copy edited", {"capability", "enable", "-"}, stateRequest(cp::packtest::RefOf(pm)), "blocked",
       "pack_drifted", "installed capability-pack content has drifted", 2,
       [&] {
         // Appending one space to the stored provider.json changes its bytes, so enabling sees
         // drift. This case has no after hook, so the edit stays in place.
         const fs::path f = store / "packs/example.speech/2.1.0" / pm.digest.substr(7) / "provider.json";
         std::ofstream(f, std::ios::app) << " ";
       }},
      {"store not private", {"capability", "list"}, "", "blocked", "capability_store_unsafe",
       "capability-pack store must be a private regular directory", 2, [&] { ::chmod(store.c_str(), 0755); },
       [&] { ::chmod(store.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    // Read after the before hook, so the check below shows the refused command itself left the
    // registry bytes unchanged.
    const std::string registry = Slurp(store / "registry.json");
    auto o = capability(store, c.args, c.input.empty() ? std::nullopt : std::optional<std::string>(c.input));
    EXPECT_EQ(o.exit, c.exit) << c.name << ": " << o.stdoutData << o.stderrData;
    EXPECT_EQ(o.doc.outcome, c.outcome) << c.name;
    ASSERT_EQ(o.doc.diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(o.doc.diagnostics[0].code, c.code) << c.name;
    EXPECT_EQ(o.doc.diagnostics[0].message, c.message) << c.name;
    EXPECT_FALSE(o.doc.pack) << c.name;
    EXPECT_EQ(o.stdoutData.find("\"packs\""), std::string::npos) << c.name;
    EXPECT_EQ(Slurp(store / "registry.json"), registry) << c.name;
    if (c.after) c.after();
  }
  // Disabling and revoking the drifted pack still pass.
  EXPECT_EQ(capability(store, {"capability", "disable", "-"}, stateRequest(cp::packtest::RefOf(pm))).exit, 0);
  EXPECT_EQ(capability(store, {"capability", "revoke", "-"}, stateRequest(cp::packtest::RefOf(pm))).exit, 0);

  // A missing request file: nothing on standard output.
  auto absent = capability(store, {"capability", "install", (tmp_.Path() / "absent.json").string()});
  EXPECT_EQ(absent.exit, 3);
  EXPECT_EQ(absent.stdoutData, "");
  EXPECT_NE(absent.stderrData.find("no such file or directory"), std::string::npos);
}

// A FIFO as the manifest or as a declared file is refused at once, not waited on.
TEST_F(CapabilityCommands, FIFOsFailAtOnce) {
  // p declares an extra file "notes" that is then replaced by a FIFO, and q's manifest is replaced
  // by a FIFO. Each install must fail with exit 3 and its own code rather than hang until the
  // 30-second timeout.
  auto pm = cp::packtest::ProviderPack(tmp_.Path() / "p", "example.speech", "2.1.0", "notes");
  fs::remove(tmp_.Path() / "p/notes.txt");
  ASSERT_EQ(::mkfifo((tmp_.Path() / "p/notes.txt").c_str(), 0600), 0);
  auto q = cp::packtest::ProviderPack(tmp_.Path() / "q", "example.q", "1.0.0");
  fs::remove(tmp_.Path() / "q/capability-pack.json");
  ASSERT_EQ(::mkfifo((tmp_.Path() / "q/capability-pack.json").c_str(), 0600), 0);
  auto declared = capability(Store(), {"capability", "install", "-"}, installRequest(tmp_.Path() / "p", pm.digest, false));
  EXPECT_EQ(declared.exit, 3);
  EXPECT_EQ(declared.doc.diagnostics.at(0).code, "pack_content_invalid");
  auto manifest = capability(Store(), {"capability", "install", "-"}, installRequest(tmp_.Path() / "q", q.digest, false));
  EXPECT_EQ(manifest.exit, 3);
  EXPECT_EQ(manifest.doc.diagnostics.at(0).code, "invalid_pack_manifest");
}

// Eight programs changing one store at once: each passes or is told the store is busy, and the
// audit list grows by exactly the number that passed.
TEST_F(CapabilityCommands, ConcurrentChanges) {
  const fs::path store = Store();
  auto pm = cp::packtest::ProviderPack(tmp_.Path() / "p");
  ASSERT_EQ(capability(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "p", pm.digest, true)).exit, 0);
  // Enable and disable alternate over the same pack. All eight children are started before any is
  // waited on, so their runs overlap.
  const std::string actions[] = {"enable", "disable"};
  std::vector<base::Child> children;
  for (int i = 0; i < 8; ++i) {
    auto child = base::StartProcess(base::Context::Background(),
                                    programOptions(store, {"capability", actions[i % 2], "-"},
                                                   stateRequest(cp::packtest::RefOf(pm))));
    ASSERT_TRUE(child) << child.error().Message();
    children.push_back(std::move(*child));
  }
  int passed = 0;
  for (auto& c : children) {
    auto r = c.Wait(base::Context::Background());
    ASSERT_TRUE(r.exitCode) << r.FailureText();
    if (*r.exitCode == 0) {
      ++passed;
    } else {
      // Busy is the only refusal allowed; any other exit or code fails the test.
      EXPECT_EQ(*r.exitCode, 2) << r.stdoutData;
      EXPECT_NE(r.stdoutData.find("capability_store_busy"), std::string::npos) << r.stdoutData;
    }
  }
  EXPECT_GE(passed, 1);
  cp::Registry reg;
  ASSERT_TRUE(json::DecodeStrict(Slurp(store / "registry.json"), reg));
  // The install gives the first event, and each passing child adds exactly one more.
  EXPECT_EQ(reg.audit.size(), 1u + passed);
  // No child may leave the lock directory behind, including those that were refused.
  EXPECT_FALSE(fs::exists(store / "registry.lock"));
}

// The directory is flushed after registry.json is renamed and after the pack is moved into place.
TEST_F(CapabilityCommands, DirectoryFlushes) {
  const fs::path store = Store();
  auto pm = cp::packtest::ProviderPack(tmp_.Path() / "p");
  const fs::path trace = tmp_.Path() / "trace";
  // -f follows child processes, -qq silences strace's own messages, and -y prints each
  // descriptor's path as "<path>". A directory flush thus appears as "fsync(3</store>) = 0", which
  // is what the searches below match.
  auto r = run(underStrace(
      programOptions(store, {"capability", "install", "-"}, installRequest(tmp_.Path() / "p", pm.digest, true)),
      {"-f", "-qq", "-o", trace.string(), "-e", "trace=fsync", "-y"}));
  ASSERT_EQ(r.exitCode.value_or(-1), 0) << r.stderrData;
  const std::string t = Slurp(trace);
  EXPECT_NE(t.find("<" + store.string() + ">) = 0"), std::string::npos) << t;
  EXPECT_NE(t.find("<" + (store / "packs/example.speech/2.1.0").string() + ">) = 0"), std::string::npos) << t;
  EXPECT_NE(t.find("<" + (store / "packs").string() + ">) = 0"), std::string::npos) << t;
  EXPECT_NE(t.find("<" + (store / "audit").string() + ">) = 0"), std::string::npos) << t;
}

// The write-related system calls of one install that touch the store, as (call, N): the N-th call
// of that name. A traced run finds them, so the crash loop kills only there and not in the start-up
// of the program (the loader's and the sanitizer's opens).
std::vector<std::pair<std::string, int>> storeWrites(const std::string& trace, const std::string& store) {
  // The counters cover every call of a listed name, whether it touches the store or not. This
  // makes n match strace's when= count for that call in a run that traces only that call.
  static const std::set<std::string> calls = {"openat", "write", "fsync", "rename", "renameat2",
                                              "linkat", "mkdir", "unlink", "unlinkat"};
  std::map<std::string, int> seen;
  std::vector<std::pair<std::string, int>> out;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    // Lines may begin with a pid and spaces because of -f; skipping digits and spaces finds the
    // name. For example, "4711  openat(AT_FDCWD, ..." gives "openat".
    const size_t name = line.find_first_not_of("0123456789 ");
    const size_t paren = line.find('(', name);
    if (name == std::string::npos || paren == std::string::npos) continue;
    const std::string call = line.substr(name, paren - name);
    if (!calls.contains(call)) continue;
    const int n = ++seen[call];
    const bool touchesStore = line.find(store) != std::string::npos;
    // An openat is a kill point only with O_CREAT, so plain reads of the store are skipped. Other
    // calls count whenever the line, with -y paths, mentions the store.
    if (touchesStore && (call != "openat" || line.find("O_CREAT") != std::string::npos)) out.emplace_back(call, n);
  }
  return out;
}

// strace kills `capability install` at each write-related system call that touches the store, one
// run per call. After every kill the store still reads, the same install then succeeds with one
// record, and every stored pack verifies.
TEST_F(CapabilityCommands, KilledAtEachWriteStep) {
  auto pm = cp::packtest::AdapterPack(tmp_.Path() / "p");
  const std::string request = installRequest(tmp_.Path() / "p", pm.digest, true);
  const std::string callList = "trace=openat,write,fsync,rename,renameat2,linkat,mkdir,unlink,unlinkat";
  // "s-traced" has the same 8 characters as each "s-000000"-style loop store, so path lengths, and
  // with them the call sequence, match the traced run.
  const fs::path traced = tmp_.Path() / "s-traced";
  const fs::path trace = tmp_.Path() / "trace";
  auto dry = run(underStrace(programOptions(traced.string(), {"capability", "install", "-"}, request),
                             {"-f", "-qq", "-y", "-o", trace.string(), "-e", callList}));
  ASSERT_EQ(dry.exitCode.value_or(-1), 0) << dry.stderrData;
  // Every store of the loop has a name of the same length, so the calls come in the same order.
  const auto points = storeWrites(Slurp(trace), traced.string());
  // The bounds catch a trace that found almost no store writes or far more than expected.
  ASSERT_GT(points.size(), 20u);
  ASSERT_LT(points.size(), 200u);
  // The runs wait mostly on the disk (every step is flushed), so a few go side by side.
  base::ParallelFor(points.size(), 4, [&](size_t i) {
    const auto& [call, n] = points[i];
    const std::string where = call + " #" + std::to_string(n);
    const fs::path store = tmp_.Path() / fmt::format("s-{:06}", i);
    auto r = run(underStrace(programOptions(store.string(), {"capability", "install", "-"}, request),
                             {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                              "inject=" + call + ":signal=KILL:when=" + std::to_string(n)}));
    // A kill shows either as no exit code or as 128 + 9 = 137.
    EXPECT_TRUE(!r.exitCode || *r.exitCode == 128 + SIGKILL) << where << ": not killed";
    // Recovery is checked in-process through the store API rather than the program.
    auto m = cp::NewManager(store.string());
    if (!m) return ADD_FAILURE() << where << ": " << m.error().Message();
    auto before = m->List();
    EXPECT_TRUE(before) << where << ": " << (before ? "" : before.error().Message());
    // The fields follow the install request document: apiVersion, kind, source, expectedDigest,
    // enable.
    auto installed = m->Install(
        {std::string(cp::kInstallAPIVersion), std::string(cp::kInstallKind), (tmp_.Path() / "p").string(), pm.digest, true});
    EXPECT_TRUE(installed) << where << ": " << (installed ? "" : installed.error().Message());
    auto after = m->List();
    // Exactly one record shows that the interrupted attempt left no second entry next to the
    // completed install.
    EXPECT_TRUE(after && after->size() == 1) << where;
    auto catalog = m->Catalog();
    EXPECT_TRUE(catalog) << where;
    if (catalog) {
      // No catalog item may report its pack as unavailable after recovery.
      for (const auto& item : *catalog) EXPECT_NE(item.reason, "pack_unavailable") << where;
    }
    // Each store is removed once checked, so at most four loop stores exist at a time.
    fs::remove_all(store);
  });
  std::cerr << "strace crash loop: " << points.size() << " kill points\n";
}

}  // namespace
}  // namespace tarvinex::cli
