// The store root, the registry reader and the commit: the rules a registry must pass, the limits,
// and the two faults commit must never write (a registry past the read limit, a time before
// installedAt).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "capabilitypack/store.h"
#include "base/file_write.h"
#include "capabilitypack/store_testing.h"
#include "capabilitypack/testing.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::capabilitypack {
namespace {

namespace fs = std::filesystem;
using packtest::CodeOf;
using packtest::Slurp;

// Returns only the permission bits (rwx plus setuid, setgid and sticky) of p itself, since lstat
// does not follow a final symlink. A failed lstat is reported as a test failure, and the
// zero-initialised stat then yields 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A store error keeps its details through wrapping; any other error reads as the store unavailable.
TEST(ErrorDetailsTest, FindsThePackErrorInTheChain) {
  // Wrapping adds an "x: " layer, so ErrorDetails has to search the chain below the outer error to
  // recover the pack error's kind, code and message unchanged.
  auto wrapped = base::Wrap(NewPackError("invalid", "pack_revoked", "a revoked capability-pack cannot change state"), "x: ");
  const ErrorInfo found = ErrorDetails(wrapped);
  EXPECT_EQ(found.kind, "invalid");
  EXPECT_EQ(found.code, "pack_revoked");
  EXPECT_EQ(found.message, "a revoked capability-pack cannot change state");
  // Message() returns the bare message, without the kind or the code.
  EXPECT_EQ(NewPackError("blocked", "c", "m").Message(), "m");
  // An error chain that holds no pack error maps to the fixed blocked/capability_store_unavailable
  // details, and the raw text "disk on fire" is not passed through.
  const ErrorInfo plain = ErrorDetails(base::Error("disk on fire"));
  EXPECT_EQ(plain.kind, "blocked");
  EXPECT_EQ(plain.code, "capability_store_unavailable");
  EXPECT_EQ(plain.message, "capability-pack state is unavailable");
}

// The table shows the rules for a root. An empty, relative or not lexically clean root (one with
// "..", ".", or a trailing slash) is invalid_store_root. A root that is itself a symlink is
// capability_store_unsafe. A symlink in a parent is accepted, and so is a root whose parents do
// not exist yet.
TEST(StoreRoot, NewManagerRefusesUnsafeRoots) {
  testsupport::TempDir tmp;
  const fs::path real = tmp.Path() / "real";
  fs::create_directories(real / "store");
  // via-link points at the parent directory, so it appears only in the middle of a root.
  // store-link points at the store directory itself, so it is the root's last component.
  fs::create_directory_symlink(real, tmp.Path() / "via-link");
  fs::create_directory_symlink(real / "store", tmp.Path() / "store-link");
  struct Case {
    std::string root;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "invalid_store_root"},
      {"relative/store", "invalid_store_root"},
      {(tmp.Path() / "a/../store").string(), "invalid_store_root"},
      {(tmp.Path() / "./store").string(), "invalid_store_root"},
      {(tmp.Path() / "store").string() + "/", "invalid_store_root"},
      {(tmp.Path() / "store-link").string(), "capability_store_unsafe"},
      {(tmp.Path() / "via-link/store").string(), ""},
      {(tmp.Path() / "via-link/missing/deeper").string(), ""},
  };
  // CodeOf gives "" for a manager that was built, so an accepted case expects an empty code.
  for (const auto& c : cases) {
    auto m = NewManager(c.root);
    EXPECT_EQ(CodeOf(m), c.code) << c.root;
  }
  // The parent's link is resolved; nothing is created.
  EXPECT_EQ(NewManager((tmp.Path() / "via-link/store").string())->Root(), (real / "store").string());
  // The missing tail "missing/deeper" is kept as written after the resolved parent. The check that
  // follows shows NewManager did not create any of it.
  EXPECT_EQ(NewManager((tmp.Path() / "via-link/missing/deeper").string())->Root(), (real / "missing/deeper").string());
  EXPECT_FALSE(fs::exists(real / "missing"));
}

// The first List creates the whole path with mode 0700 and leaves it empty. Each later mode adds a
// single group or other bit to 0700, and every one of them turns List into
// capability_store_unsafe.
TEST(StoreRoot, ListCreatesAPrivateRootAndRefusesAnOpenOne) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.Path() / "a/store";
  auto m = NewManager(root.string());
  ASSERT_TRUE(m);
  auto records = m->List();
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(modeOf(root), 0700);
  EXPECT_EQ(testsupport::Listing(root.string()), std::vector<std::string>{});
  for (mode_t open : {0710, 0701, 0750, 0707}) {
    ::chmod(root.c_str(), open);
    EXPECT_EQ(CodeOf(m->List()), "capability_store_unsafe") << std::oct << open;
  }
}

