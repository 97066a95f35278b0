// The state directory on real files: its refusals, bounded reads at their limits, the three states
// of a key, the lock protocol, damaged rollback points and consumption.

#include "runbook/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/file.h"
#include "runbook/testing.h"

namespace tarvinex::runbook {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::WriteFile;

// A fixed clock, so a test can compare consumedAt exactly.
const base::Time kNow = base::Time::FromUnix(1800000000, 0);

StateStore store(const fs::path& dir) {
  return StateStore(dir.string(), [] { return kNow; });
}

// Table-driven: each setup builds its own directory under one temporary root, and the expected
// message is matched exactly unless it is "*".
TEST(StateTest, PrepareRefusals) {
  testsupport::TempDir tmp;
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // gives the state directory
    std::string want;                    // empty: prepared
  };
  const Case cases[] = {
      {"fresh", [&] { return (tmp.Path() / "a" / "b").string(); }, ""},
      {"relative", [] { return std::string("state"); }, "runbook state directory is required and must be absolute"},
      {"blank", [] { return std::string(" "); }, "runbook state directory is required and must be absolute"},
      {"open to others",
       [&] {
         // The directory's mode after creation depends on the umask, so chmod forces group and
         // other bits on.
         fs::create_directory(tmp.Path() / "open");
         ::chmod((tmp.Path() / "open").c_str(), 0755);
         return (tmp.Path() / "open").string();
       },
       "runbook state directory must not be accessible by group or world"},
      {"subdirectory open to others",
       [&] {
         // The root is made private but the existing locks directory stays 0750. This shows that
         // an existing subdirectory's mode is checked, not repaired.
         fs::create_directories(tmp.Path() / "sub" / "locks");
         ::chmod((tmp.Path() / "sub").c_str(), 0700);
         ::chmod((tmp.Path() / "sub" / "locks").c_str(), 0750);
         return (tmp.Path() / "sub").string();
       },
       "runbook state directory must not be accessible by group or world"},
      {"below a link",
       [&] {
         fs::create_directory(tmp.Path() / "real");
         // The state directory sits below a link and does not exist yet; the ancestor walk finds
         // the link before anything is created.
         fs::create_directory_symlink(tmp.Path() / "real", tmp.Path() / "via");
         return (tmp.Path() / "via" / "state").string();
       },
       "runbook state directory must not traverse symbolic links"},
      {"a file",
       [&] {
         // A regular file as the root may be refused by directory creation or by the later type
         // check, so any error is accepted.
         WriteFile(tmp.Path() / "file", "x");
         return (tmp.Path() / "file").string();
       },
       "*"},
      {"a link to a directory as audit",
       [&] {
         fs::create_directories(tmp.Path() / "linked");
         ::chmod((tmp.Path() / "linked").c_str(), 0700);
         fs::create_directory(tmp.Path() / "elsewhere");
         // The root itself is valid and private, but its audit entry is a link; the first ancestor
         // walk for that subdirectory lstat's the link and refuses it.
         fs::create_directory_symlink(tmp.Path() / "elsewhere", tmp.Path() / "linked" / "audit");
         return (tmp.Path() / "linked").string();
       },
       "runbook state directory must not traverse symbolic links"},
  };
  for (const auto& c : cases) {
    const std::string dir = c.setup();
    auto s = StateStore(dir, [] { return kNow; }).Prepare();
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Message();
      // The empty name checks the root itself alongside the four subdirectories.
      for (const char* sub : {"", "idempotency", "locks", "rollback", "audit"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((fs::path(dir) / sub).c_str(), &st), 0);
        // The 07777 mask includes the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
      }
    } else {
      ASSERT_FALSE(s) << c.name;
      if (c.want != "*") {
        EXPECT_EQ(s.error().Message(), c.want) << c.name;
      }
    }
  }
}

