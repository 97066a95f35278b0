/*
 * Tests the token store's file layout, permissions and load rules, the Token validity margins and
 * its redacted JSON form, and the order in which Session uses cache, store, scope check, renewal
 * and save. SessionTest runs a fake account server with a suite certificate and keeps a store in a
 * temporary directory. Its clock is fixed at now_, so every validity check sees the same instant.
 * session() builds a Session over that store with the default transport.
 */
#include "platform/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "platform/fake_account.h"
#include "testsupport/peers.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Envelope;
using testing::FakeAccount;
using testing::LoggedRequest;
using testing::Reply;
using testing::TokenData;

// A fixed instant; every expiry in these tests is an offset from it.
const base::Time kNow = base::Time::FromUnix(1767225600, 0);

template <class T>
Error errorOf(const base::Expected<T>& r) {
  // Classify is called only on a failure; a success yields a default Error, whose code is empty.
  return r ? Error() : Classify(r.error());
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // Only the permission bits are kept; 0 stands for a path that cannot be stat'ed.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Valid for an hour, with no refresh expiry. obtainedAt carries nanoseconds, to check that the
// file keeps full precision. The subject holds <, & and > to show the file escapes them.
Token sample(std::string origin) {
  return Token{.origin = std::move(origin),
               .subject = "s<&>",
               .scopes = {"media.generate"},
               .accessToken = "fake-access-1",
               .expiresAt = kNow.Add(3600s),
               .refreshToken = "fake-refresh-1",
               .refreshExpiresAt = base::Time(),
               .obtainedAt = kNow.Add(123456789ns)};
}

TEST(TokenStore, FileNameModeAndForm) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.Path() / "a" / "platform";
  auto store = TokenStore::New(dir.string());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(modeOf(dir), 0700u);
  const std::string origin = "https://acc.test";
  // The file name is the first 32 hex digits of the origin's SHA-256 plus .json, so the origin
  // itself never appears in the name.
  const std::string name = base::HexEncode(base::Sha256(origin)).substr(0, 32) + ".json";
  EXPECT_EQ(store->PathFor(origin), (dir / name).string());
  ASSERT_TRUE(store->Save(sample(origin)));
  EXPECT_EQ(modeOf(dir / name), 0600u);
  EXPECT_EQ(testsupport::ReadFile(dir / name),
            R"({"version":1,"origin":"https://acc.test","subject":"s\u003c\u0026\u003e","scopes":["media.generate"],)"
            R"("accessToken":"fake-access-1","expiresAt":"2026-01-01T01:00:00Z","refreshToken":"fake-refresh-1",)"
            R"("refreshExpiresAt":"0001-01-01T00:00:00Z","obtainedAt":"2026-01-01T00:00:00.123456789Z"})");
  auto loaded = store->Load(origin);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->obtainedAt, sample(origin).obtainedAt);
  EXPECT_EQ((*loaded)->refreshToken, "fake-refresh-1");
  // Only the token file is left in the directory, with nothing left over from writing it.
  EXPECT_EQ(names(dir), std::vector<std::string>{name});
  // An existing directory keeps its mode.
  fs::permissions(dir, fs::perms(0750));
  ASSERT_TRUE(TokenStore::New(dir.string()));
  EXPECT_EQ(modeOf(dir), 0750u);

  EXPECT_EQ(errorOf(TokenStore::New("  ")).message, "登录状态目录不能为空");
  std::ofstream(tmp.Path() / "file") << "x";
  // A path whose parent is a regular file cannot become a directory.
  EXPECT_EQ(errorOf(TokenStore::New((tmp.Path() / "file" / "sub").string())).code, "platform_token_store_unavailable");
  Token blank = sample(" ");
  EXPECT_EQ(Classify(store->Save(blank).error()).message, "保存登录状态需要对应的服务地址");
}