// A registry document written by hand.
struct RegistryBuilder {
  std::string records = "[]";
  std::string audit = "[]";
  std::string extra;  // appended inside the top-level object
  // The pieces are concatenated without escaping, so each field must already be valid JSON text.
  // extra must begin with a comma because it is placed after the audit array inside the object.
  std::string Build() const {
    return R"({"apiVersion":"tarvinex.capability-pack-registry/v1","kind":"CapabilityPackRegistry","records":)" +
           records + R"(,"audit":)" + audit + extra + "}";
  }
};

// 64 hex characters follow "sha256:". Two distinct digests let two records share an id while still
// differing.
const std::string kDigest = "sha256:" + std::string(64, 'a');
const std::string kOtherDigest = "sha256:" + std::string(64, 'b');

// relativeDir is built as packs/<id>/<version>/<digest hex>, where substr(7) drops the 7-character
// "sha256:" prefix. extra is placed after updatedAt and must start with a comma.
std::string record(const std::string& id, const std::string& version, const std::string& digest,
                   const std::string& state, const std::string& installed = "2026-01-01T00:00:00Z",
                   const std::string& updated = "2026-01-02T00:00:00Z", const std::string& extra = "") {
  return R"({"id":")" + id + R"(","version":")" + version + R"(","digest":")" + digest + R"(","state":")" + state +
         R"(","relativeDir":"packs/)" + id + "/" + version + "/" + digest.substr(7) + R"(","installedAt":")" +
         installed + R"(","updatedAt":")" + updated + "\"" + extra + "}";
}

// Every event names pack a.b 1.0.0 with kDigest and state enabled. extra goes inside the pack
// object, before its closing brace.
std::string event(const std::string& action, const std::string& extra = "") {
  return R"({"apiVersion":"tarvinex.capability-pack-audit/v1","action":")" + action +
         R"(","pack":{"id":"a.b","version":"1.0.0","digest":")" + kDigest + "\"" + extra +
         R"(},"state":"enabled","recordedAt":"2026-01-01T00:00:00Z"})";
}

