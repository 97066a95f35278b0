// media speak in process: the real signing key, policy, grant, guard, pack store with the built-in
// pack and provider runtime, against the speech fake over HTTPS on 127.0.0.1, reached by the
// provider's host name through the client's connect-to list. There is no secret store (the bus
// address leads nowhere), so the key comes from the connection's environment variable.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "capabilitypack/store_testing.h"
#include "cli/runtime.h"
#include "json/reader.h"
#include "provider/credential.h"
#include "testsupport/fake_speech.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeSpeech;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::SynthesisReply;
using testsupport::TempDir;

// The key placed in the connection's environment variable; the tests expect it in the
// Authorization header and nowhere in either output stream.
constexpr const char* kKey = "k-speak-env-secret-1";
// Built with an explicit length of 5 so the embedded NUL byte stays in the string; 5 + 3000 + 4
// gives 3009 bytes, the count the result's "bytes" member and the stderr line must show.
const std::string kAudio = std::string("ID3\x04\x00", 5) + std::string(3000, '\xfb') + "tail";

// Exit code and captured streams of one in-process run; code stays -1 until Exec stores what
// ExecuteArgs returned.
struct Ran {
  int code = -1;
  std::string out, err;
};

// The parsed speak document.
json::Value doc(const Ran& r) {
  // A parse failure is recorded as a non-fatal expectation carrying the raw output, and a default
  // Value is returned so the test can keep checking.
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v) << r.out;
  return v ? *v : json::Value();
}
std::string member(const json::Value& v, std::string_view name) {
  // Strings give their text and anything else its compact JSON, so one string comparison covers
  // every kind: the number 3009 compares as "3009" and an empty array as "[]"; a missing member
  // gives "<absent>".
  const json::Value* m = v.Find(name);
  return m == nullptr ? "<absent>" : m->IsString() ? m->text : json::Compact(*m, false);
}

// Suite-wide directories, certificate, environment and fake server are made once; each test only
// resets the fake's log and reply.
class SpeakCommand : public ::testing::Test {
 protected:
  // Held through static raw pointers so they live across every test in the suite;
  // TearDownTestSuite deletes them in the reverse order of creation.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path d = dir_->Path();
    cert_ = new testsupport::Cert(
        testsupport::MakeCert(d, "speech", testsupport::kSpeechHost, std::string("DNS:") + testsupport::kSpeechHost));
    env_ = new std::vector<std::unique_ptr<ScopedEnv>>;
    // The fake's self-signed certificate becomes the trusted roots, so HTTPS to the provider's
    // host name verifies against it.
    env_->push_back(std::make_unique<ScopedEnv>("SSL_CERT_FILE", cert_->cert.c_str()));
    // A bus address that leads nowhere leaves no secret store, so the key must come from the
    // variable set next.
    env_->push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"));
    env_->push_back(std::make_unique<ScopedEnv>(provider::CredentialEnvironmentVariable("main"), kKey));
    fake_ = new FakeSpeech(cert_->cert, cert_->key);
    fs::create_directories(d / "project");
    auto store = capabilitypack::NewManager((d / "store").string());
    ASSERT_TRUE(store);
    // The store then holds exactly the built-in pack, which the first test counts.
    ASSERT_TRUE(builtinpack::InstallMiniMax(&*store));
    // Runs through Exec, so keygen writes the signing key at Key(), the same path every later run
    // reads.
    Ran keygen = Exec({"grant", "keygen", "--read-root", d.string()});
    ASSERT_EQ(keygen.code, 0) << keygen.err;
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete env_;
    delete cert_;
    delete dir_;
  }
  void SetUp() override {
    // Each test starts with an empty request log and a successful reply carrying kAudio; cases
    // needing another reply set it themselves.
    fake_->Clear();
    fake_->Set(SynthesisReply(kAudio));
  }

  static fs::path Dir() { return dir_->Path(); }
  static std::string Key() { return (Dir() / "config" / "signing-key.json").string(); }

  // One command line in process over the suite's directories; `configure` may change the runtime.
  static Ran Exec(const std::vector<std::string>& args, const std::string& input = "",
                  const std::function<void(CommandRuntime&)>& configure = nullptr) {
    // Fresh streams per run, so out and err hold only this command's text.
    std::istringstream in(input);
    std::ostringstream out, err;
    CommandRuntime rt;
    rt.stdinStream = &in;
    rt.stdoutStream = &out;
    rt.stderrStream = &err;
    // Every directory sits under the suite directory, so all runs share one store, key, state and
    // artifact location.
    rt.signingKeyFile = Key();
    rt.capabilityStoreDir = (Dir() / "store").string();
    rt.stateDir = (Dir() / "state").string();
    rt.artifactDir = (Dir() / "artifacts").string();
    rt.platformStateDir = (Dir() / "platform").string();
    rt.runbookStateDir = (Dir() / "runbook").string();
    rt.httpClient.emplace(httpclient::ClientOptions{.connectTo = {fake_->ConnectTo()}});
    // Runs after the defaults, so it can replace any of them, as the plain-error cases do for the
    // store and signing key.
    if (configure) configure(rt);
    Ran r;
    r.code = ExecuteArgs(base::Context::Background(), rt, args);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // media speak with the usual connection, read root and output, then `extra`.
  static Ran Speak(const std::string& out, std::vector<std::string> extra, const std::string& input = "",
                   const std::function<void(CommandRuntime&)>& configure = nullptr) {
    std::vector<std::string> args = {"media", "speak", "--using", "main", "--out", out,
                                     "--read-root", (Dir() / "project").string()};
    // Extra flags follow the usual ones, so a repeated flag such as a blank --using or --out comes
    // later on the line; the plain-error cases expect that later value to be the one the command
    // sees.
    args.insert(args.end(), extra.begin(), extra.end());
    return Exec(args, input, configure);
  }

  // Null until SetUpTestSuite runs.
  static inline TempDir* dir_ = nullptr;
  static inline testsupport::Cert* cert_ = nullptr;
  static inline std::vector<std::unique_ptr<ScopedEnv>>* env_ = nullptr;
  static inline FakeSpeech* fake_ = nullptr;
};