TEST(TokenStore, WhatLoads) {
  testsupport::TempDir tmp;
  auto store = TokenStore::New(tmp.Path().string());
  ASSERT_TRUE(store);
  const std::string origin = "https://acc.test";
  const fs::path file = store->PathFor(origin);
  // Extra members are ignored, and the stored origin x differs from the one requested; the file
  // still loads.
  const std::string good = R"({"version":1,"origin":"x","scopes":[],"accessToken":"a","extra":true})";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string code;  // empty: loads
    std::string message;
  };
  auto write = [&](const std::string& bytes, mode_t mode) {
    return [&, bytes, mode] {
      std::ofstream(file) << bytes;
      fs::permissions(file, fs::perms(mode));
    };
  };
  // Any group or other permission bit refuses the load, even read-only bits as in 0604.
  const std::vector<Case> cases = {
      {"0600 loads", write(good, 0600), "", ""},
      {"0640 is permissive", write(good, 0640), "platform_token_store_permissive",
       "登录凭据的文件权限过宽，收紧权限后重新登录"},
      {"0604 is permissive", write(good, 0604), "platform_token_store_permissive",
       "登录凭据的文件权限过宽，收紧权限后重新登录"},
      {"link to a 0600 file",
       [&] {
         std::ofstream(tmp.Path() / "real") << good;
         fs::permissions(tmp.Path() / "real", fs::perms(0600));
         // The link is followed, and the target's 0600 mode is what counts.
         fs::create_symlink(tmp.Path() / "real", file);
       },
       "", ""},
      {"directory", [&] { fs::create_directory(file); }, "platform_token_store_invalid", "登录状态文件异常"},
      {"FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "platform_token_store_invalid",
       "登录状态文件异常"},
      {"version 2", write(R"({"version":2,"accessToken":"a"})", 0600), "platform_token_store_invalid",
       "本机保存的登录状态已损坏，重新登录一次"},
      {"an array", write("[]", 0600), "platform_token_store_invalid", "本机保存的登录状态已损坏，重新登录一次"},
      {"not JSON", write("{\"version\":1", 0600), "platform_token_store_invalid",
       "本机保存的登录状态已损坏，重新登录一次"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // remove_all, because an earlier case may have left a directory at the path.
    fs::remove_all(file, ec);
    fs::remove(tmp.Path() / "real", ec);
    c.make();
    auto loaded = store->Load(origin);
    if (c.code.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().Message();
      ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->accessToken, "a");
      EXPECT_EQ((*loaded)->origin, "x");  // the stored origin is not compared
      continue;
    }
    Error e = errorOf(loaded);
    EXPECT_EQ(e.kind, "blocked");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
  std::error_code ec;
  fs::remove_all(file, ec);
  // A missing file is not an error: the load yields an empty optional, and deleting the missing
  // file succeeds.
  auto missing = store->Load(origin);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store->Delete(origin));
}