TEST(Registry, ReaderRules) {
  testsupport::TempDir tmp;
  const fs::path root = tmp.Path() / "store";
  auto m = NewManager(root.string());
  ASSERT_TRUE(m);
  // This List creates the root directory, so registry.json can be written into it by hand.
  ASSERT_TRUE(m->List());
  const fs::path reg = root / "registry.json";
  const std::string valid = RegistryBuilder{.records = "[" + record("a.b", "1.0.0", kDigest, "enabled") + "]",
                                            .audit = "[" + event("install") + "]"}
                                .Build();
  // Pads valid with trailing spaces to exactly size bytes. Whitespace after the JSON value is
  // accepted, so the two limit cases differ only in size: 4<<20 = 4194304 bytes reads, and 4194305
  // is refused as unavailable rather than invalid.
  auto padded = [&](size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    std::string name;
    std::string bytes;
    std::string code;     // empty: reads
    std::string message;  // checked when set
  };
  // Three messages tell the invalid cases apart: a generic invalid message, a conflicting-records
  // message for a repeated id and version, and an audit message for a bad event. In the updatedAt
  // case, updatedAt falls one nanosecond before installedAt.
  const std::vector<Case> cases = {
      {"valid", valid, "", ""},
      {"exactly 4 MiB", padded(4 << 20), "", ""},
      {"4 MiB and one byte", padded((4 << 20) + 1), "capability_store_unavailable", "capability-pack registry is unavailable"},
      {"two enabled records of one id",
       RegistryBuilder{.records = "[" + record("a.b", "1.0.0", kDigest, "enabled") + "," +
                                  record("a.b", "2.0.0", kOtherDigest, "enabled") + "]"}
           .Build(),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"one id and version twice",
       RegistryBuilder{.records = "[" + record("a.b", "1.0.0", kDigest, "disabled") + "," +
                                  record("a.b", "1.0.0", kOtherDigest, "enabled") + "]"}
           .Build(),
       "capability_registry_invalid", "capability-pack registry contains conflicting records"},
      {"edited relativeDir",
       packtest::ReplacedOnce(valid, "\"relativeDir\":\"packs/a.b/", "\"relativeDir\":\"packs/a.b/../"),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"updatedAt before installedAt",
       RegistryBuilder{.records = "[" +
                                  record("a.b", "1.0.0", kDigest, "enabled", "2026-01-02T00:00:00Z",
                                         "2026-01-01T23:59:59.999999999Z") +
                                  "]"}
           .Build(),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"unknown state", RegistryBuilder{.records = "[" + record("a.b", "1.0.0", kDigest, "paused") + "]"}.Build(),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"unknown key at the top", RegistryBuilder{.extra = R"(,"note":1)"}.Build(), "capability_registry_invalid",
       "capability-pack registry is invalid"},
      {"unknown key in a record",
       RegistryBuilder{.records = "[" +
                                  record("a.b", "1.0.0", kDigest, "enabled", "2026-01-01T00:00:00Z",
                                         "2026-01-02T00:00:00Z", R"(,"x":1)") +
                                  "]"}
           .Build(),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"unknown key in an event's pack", RegistryBuilder{.audit = "[" + event("install", R"(,"x":1)") + "]"}.Build(),
       "capability_registry_invalid", "capability-pack registry is invalid"},
      {"unknown audit action", RegistryBuilder{.audit = "[" + event("delete") + "]"}.Build(),
       "capability_registry_invalid", "capability-pack registry audit is invalid"},
      {"audit event without its time",
       RegistryBuilder{.audit = "[" + packtest::ReplacedOnce(event("install"), R"(,"recordedAt":"2026-01-01T00:00:00Z")", "") +
                                "]"}
           .Build(),
       "capability_registry_invalid", "capability-pack registry audit is invalid"},
      {"trailing value", valid + "{}", "capability_registry_invalid", "capability-pack registry is invalid"},
      {"wrong kind", packtest::ReplacedOnce(valid, "CapabilityPackRegistry", "Registry"),
       "capability_registry_invalid", "capability-pack registry is invalid"},
  };
  for (const auto& c : cases) {
    // A temporary ofstream with trunc overwrites the same path in place, so the registry stays a
    // regular file for each case in this table.
    std::ofstream(reg, std::ios::binary | std::ios::trunc) << c.bytes;
    auto list = m->List();
    EXPECT_EQ(CodeOf(list), c.code) << c.name;
    if (!c.message.empty() && !list) {
      EXPECT_EQ(list.error().Message(), c.message) << c.name;
    }
  }

  // Not a regular file: refused at once, never waited on or followed.
  struct Kind {
    std::string name;
    std::function<void()> make;
  };
  // elsewhere.json holds a readable registry. If the link were followed, List would pass, so the
  // failure shows that the link itself is refused.
  std::ofstream(tmp.Path() / "elsewhere.json") << valid;
  const std::vector<Kind> kinds = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(reg.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(tmp.Path() / "elsewhere.json", reg); }},
      {"directory", [&] { fs::create_directory(reg); }},
  };
  for (const auto& k : kinds) {
    // remove_all clears whatever the previous kind left at the path (a file, a link, a FIFO or a
    // directory), so make() can create its own kind there.
    fs::remove_all(reg);
    k.make();
    auto list = m->List();
    EXPECT_EQ(CodeOf(list), "capability_store_unavailable") << k.name;
    // Enable reads the registry through the same path and fails with the same code before changing
    // any state.
    EXPECT_EQ(CodeOf(m->Enable({"a.b", "1.0.0", kDigest})), "capability_store_unavailable") << k.name;
  }
}

// Each test gets a fresh temporary directory and a Manager whose clock callback reads clock_
// through this. A test therefore moves time by assigning clock_ between calls.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path() / "store";
    auto m = NewManager(root_.string(), [this] { return clock_; });
    ASSERT_TRUE(m);
    // manager_ is an optional so that it can be filled only after the ASSERT on NewManager's
    // result passes.
    manager_.emplace(std::move(*m));
  }
  const Manager& M() const { return *manager_; }
  // Source directories live under src in the temporary directory, outside root_, so installs copy
  // from outside the store.
  fs::path Source(const std::string& name) const { return tmp_.Path() / "src" / name; }

  testsupport::TempDir tmp_;
  fs::path root_;
  // 1'800'000'000 Unix seconds plus 123'000'000 ns. The nonzero fraction lets the tests see that
  // sub-second precision is kept.
  base::Time clock_ = base::Time::FromUnix(1'800'000'000, 123'000'000);
  std::optional<Manager> manager_;
};