TEST(StateTest, BoundedReadsAtTheirLimits) {
  testsupport::TempDir tmp;
  const fs::path p = tmp.Path() / "f";
  WriteFile(p, std::string(100, 'a'));
  // A file exactly at the limit is read whole.
  EXPECT_EQ(ReadBoundedRegular(p.string(), 100).value().size(), 100u);
  auto over = ReadBoundedRegular(p.string(), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "runbook state file is unsafe");
  // A link to a valid regular file is still refused, because lstat sees the link.
  fs::create_symlink(p, tmp.Path() / "link");
  EXPECT_EQ(ReadBoundedRegular((tmp.Path() / "link").string(), 100).error().Message(), "runbook state file is unsafe");
  // A FIFO is refused by the lstat type check, before any open is attempted.
  ASSERT_EQ(::mkfifo((tmp.Path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadBoundedRegular((tmp.Path() / "fifo").string(), 100).error().Message(), "runbook state file is unsafe");
  EXPECT_TRUE(base::IsNotExist(ReadBoundedRegular((tmp.Path() / "none").string(), 100).error()));

  // An idempotency record of exactly 8 MiB is read (and judged on its content); one byte more is
  // refused as unsafe before any decoding.
  StateStore s = store(tmp.Path() / "state");
  ASSERT_TRUE(s.Prepare());
  const std::string key = "key-1";
  // The record path is built the same way Reserve builds it: the key's digest with its first 7
  // characters dropped, plus ".json".
  const fs::path record = tmp.Path() / "state" / "idempotency" / (base::DigestBytes(key).substr(7) + ".json");
  const std::string digest = base::DigestBytes("request");
  // Spaces are within the size limit but are not valid JSON, so the failure comes from decoding,
  // not from the read.
  WriteFile(record, std::string(kMaxRecordBytes, ' '));
  EXPECT_EQ(s.Reserve(key, digest).error().Message(), "idempotency record is invalid");
  // One byte over the limit is refused by the size check, so the message changes.
  WriteFile(record, std::string(kMaxRecordBytes + 1, ' '));
  EXPECT_EQ(s.Reserve(key, digest).error().Message(), "runbook state file is unsafe");
}

TEST(StateTest, KeyStatesAndTheLock) {
  testsupport::TempDir tmp;
  StateStore s = store(tmp.Path() / "state");
  const std::string digest = base::DigestBytes("request");
  const std::string other = base::DigestBytes("other");
  // The same hex names both the lock and the record for "key-1".
  const std::string hex = base::DigestBytes("key-1").substr(7);
  const fs::path lock = tmp.Path() / "state" / "locks" / (hex + ".lock");

  // Absent → reserved: the lock holds the request digest, 71 bytes, private.
  auto first = s.Reserve("key-1", digest);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->stored);
  EXPECT_EQ(ReadAll(lock), digest);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Reserved: the same request is in progress, another is a conflict; a lock without digest text
  // (somebody else's, half made) is in progress for both.
  auto again = s.Reserve("key-1", digest);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().HasCode(kIdempotencyInProgress));
  auto conflict = s.Reserve("key-1", other);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().HasCode(kIdempotencyConflict));
  EXPECT_EQ(conflict.error().Message(), "idempotency key is already bound to different content");
  // An empty lock is not a valid digest, so even a different request is treated as in progress
  // rather than as a conflict.
  WriteFile(lock, "");
  EXPECT_TRUE(s.Reserve("key-1", other).error().HasCode(kIdempotencyInProgress));
  // Puts back this request's digest so the lock looks as the first Reserve left it before Complete
  // removes it.
  WriteFile(lock, digest);

  // Completed: the record replays the stored result unchanged; the lock is gone.
  localaction::ResultView view{
      .runId = "runbook-1",
      .tool = {.name = "tarvinex", .version = "1"},
      .profile = "verification",
      .interface = "cli",
      .provenance = {.source = "registered-runbook",
                     .specDigest = digest,
                     .grantRef = digest,
                     .invocationDigest = digest,
                     .contentDigest = digest},
      .spec = {.apiVersion = "tarvinex.runbook/v1", .id = "key-1", .version = "1.0.0", .actionId = "runbook.apply",
               .actionVersion = "v1"},
      .target = {.kind = "runbook-target", .id = digest},
      .startedAt = kNow,
      .endedAt = kNow,
      .outcome = "blocked",
      .diagnostics = {{.code = "x", .message = "y"}}};
  auto result = localaction::NewResult(view);
  ASSERT_TRUE(result);
  ASSERT_TRUE(s.Complete(first->reservation, digest, *result));
  EXPECT_FALSE(fs::exists(lock));
  // The record now answers the key, so no lock is taken; the check on the next lines confirms the
  // lock never reappears.
  auto replay = s.Reserve("key-1", digest);
  ASSERT_TRUE(replay && replay->stored);
  EXPECT_EQ(replay->stored->MarshalJSON().value(), result->MarshalJSON().value());
  // With the record in place, a different digest is a conflict from the record rather than from a
  // lock.
  EXPECT_TRUE(s.Reserve("key-1", other).error().HasCode(kIdempotencyConflict));
  EXPECT_FALSE(fs::exists(lock));
}