TEST_F(SpeakCommand, FakeStandsAtTheBuiltInProvidersHost) {
  // Exactly one pack must be present, and its provider must target the host the fake stands at;
  // otherwise the connect-to routing would never be used.
  auto store = capabilitypack::NewManager((Dir() / "store").string());
  ASSERT_TRUE(store);
  auto records = store->List();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  auto pack = store->ResolveEnabled(records->front().PackRef());
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->provider->targetDomains, std::vector<std::string>{testsupport::kSpeechHost});
  EXPECT_EQ(pack->provider->transport.endpoint, std::string("https://") + testsupport::kSpeechHost);
}

// Each row: the flags beside --using/--out/--read-root and the body the provider must receive,
// byte for byte: members sorted, 1 not 1.0, <>& escaped, language_boost only when not blank.
TEST_F(SpeakCommand, PassedCallSendsTheCanonicalRequestAndWritesTheAudio) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"defaults",
       {"--text", "你好"},
       R"({"audio_setting":{"bitrate":128000,"channel":1,"format":"mp3","sample_rate":32000},"model":"speech-2.6-hd",)"
       R"("text":"你好","voice_setting":{"pitch":0,"speed":1,"vol":1,"voice_id":"male-qn-qingse"}})"},
      {"every flag",
       {"--text", " <b>Tom & Jerry</b> ", "--voice", "female-shaonv", "--model", "speech-02-turbo", "--sample-rate",
        "16000", "--bitrate", "64000", "--channel", "2", "--speed", "1.25", "--volume", "0.5", "--pitch", "-3",
        "--language", " Chinese "},
       R"({"audio_setting":{"bitrate":64000,"channel":2,"format":"mp3","sample_rate":16000},)"
       R"("language_boost":" Chinese ","model":"speech-02-turbo",)"
       R"("text":" \u003cb\u003eTom \u0026 Jerry\u003c/b\u003e ",)"
       R"("voice_setting":{"pitch":-3,"speed":1.25,"vol":0.5,"voice_id":"female-shaonv"}})"},
      {"blank language, text from standard input",
       {"--text-file", "-", "--language", "   ", "--speed", "2e0"},
       R"({"audio_setting":{"bitrate":128000,"channel":1,"format":"mp3","sample_rate":32000},"model":"speech-2.6-hd",)"
       R"("text":"第一行\n第二行","voice_setting":{"pitch":0,"speed":2,"vol":1,"voice_id":"male-qn-qingse"}})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Clears the log so Seen holds only this case's request.
    fake_->Clear();
    // Missing parents of --out are made.
    const fs::path out = Dir() / ("out" + std::to_string(i)) / "nested" / "speech.mp3";
    // Every case gets the same standard input, but only the case with --text-file - reads it.
    const Ran r = Speak(out.string(), c.flags, "  第一行\n第二行\n\n");
    ASSERT_EQ(r.code, 0) << r.err << r.out;

    const auto seen = fake_->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, testsupport::kSpeechPath);
    EXPECT_TRUE(seen[0].Header("authorization") == std::string("Bearer ") + kKey) << "another key was sent";
    // Each request carries a key of "speak-" plus 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(seen[0].Header("idempotency-key"), std::regex("speak-[0-9a-f]{32}")))
        << seen[0].Header("idempotency-key");
    // Compared byte for byte, so member order, number form and escaping all matter.
    EXPECT_EQ(seen[0].body, c.body);

    EXPECT_EQ(ReadFile(out), kAudio);
    const json::Value v = doc(r);
    EXPECT_EQ(member(v, "apiVersion"), "tarvinex.speak-result/v1");
    EXPECT_EQ(member(v, "action"), "media.speak");
    EXPECT_EQ(member(v, "outcome"), "passed");
    EXPECT_EQ(member(v, "funding"), "user_connection");
    EXPECT_EQ(member(v, "output"), out.string());
    // The reported digest must match the file actually written, not just the reply.
    EXPECT_EQ(member(v, "sha256"), testsupport::Sha256sum(out.string()));
    // The number compacts to its decimal text, 3009 for kAudio.
    EXPECT_EQ(member(v, "bytes"), std::to_string(kAudio.size()));
    EXPECT_TRUE(std::regex_match(member(v, "grantId"), std::regex("grant-[0-9a-f]{32}"))) << member(v, "grantId");
    EXPECT_EQ(member(v, "diagnostics"), "[]");
    const json::Value* cap = v.Find("capability");
    ASSERT_NE(cap, nullptr);
    EXPECT_EQ(member(*cap, "id"), "reference.minimax-audio");
    EXPECT_EQ(member(*cap, "version"), "1.0.0");
    EXPECT_TRUE(member(*cap, "digest").starts_with("sha256:"));
    const json::Value* prov = v.Find("provider");
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(member(*prov, "state"), "succeeded");
    // Exact stderr text: the funding notice, the written path with its byte count, then the usage
    // line.
    EXPECT_EQ(r.err, "正在生成，费用记在你自己的账号上……\n已生成：" + out.string() + "（" +
                         std::to_string(kAudio.size()) + " 字节）\n这次用掉 12 characters。\n");
    // The key must not leak into either stream.
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    struct stat st {};
    // lstat, so a link at the path would be seen as a link rather than its target.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    // The audio file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only speech.mp3 remains in its directory, so no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  }
}