// After a commit the audit directory holds the event under the sha256sum of its bytes, and the
// event is the registry's last one.
TEST_F(StoreTest, AuditFileIsNamedByItsDigest) {
  auto pm = packtest::ProviderPack(Source("p"));
  ASSERT_TRUE(M().Install(packtest::InstallOf(Source("p"), pm, true)));
  // Install with enable=true commits the first audit event. Moving the clock 5 s and calling
  // Disable commits the second.
  clock_ = clock_.Add(std::chrono::seconds(5));
  ASSERT_TRUE(M().Disable(packtest::RefOf(pm)));
  Registry reg;
  ASSERT_TRUE(json::DecodeStrict(Slurp(root_ / "registry.json"), reg));
  ASSERT_EQ(reg.audit.size(), 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "audit")) {
    names.push_back(e.path().filename().string());
    // Each file's stem must equal the hex SHA-256 of the file's own bytes, as sha256sum reports it
    // after "sha256:" is prepended.
    EXPECT_EQ("sha256:" + e.path().stem().string(), testsupport::Sha256sum(e.path().string()));
    EXPECT_EQ(modeOf(e.path()), 0600);
  }
  ASSERT_EQ(names.size(), 2u);
  const std::string last = *json::Marshal(reg.audit.back());
  // The last event is marshalled again and its hash must name an existing file. So the audit file
  // holds exactly the bytes json::Marshal produces for that event.
  EXPECT_TRUE(fs::exists(root_ / "audit" / (base::HexEncode(base::Sha256(last)) + ".json")));
  EXPECT_EQ(reg.audit.back().action, "disable");
  // recordedAt is the fixture time plus the 5 s step, and it keeps the .123 fraction with trailing
  // zeros dropped.
  EXPECT_EQ(base::FormatRFC3339Nano(reg.audit.back().recordedAt), "2027-01-15T08:00:05.123Z");
  EXPECT_EQ(modeOf(root_ / "registry.json"), 0600);
}

// A registry a few events below the read limit: the next change would write one the store could
// never read again, so it is refused with the old file kept, and reads still work.
TEST_F(StoreTest, CommitNeverWritesPastTheReadLimit) {
  auto pm = packtest::ProviderPack(Source("p"));
  ASSERT_TRUE(M().Install(packtest::InstallOf(Source("p"), pm, true)));
  Registry reg;
  ASSERT_TRUE(json::DecodeStrict(Slurp(root_ / "registry.json"), reg));
  const AuditEvent one = reg.audit.back();
  // The + 1 counts the comma that separates this event from the previous array item.
  const size_t eventSize = json::Marshal(one)->size() + 1;
  const size_t base = json::Marshal(reg)->size();
  // As many events as still fit: one more would pass the read limit.
  reg.audit.insert(reg.audit.end(), ((4u << 20) - base) / eventSize, one);
  // ReplaceFile writes the padded registry directly, without going through the manager's commit.
  ASSERT_TRUE(base::ReplaceFile((root_ / "registry.json").string(), *json::Marshal(reg)));
  const std::string before = Slurp(root_ / "registry.json");
  ASSERT_LE(before.size(), 4u << 20);
  ASSERT_GT(before.size() + eventSize, 4u << 20);

  // Disable would append one more event, which carries the registry past the read limit, so the
  // commit is refused before anything is written.
  auto refused = M().Disable(packtest::RefOf(pm));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorDetails(refused.error()).code, "capability_store_unavailable");
  // The message differs from the read error's, which tells a refused commit apart from an
  // unreadable registry.
  EXPECT_EQ(refused.error().Message(), "capability-pack registry cannot be committed");
  EXPECT_EQ(Slurp(root_ / "registry.json"), before);
  auto list = M().List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].state, "enabled");
  // ResolveEnabled still finds the pack, since the refused disable never reached disk.
  EXPECT_TRUE(M().ResolveEnabled(packtest::RefOf(pm)));
}

// A clock set back an hour after install: updatedAt stays at installedAt, the commit passes and
// the registry still reads; the audit event keeps the clock's own time.
TEST_F(StoreTest, ClockSteppedBack) {
  auto pm = packtest::ProviderPack(Source("p"));
  // enable=false makes the later Enable a real state change that is committed under the
  // stepped-back clock.
  auto installed = M().Install(packtest::InstallOf(Source("p"), pm, false));
  ASSERT_TRUE(installed);
  const base::Time at = clock_;
  clock_ = clock_.Add(-std::chrono::hours(1));
  auto enabled = M().Enable(packtest::RefOf(pm));
  ASSERT_TRUE(enabled) << enabled.error().Message();
  // updatedAt is held at installedAt rather than taking the earlier clock reading. This keeps the
  // rule from ReaderRules that updatedAt is never before installedAt.
  EXPECT_EQ(enabled->updatedAt, at);
  EXPECT_EQ(enabled->installedAt, at);
  Registry reg;
  ASSERT_TRUE(json::DecodeStrict(Slurp(root_ / "registry.json"), reg));
  // The audit event is not adjusted: its recordedAt is the stepped-back clock time.
  EXPECT_EQ(reg.audit.back().recordedAt, clock_);
  auto list = M().List();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ((*list)[0].state, "enabled");
}

}  // namespace
}  // namespace tarvinex::capabilitypack
