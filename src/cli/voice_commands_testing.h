#pragma once
// For the voice command tests: `voice` command lines run in process against the fake media
// service (a voice tier with an enrolment block, a stored sign-in), standard input typed like a
// person who waits for the recorder before pressing Enter, stand-in recorders on a test PATH that
// copy a prepared take, and WAV fixtures made by sox.

#include <gtest/gtest.h>

#include <functional>
#include <streambuf>

#include "audiocapture/error.h"  // standin_test.h uses it
#include "audiocapture/standin_test.h"
#include "base/process.h"
#include "cli/runtime.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/media_testing.h"
#include "platform/token.h"
#include "testsupport/fake_media.h"
#include "testsupport/json_path.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::cli::testing {

namespace fs = std::filesystem;

inline constexpr const char* kConsentText = "我确认这是我本人的声音，同意用它训练一个只归我使用的音色。";

// The enrolment block of the voice tiers: 16 kHz mono WAV of 2 to 30 s.
inline std::string EnrollmentBlock() {
  return std::string(R"({"consent":{"version":"c-2026-03","text":"  )") + kConsentText +
         R"( "},"script":{"id":"s1","language":"zh","paragraphs":["今天天气很好。"," ","我们去公园散步吧。"]},
  "sample":{"container":[" WAV "],"sampleRateHz":{"min":16000},"channels":[1],"bitDepth":[16],
            "durationSeconds":{"min":2,"max":30},"maxBytes":4000000,
            "quality":{"maxSilenceRatio":0.5,"maxClippingRatio":0.01,"minPeakDbfs":-30}}})";
}

inline std::string VoiceCatalog() {
  return R"({"catalogVersion":"2026-03","tiers":[
    {"id":"voice-clone-default","title":"声音复刻","endpoint":"/v1/media/voice/jobs","fundingModes":["platform_points"],
     "enrollment":)" +
         EnrollmentBlock() + R"(},
    {"id":"voice-clone-off","enabled":false,"disabledCode":"maintenance","endpoint":"/v1/media/voice/jobs",
     "enrollment":)" +
         EnrollmentBlock() + R"(},
    {"id":"speech.hd","endpoint":"/v1/media/speech/jobs","fundingModes":["platform_points"]}]})";
}

// Standard input as a person types it: each piece is handed to the program only when it asks for
// more input and the piece's gate (if any) holds, so "Enter to stop" comes after the recorder has
// started. A piece with no text ends the input once its gate holds.
class TypedInput : public std::streambuf {
 public:
  struct Piece {
    std::string text;
    std::function<bool()> gate;
  };
  explicit TypedInput(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (next_ >= pieces_.size()) return traits_type::eof();
    Piece& p = pieces_[next_++];
    if (p.gate) {
      // A loaded machine may take its time to start a recorder; a gate that holds ends the wait.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!p.gate() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(p.gate()) << "the recorder never got ready";
    }
    if (p.text.empty()) {
      next_ = pieces_.size();
      return traits_type::eof();
    }
    current_ = p.text;
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::vector<Piece> pieces_;
  size_t next_ = 0;
  std::string current_;
};

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  json::Value doc;

  // A member by a dotted path, as testsupport::JSONAt gives it.
  std::string At(std::string_view path) const { return testsupport::JSONAt(doc, path); }
  std::string Diagnostic() const { return At("diagnostics.0.code") + ": " + At("diagnostics.0.message"); }
  bool Printed(std::string_view text) const { return err.find(text) != std::string::npos; }
};