TEST(Token, ValidityAndViews) {
  Token t = sample("https://acc.test");
  // Valid needs more than 59 s left: 61 s passes and 59 s fails. A zero expiry or a blank access
  // token also fails.
  t.expiresAt = kNow.Add(61s);
  EXPECT_TRUE(t.Valid(kNow));
  t.expiresAt = kNow.Add(59s);
  EXPECT_FALSE(t.Valid(kNow));
  t.expiresAt = base::Time();
  EXPECT_FALSE(t.Valid(kNow));
  t.expiresAt = kNow.Add(3600s);
  t.accessToken = " ";
  EXPECT_FALSE(t.Valid(kNow));
  // A zero refreshExpiresAt means no refresh expiry. When it is set, the same 59/61 s margin
  // applies, and a blank refresh token is never refreshable.
  EXPECT_TRUE(t.Refreshable(kNow));  // no refresh expiry
  t.refreshExpiresAt = kNow.Add(59s);
  EXPECT_FALSE(t.Refreshable(kNow));
  t.refreshExpiresAt = kNow.Add(61s);
  EXPECT_TRUE(t.Refreshable(kNow));
  t.refreshToken = "\t";
  EXPECT_FALSE(t.Refreshable(kNow));

  Token bare{.origin = "https://acc.test", .accessToken = "fake-secret"};
  auto json = json::Marshal(bare);
  ASSERT_TRUE(json);
  // The plain JSON form writes both tokens as [redacted], even the empty refresh token, unlike the
  // store's file form above.
  EXPECT_EQ(*json, R"({"origin":"https://acc.test","scopes":[],"expiresAt":"0001-01-01T00:00:00Z",)"
                   R"("refreshExpiresAt":"0001-01-01T00:00:00Z","accessToken":"[redacted]","refreshToken":"[redacted]"})");
  // Scopes are trimmed, blanks are dropped, duplicates are merged and the rest are sorted.
  EXPECT_EQ(NormalizeScopes({"b", "a", " a ", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(NormalizeScopes({" ", ""}), std::vector<std::string>{});
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_.Start(); }
  static void TearDownTestSuite() { cert_.Stop(); }
  SessionTest() : fake_(cert_.Get()) {
    auto e = ResolveEndpoints(fake_.URL(), fake_.URL());
    EXPECT_TRUE(e);
    endpoints_ = *e;
    origin_ = Origin(endpoints_.account);
    auto s = TokenStore::New((tmp_.Path() / "state").string());
    EXPECT_TRUE(s);
    store_ = *s;
  }
  std::shared_ptr<Session> session(std::vector<std::string> scopes = {"media.generate"}) {
    auto s = Session::New(endpoints_, store_, nullptr, [this] { return now_; }, scopes);
    EXPECT_TRUE(s);
    return *s;
  }
  Token stored(base::Time expiresAt) {
    Token t = sample(origin_);
    t.expiresAt = expiresAt;
    return t;
  }
  std::string file() { return store_->PathFor(origin_); }

  static testing::SuiteCert cert_;
  FakeAccount fake_;
  testsupport::TempDir tmp_;
  Endpoints endpoints_;
  std::string origin_;
  std::optional<TokenStore> store_;
  base::Time now_ = kNow;
};
testing::SuiteCert SessionTest::cert_;

TEST_F(SessionTest, ValidCachedTokenNeedsNoStore) {
  auto s = session();
  ASSERT_TRUE(s->Save(stored(kNow.Add(3600s))));
  // With the file gone, only the cache can answer, and no refresh request is made.
  std::filesystem::remove(file());
  auto t = s->Token(base::Context::Background());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->accessToken, "fake-access-1");
  EXPECT_EQ(fake_.Refreshes(), 0);
  // Forgotten: the cache is gone with the file.
  ASSERT_TRUE(s->Forget());
  EXPECT_EQ(errorOf(s->Token(base::Context::Background())).code, "platform_not_signed_in");
  // Forgetting twice succeeds, because deleting a missing file is not an error.
  ASSERT_TRUE(s->Forget());
}

TEST_F(SessionTest, ExpiredTokenIsRefreshedOnceAndSaved) {
  // 59 s left is already too little, so the first Token call renews.
  ASSERT_TRUE(store_->Save(stored(kNow.Add(59s))));
  auto s = session();
  auto t = s->Token(base::Context::Background());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->accessToken, "fake-access-R7s8T9");
  // The stored refresh token survives the renewal.
  EXPECT_EQ(t->refreshToken, "fake-refresh-1");
  EXPECT_EQ(fake_.Refreshes(), 1);
  auto saved = store_->Load(origin_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->accessToken, "fake-access-R7s8T9");
  EXPECT_EQ((*saved)->refreshToken, "fake-refresh-1");
  EXPECT_EQ(modeOf(file()), 0600u);
  // Cached now.
  ASSERT_TRUE(s->Token(base::Context::Background()));
  EXPECT_EQ(fake_.Refreshes(), 1);
}

TEST_F(SessionTest, TwoThreadsShareOneRefresh) {
  // The token expires at kNow, so it is invalid at once and both threads need a renewal.
  ASSERT_TRUE(store_->Save(stored(kNow)));
  fake_.refresh = [this](const LoggedRequest&) {
    // Long enough for the second caller to arrive while the first one renews.
    std::this_thread::sleep_for(100ms);
    return Envelope(TokenData("fake-access-R7s8T9", "", 3600));
  };
  auto s = session();
  std::vector<std::string> got(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto t = s->Token(base::Context::Background());
      got[i] = t ? t->accessToken : t.error().Message();
    });
  }
  for (auto& t : threads) t.join();
  // The second thread waits on the lock, then finds the renewed token in the cache, so one refresh
  // request serves both threads.
  EXPECT_EQ(got, (std::vector<std::string>{"fake-access-R7s8T9", "fake-access-R7s8T9"}));
  EXPECT_EQ(fake_.Requests("/v1/auth/token/refresh").size(), 1u);
}