// An existing file is replaced; a symbolic link at --out is replaced by the file, its target
// left as it was.
TEST_F(SpeakCommand, ReplacesTheOutputAndNeverWritesThroughALink) {
  const fs::path d = Dir() / "replace";
  fs::create_directories(d);
  // An existing regular file and a link to a separate file are both used as --out.
  std::ofstream(d / "old.mp3") << "old audio";
  std::ofstream(d / "victim") << "keep me";
  fs::create_symlink(d / "victim", d / "link.mp3");
  for (const char* name : {"old.mp3", "link.mp3"}) {
    SCOPED_TRACE(name);
    const Ran r = Speak((d / name).string(), {"--text", "hello"});
    ASSERT_EQ(r.code, 0) << r.err;
    // The link itself was replaced by a regular file, not followed.
    EXPECT_FALSE(fs::is_symlink(d / name));
    EXPECT_EQ(ReadFile(d / name), kAudio);
  }
  // The link's target keeps its old content.
  EXPECT_EQ(ReadFile(d / "victim"), "keep me");
  // old.mp3, victim and link.mp3 only: no temporary files remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 3);
}

// A call that does not pass: the document with the result's outcome and diagnostics, its exit
// code, exactly one advice line, and the existing output untouched.
TEST_F(SpeakCommand, FailureRepliesGiveOneAdviceLine) {
  struct Case {
    std::string name;
    testsupport::SpeechReply reply;
    std::string outcome;
    int code;
    std::string diagnostic;  // the first diagnostic's code
    std::string advice;
  };
  auto withStatus = [](int status) {
    // The same body with only a different HTTP status, so the outcome must come from the status,
    // 429 or 503.
    return testsupport::SpeechReply{status, R"({"base_resp":{"status_code":1000,"status_msg":"busy"}})"};
  };
  const std::string badHex = [] {
    // The reply for audio "abc" carries it as the hex text 616263; putting non-hex characters in
    // its place keeps the reply otherwise well formed.
    std::string body = SynthesisReply("abc").body;
    return body.replace(body.find("616263"), 6, "61zz63");
  }();
  // Only content rejection is "failed" with exit 1; every other case is "blocked" with exit 2.
  const std::vector<Case> cases = {
      {"1002 rate limited", SynthesisReply("", 1002), "blocked", 2, "provider_rate_limited",
       "请求太密集，被限流了。稍等一会儿再试。"},
      {"1004 key rejected", SynthesisReply("", 1004), "blocked", 2, "provider_credential_rejected",
       "这把 key 没有被接受。确认它没写错、没过期，也确认它能用于语音合成。"},
      {"1026 content rejected", SynthesisReply("", 1026), "failed", 1, "provider_content_rejected",
       "这段文字没有通过服务商的内容检查。"},
      {"2056 usage exhausted", SynthesisReply("", 2056), "blocked", 2, "provider_plan_usage_exhausted",
       "这个套餐的用量已经用完了。换更高的档，或等下个周期。"},
      {"9999 unknown", SynthesisReply("", 9999), "blocked", 2, "provider_response_unrecognized",
       "服务商返回了无法确认的内容，这次不算生成成功。到服务商那边核对一下这次调用。"},
      {"HTTP 429", withStatus(429), "blocked", 2, "provider_quota_unavailable", "服务商暂时不受理请求。稍等一会儿再试。"},
      {"HTTP 503", withStatus(503), "blocked", 2, "provider_transport_unavailable",
       "连不上服务商，这次没有生成。检查网络后重试。"},
      {"bad hex", {200, badHex}, "blocked", 2, "provider_artifact_invalid", "拿回来的音频数据是坏的，没有落盘。"},
      {"no usage_characters", SynthesisReply(kAudio, 0, -1), "blocked", 2, "provider_response_incomplete",
       "服务商没有回报这次的用量，为稳妥起见按未完成处理。到服务商那边核对一下这次调用。"},
  };

  const fs::path out = Dir() / "failures" / "kept.mp3";
  fs::create_directories(out.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refilled before each case, so every case starts from the same previous file.
    std::ofstream(out, std::ios::trunc) << "previous audio";
    fake_->Clear();
    fake_->Set(c.reply);
    const Ran r = Speak(out.string(), {"--text", "hello"});
    // Each failure follows exactly one request; none is retried.
    EXPECT_EQ(fake_->Seen().size(), 1u);
    const json::Value v = doc(r);
    EXPECT_EQ(member(v, "outcome"), c.outcome) << r.out;
    EXPECT_EQ(r.code, c.code);
    // Only the funding notice and one advice line reach stderr.
    EXPECT_EQ(r.err, "正在生成，费用记在你自己的账号上……\n" + c.advice + "\n");
    EXPECT_TRUE(std::regex_match(member(v, "grantId"), std::regex("grant-[0-9a-f]{32}")));
    // A failed call reports neither output nor byte count.
    EXPECT_EQ(member(v, "output"), "<absent>");
    EXPECT_EQ(member(v, "bytes"), "<absent>");
    const json::Value* diagnostics = v.Find("diagnostics");
    ASSERT_TRUE(diagnostics != nullptr && !diagnostics->items.empty()) << r.out;
    EXPECT_EQ(member(diagnostics->items[0], "code"), c.diagnostic);
    // The earlier file must survive every failure unchanged, with no extra file beside it.
    EXPECT_EQ(ReadFile(out), "previous audio");
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
  }
}