class VoiceCommands : public audiocapture::StandIns {
 protected:
  void SetUp() override {
    StandIns::SetUp();
    state_ = (dir_.Path() / "platform").string();
    artifacts_ = (dir_.Path() / "artifacts").string();
    takes_ = dir_.Path() / "takes";
    fs::create_directories(takes_);
    fake_.Set("GET", "/v1/media/capabilities", VoiceCatalog());
    auto store = platform::TokenStore::New(state_);
    ASSERT_TRUE(store);
    platform::Token t;
    t.origin = kAccount;
    t.accessToken = platform::testing::kMediaToken;
    t.scopes = {"media.generate", "media.voice.clone"};
    t.expiresAt = base::Time::FromUnix(4'102'444'800, 0);  // 2100
    t.obtainedAt = base::Time::Now();
    ASSERT_TRUE(store->Save(t));
  }

  // `voice ...` with standard input typed as given and the artifact directory of the test
  // unless the arguments name one.
  Ran Run(std::vector<std::string> args, std::vector<TypedInput::Piece> input = {}) {
    TypedInput typed(std::move(input));
    std::istream in(&typed);
    std::ostringstream out, err;
    CommandRuntime rt;
    rt.stdinStream = &in;
    rt.stdoutStream = &out;
    rt.stderrStream = &err;
    rt.platformStateDir = state_;
    rt.artifactDir = artifacts_;
    rt.accountBaseURL = kAccount;
    rt.mediaBaseURL = fake_.URL();
    args.insert(args.begin(), "voice");
    Ran r;
    r.code = ExecuteArgs(base::Context::Background(), rt, args);
    r.out = out.str();
    r.err = err.str();
    if (!r.out.empty()) {
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
      auto v = json::Parse(r.out);
      EXPECT_TRUE(v) << r.out;
      if (v) r.doc = *v;
      EXPECT_EQ(r.At("apiVersion"), "tarvinex.platform-media/v1");
    }
    return r;
  }

  // Enter, typed once the recorder of attempt k has started.
  TypedInput::Piece StopWhenRecording(int k, std::string text = "\n") {
    const fs::path ready = dir_.Path() / ("ready-sample-" + std::to_string(k) + ".wav");
    return {std::move(text), [ready] { return fs::exists(ready); }};
  }

  // A stand-in recorder that writes the prepared take of its attempt (TakePath), or nothing
  // when there is none, and then records until asked to stop: interrupted like arecord and
  // sox, or "q" on standard input like ffmpeg.
  void InstallRecorder(const std::string& program) {
    std::string body =
        "name=$(basename \"$out\")\n"
        "[ -f \"$D/takes/$name\" ] && cp \"$D/takes/$name\" \"$out\"\n"
        ": > \"$D/ready-$name\"\n";
    body += program == "ffmpeg" ? "IFS= read -r line\nprintf '%s\\n' \"$line\" >> \"$D/$N.input\"\nexit 0\n"
                                : "while [ $stop = 0 ]; do sleep 0.01; done\nexit 1\n";
    Install(program, body);
  }
  // No stand-in installed, no take prepared, no recorder seen ready: a fresh case of a table.
  void ResetStandIns() {
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    fs::remove_all(takes_);
    fs::create_directories(takes_);
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      if (e.path().filename().string().starts_with("ready-")) fs::remove(e.path());
    }
  }

  fs::path TakePath(int k) const { return takes_ / ("sample-" + std::to_string(k) + ".wav"); }

  // A 16 kHz mono 16-bit WAV made by sox: `seconds` of a 440 Hz tone at `volume`.
  std::string Wav(const std::string& name, const std::string& seconds, const std::string& volume = "0.5") const {
    const std::string path = (dir_.Path() / name).string();
    auto r =
        base::RunProcess(base::Context::Background(), {.path = "/usr/bin/sox",
                                                       .argv = {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path,
                                                                "synth", seconds, "sine", "440", "vol", volume}});
    EXPECT_TRUE(r && r->FailureText().empty()) << name;
    return path;
  }
  void Take(int k, const std::string& wav) const {
    fs::copy_file(wav, TakePath(k), fs::copy_options::overwrite_existing);
  }

  std::string CaptureDir() const { return artifacts_ + "/voice-capture"; }

  static constexpr const char* kAccount = "http://127.0.0.1:9";
  testsupport::FakeMedia fake_;
  std::string state_, artifacts_;
  fs::path takes_;
};

// With nginx over TLS as the object storage the upload slot points to; the enrolment job is
// answered with "j-7".
class VoiceCaptureUpload : public VoiceCommands {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir();
    nginx_ = new testsupport::Nginx(tmp_->Path());
    ASSERT_TRUE(nginx_->Ready());
    trust_ = new testsupport::ScopedEnv("SSL_CERT_FILE", nginx_->CertFile().c_str());
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete nginx_;
    delete tmp_;
  }
  void SetUp() override {
    VoiceCommands::SetUp();
    Slot("/voice/stored.wav");
    fake_.Set("POST", "/v1/media/voice/jobs",
              testsupport::JobData("j-7", "accepted", R"(,"fundingMode":"platform_points")"), 201);
  }
  void Slot(const std::string& path) {
    fake_.Set("POST", "/v1/media/uploads",
              R"({"artifactRef":"art-1","uploadUrl":")" + nginx_->URL(path) + R"(","acceptedMime":["audio/wav"]})");
  }
  std::string Stored() const { return testsupport::ReadFile(nginx_->Root() / "voice" / "stored.wav"); }
  // The enrolment job requests' Idempotency-Key headers and sample digests, in order.
  std::vector<std::string> Jobs() {
    std::vector<std::string> out;
    for (auto& j : fake_.Requests("/v1/media/voice/jobs")) {
      auto body = json::Parse(j.body);
      const json::Value* sample = body ? body->Find("sample") : nullptr;
      out.push_back(j.headers["idempotency-key"] + " " + (sample ? sample->Find("sha256")->text : "?"));
    }
    return out;
  }

  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline testsupport::Nginx* nginx_ = nullptr;
  static inline testsupport::ScopedEnv* trust_ = nullptr;
};

}  // namespace tarvinex::cli::testing