TEST_F(SessionTest, RefusalsLeaveFileAndCache) {
  // Sorted, the scopes are media.generate then media.voice.clone. sample grants media.generate, so
  // the first missing scope, media.voice.clone, is the one named.
  auto s = session({"media.voice.clone", "media.generate"});
  EXPECT_EQ(errorOf(s->Token(base::Context::Background())).code, "platform_not_signed_in");
  ASSERT_TRUE(store_->Save(stored(kNow.Add(3600s))));
  Error scope = errorOf(s->Token(base::Context::Background()));
  EXPECT_EQ(scope.code, "platform_scope_not_granted");
  EXPECT_EQ(scope.message,
            "当前登录没有这项权限：media.voice.clone；重新运行 tarvinex auth login --scope media.voice.clone 授予后再试");

  // A failed refresh changes nothing.
  auto one = session();
  ASSERT_TRUE(store_->Save(stored(kNow)));
  const std::string before = testsupport::ReadFile(file());
  fake_.refresh = [](const LoggedRequest&) { return Reply{400, R"({"error":"invalid_grant"})"}; };
  // The exchange's reason is appended to the code, and the file keeps its earlier bytes.
  EXPECT_EQ(errorOf(one->Token(base::Context::Background())).code, "platform_token_exchange_rejected: invalid_grant");
  EXPECT_EQ(testsupport::ReadFile(file()), before);

  // A failed save neither caches nor returns the renewal; the old file stays. The store
  // directory is swapped for a plain file while the renewal is on its way.
  const fs::path dir = store_->Dir(), away = dir.string() + ".away";
  fake_.refresh = [&](const LoggedRequest&) {
    // This runs while Token holds the lock, so the save that follows finds a plain file where the
    // store directory was.
    fs::rename(dir, away);
    std::ofstream(dir) << "not a directory";
    return Envelope(TokenData("fake-access-R7s8T9", ""));
  };
  Error unsaved = errorOf(one->Token(base::Context::Background()));
  // The directory is put back before the checks, so the old file can be read.
  fs::remove(dir);
  fs::rename(away, dir);
  EXPECT_EQ(unsaved.code, "platform_token_store_unavailable");
  EXPECT_EQ(unsaved.message, "登录状态无法写入");
  EXPECT_EQ(testsupport::ReadFile(file()), before);
  // The failed save left no extra file in the directory.
  EXPECT_EQ(names(dir).size(), 1u);
  fake_.refresh = [](const LoggedRequest&) { return Envelope(TokenData("fake-access-R7s8T9", "")); };
  const int refreshes = fake_.Refreshes();
  ASSERT_TRUE(one->Token(base::Context::Background()));
  // A second renewal proves the unsaved one was never cached.
  EXPECT_EQ(fake_.Refreshes(), refreshes + 1);  // nothing was cached
  // Expired and not renewable.
  Token dead = stored(kNow);
  // 30 s of refresh life is inside the margin, so the expired token cannot be renewed. A fresh
  // session is used so no cache answers first.
  dead.refreshExpiresAt = kNow.Add(30s);
  ASSERT_TRUE(store_->Save(dead));
  EXPECT_EQ(errorOf(session()->Token(base::Context::Background())).code, "platform_session_expired");
}

TEST_F(SessionTest, ConstructionNeedsStoreAndAccount) {
  // The store is checked before the endpoints; a nullptr transport and clock are accepted and
  // replaced by defaults.
  EXPECT_EQ(errorOf(Session::New(endpoints_, std::nullopt, nullptr, nullptr, {})).code, "platform_token_store_invalid");
  EXPECT_EQ(errorOf(Session::New(Endpoints{}, store_, nullptr, nullptr, {})).code, "platform_endpoint_invalid");
  auto s = session();
  // Current on a store with no file gives an empty optional, not an error.
  auto none = s->Current();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarvinex::platform