TEST(StateTest, RollbackPointsDamagedAndConsumed) {
  testsupport::TempDir tmp;
  StateStore s = store(tmp.Path() / "state");
  // "rb-" followed by 32 characters is accepted as a valid rollback point id.
  const std::string id = "rb-" + std::string(32, 'c');
  const std::string content = "before";
  // The size 6 and beforeSha256 are taken from the 6-byte content "before", because LoadRollback
  // checks both against the .bin file.
  RollbackRecord rec{.apiVersion = std::string(kRollbackAPIVersion),
                     .id = id,
                     .projectId = "p1",
                     .machineId = "m1",
                     .runbook = {"local.file.replace", "1.0.0"},
                     .root = "/r",
                     .path = "a",
                     .beforeSha256 = base::DigestBytes(content),
                     .afterSha256 = base::DigestBytes("after"),
                     .mode = 0640,
                     .size = 6,
                     .createdAt = kNow};
  ASSERT_TRUE(s.SaveRollback(content, rec));
  const fs::path dir = tmp.Path() / "state" / "rollback";
  EXPECT_EQ(ReadAll(dir / (id + ".bin")), content);
  auto loaded = s.LoadRollback(id);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->content, content);
  EXPECT_FALSE(loaded->record.consumedAt);
  // Saving the same id again never overwrites the content.
  EXPECT_FALSE(s.SaveRollback("other!", rec));
  EXPECT_EQ(ReadAll(dir / (id + ".bin")), content);

  ASSERT_TRUE(s.ConsumeRollback(loaded->record));
  auto consumed = s.LoadRollback(id);
  ASSERT_TRUE(consumed);
  ASSERT_TRUE(consumed->record.consumedAt);
  // consumedAt comes from the store's clock, not from the record that was passed in.
  EXPECT_EQ(*consumed->record.consumedAt, kNow);
  EXPECT_EQ(ReadAll(dir / (id + ".bin")), content);
  // Checks that the member is actually written into the record file, not just returned by
  // LoadRollback.
  EXPECT_NE(ReadAll(dir / (id + ".json")).find(R"("consumedAt":"2027-01-15T08:00:00Z")"), std::string::npos);

  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string want;
  };
  // A snapshot taken after consumption, which each case restores before it damages the point.
  const std::string json = ReadAll(dir / (id + ".json"));
  const Case cases[] = {
      {"size -1", [&] { WriteFile(dir / (id + ".json"), std::string(json).replace(json.find(R"("size":6)"), 8, R"("size":-1)")); },
       "rollback point content is invalid"},
      {"edited bin", [&] { WriteFile(dir / (id + ".bin"), "BEFORE"); }, "rollback point content is invalid"},
      {"missing bin", [&] { fs::remove(dir / (id + ".bin")); }, "rollback point content is invalid"},
      {"other id", [&] { WriteFile(dir / (id + ".json"), std::string(json).replace(json.find(id), id.size(), "rb-1")); },
       "rollback point is invalid"},
      {"unknown member", [&] { WriteFile(dir / (id + ".json"), json.substr(0, json.size() - 1) + R"(,"x":1})"); },
       "rollback point is invalid"},
      {"missing record", [&] { fs::remove(dir / (id + ".json")); }, "rollback point is unavailable"},
  };
  // Each case restores both files and first asserts a clean load, so every damage starts from the
  // same valid point.
  for (const auto& c : cases) {
    WriteFile(dir / (id + ".json"), json);
    WriteFile(dir / (id + ".bin"), content);
    ASSERT_TRUE(s.LoadRollback(id)) << c.name;
    c.damage();
    auto got = s.LoadRollback(id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The id fails validation before any file is read.
  EXPECT_EQ(s.LoadRollback("rb-XYZ").error().Message(), "rollback point id is invalid");
}

}  // namespace
}  // namespace tarvinex::runbook