// Plain errors, each exit 3 with nothing on standard output and no request sent.
TEST_F(SpeakCommand, PlainErrorsComeBeforeAnyRequest) {
  const fs::path d = Dir() / "plain";
  fs::create_directories(d);
  // A store with two synthesis packs, b 1.0.0 and a 2.0.0.
  const std::string twoPacks = (d / "two-packs").string();
  {
    auto store = capabilitypack::NewManager(twoPacks);
    ASSERT_TRUE(store);
    namespace pt = capabilitypack::packtest;
    const auto b = pt::ProviderPack(d / "src-b", "b.speech", "1.0.0");
    const auto a = pt::ProviderPack(d / "src-a", "a.speech", "2.0.0");
    ASSERT_TRUE(store->Install(pt::InstallOf(d / "src-b", b, true)));
    ASSERT_TRUE(store->Install(pt::InstallOf(d / "src-a", a, true)));
  }
  // Both helpers return configure callbacks that copy their argument, so each case keeps its own
  // value.
  auto inStore = [](std::string dir) { return [dir](CommandRuntime& rt) { rt.capabilityStoreDir = dir; }; };
  auto withKey = [](std::string key) { return [key](CommandRuntime& rt) { rt.signingKeyFile = key; }; };
  const std::string out = (d / "o.mp3").string();
  // A path under a directory that is never created, so no signing key can be found there.
  const std::string noKey = (d / "nokey" / "signing-key.json").string();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;  // the whole line; a trailing "…" asks only for the beginning
    std::string input = "";
    std::function<void(CommandRuntime&)> configure = nullptr;
  };
  const std::vector<Case> cases = {
      {"both text sources", {"--text", "a", "--text-file", "-"}, "要合成的文字用 --text 或 --text-file 给出，二选一"},
      {"neither text source", {"--text", "  "}, "要合成的文字用 --text 或 --text-file 给出，二选一"},
      {"blank text file", {"--text-file", "-"}, "这个文件里没有文字", " \n\t \n"},
      {"blank --using", {"--text", "a", "--using", " "},
       "要用哪一把 key 必须写明：--using <名字>。这一项没有默认值，也不会替你挑"},
      {"blank --out", {"--text", "a", "--out", " "}, "音频要写到哪里必须写明：--out <文件>"},
      {"no pack", {"--text", "a"}, "这台机器上还没有能生成语音的能力包。先运行 tarvinex provider login minimax", "",
       inStore((d / "empty-store").string())},
      {"two packs", {"--text", "a"}, "有多个能生成语音的能力包，用 --capability 指定一个：a.speech@2.0.0、b.speech@1.0.0",
       "", inStore(twoPacks)},
      {"another version", {"--text", "a", "--capability", "a.speech@1.0.0"},
       "没有已启用的 a.speech@1.0.0 能提供语音合成", "", inStore(twoPacks)},
      {"unknown capability", {"--text", "a", "--capability", "other"}, "没有已启用的 other 能提供语音合成"},
      {"no signing key", {"--text", "a"}, "…（先运行 tarvinex grant keygen）", "", withKey(noKey)},
      {"no policy", {"--text", "a", "--execution-policy", (d / "none.json").string()},
       "…（先运行 tarvinex grant keygen）"},
      {"missing read root", {"--text", "a", "--read-root", (d / "gone").string()},
       "这个目录不存在：" + (d / "gone").string()},
      {"--speed NaN", {"--text", "a", "--speed", "NaN"},
       R"(invalid argument "NaN" for "--speed" flag: strconv.ParseFloat: parsing "NaN": invalid syntax)"},
      {"--volume 1e400", {"--text", "a", "--volume", "1e400"},
       R"(invalid argument "1e400" for "--volume" flag: strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"--sample-rate 12345", {"--text", "a", "--sample-rate", "12345"},
       "这些参数不被 reference.minimax-audio 接受：…"},
      {"positional argument", {"--text", "a", "extra"}, R"(unknown command "extra" for "tarvinex media speak")"},
  };
  // Fresh log each case so an empty Seen proves no request was sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Clear();
    const Ran r = Speak(out, c.args, c.input, c.configure);
    // Every plain error exits 3 and leaves standard output empty.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    if (c.message.ends_with("…")) {
      // The ellipsis is three bytes in UTF-8, so its length is taken from a std::string rather
      // than assumed to be one.
      const std::string head = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    } else if (c.message.starts_with("…")) {
      EXPECT_TRUE(r.err.ends_with(c.message.substr(std::string("…").size()) + "\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, c.message + "\n");
    }
    EXPECT_TRUE(fake_->Seen().empty());
    // Nothing is written at --out when the command stops before any request.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace tarvinex::cli
