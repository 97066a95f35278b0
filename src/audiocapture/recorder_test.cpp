// The registry as the machine offers it: probing, choosing a recorder and refusing requests that
// cannot be met, before and without any recorder running.

#include <gtest/gtest.h>

#include "audiocapture/error.h"
#include "audiocapture/standin_test.h"
#include "json/bind.h"

namespace tarvinex::audiocapture {
namespace {

// Collects the identifiers in row order, so the comparisons below check order as well as
// membership.
std::vector<std::string> ids(const std::vector<Recorder>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

TEST(Registry, RowsOfThisSystem) {
  // Registry lists every system's rows, while Registered keeps only those of the running system,
  // in the same relative order.
  EXPECT_EQ(ids(Registry()),
            (std::vector<std::string>{"ffmpeg-alsa", "arecord", "ffmpeg-avfoundation", "sox", "ffmpeg-dshow"}));
  EXPECT_EQ(ids(Registered()), (std::vector<std::string>{"ffmpeg-alsa", "arecord", "sox"}));
  // ByID also finds a row of another system.
  ASSERT_NE(ByID("ffmpeg-dshow"), nullptr);
  EXPECT_EQ(ByID("ffmpeg-dshow")->Description(), "ffmpeg，DirectShow 输入");
  EXPECT_EQ(ByID("ffmpeg-dshow")->deviceHint,
            "Windows 需要指定录音设备名，可用 ffmpeg -list_devices true -f dshow -i dummy 查看，然后用 --input-device \"设备名\"");
  // Identifiers match exactly: a different case finds nothing.
  EXPECT_EQ(ByID("ARECORD"), nullptr);
}

TEST(Registry, ValidDeviceName) {
  // Both ends of the length range are accepted: the empty name and a name of exactly 128
  // characters.
  for (const std::string& ok : std::vector<std::string>{"", "default", "hw:1,0", "Mic (USB) +2 _x@y.z-w", std::string(128, 'a')}) {
    EXPECT_TRUE(ValidDeviceName(ok)) << ok;
  }
  // Rejected for one more character than the limit, a slash, a line feed, an embedded NUL kept by
  // the length-3 constructor, non-ASCII letters and shell metacharacters.
  for (const std::string& bad : {std::string(129, 'a'), std::string("hw/0"), std::string("a\nb"), std::string("a\0b", 3),
                          std::string("麦克风"), std::string("$(x)"), std::string("a;b")}) {
    EXPECT_FALSE(ValidDeviceName(bad)) << bad;
  }
}

class Probing : public StandIns {};

TEST_F(Probing, WithoutAnyRecorder) {
  // With an empty search path no program is found, so every row of this system is unavailable with
  // a "not installed" detail naming its program.
  testsupport::ScopedEnv empty("PATH", "");
  auto rows = Probe();
  auto doc = json::Marshal(rows);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"([{"id":"ffmpeg-alsa","program":"ffmpeg","description":"ffmpeg，ALSA 输入","available":false,"detail":"未安装 ffmpeg"},)"
            R"({"id":"arecord","program":"arecord","description":"ALSA arecord","available":false,"detail":"未安装 arecord"},)"
            R"({"id":"sox","program":"sox","description":"SoX 默认输入设备","available":false,"detail":"未安装 sox"}])");
  // A blank identifier asks for automatic choice, which fails listing the programs in registry
  // order.
  auto none = Start(base::Context::Background(), Opts(""));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(),
            "audio_recorder_unavailable: 没有找到可用的录音程序，安装其中一个后再试：ffmpeg、arecord、sox");
  EXPECT_EQ(Detail(none.error()).kind, "unavailable");
}

TEST_F(Probing, AutomaticChoiceFollowsTheRegistry) {
  // With ffmpeg missing, the first row stays unavailable and automatic choice falls to arecord,
  // the first installed row.
  Install("arecord", behaviour::kUntilInterrupt);
  Install("sox", behaviour::kUntilInterrupt);
  auto rows = Probe();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].available);
  EXPECT_TRUE(rows[1].available);
  EXPECT_EQ(rows[1].detail, "");
  EXPECT_TRUE(rows[2].available);
  auto chosen = SelectRecorder("", "");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->id, "arecord");
  Install("ffmpeg", behaviour::kUntilQuit);
  // A whitespace-only identifier still means automatic choice, which now takes ffmpeg-alsa because
  // it comes first in the registry.
  chosen = SelectRecorder(" ", "");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->id, "ffmpeg-alsa");
}

// A recorder found only through a relative PATH entry would be a program of the working
// directory: it counts as not installed.
TEST_F(Probing, RelativePathEntriesDoNotCount) {
  Install("arecord", behaviour::kUntilInterrupt);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.Path());
  {
    // Every entry here is relative: "bin", the empty entry and ".".
    testsupport::ScopedEnv relative("PATH", "bin::.");
    auto rows = Probe();
    EXPECT_FALSE(rows[1].available);
    EXPECT_EQ(rows[1].detail, "未安装 arecord");
    auto s = Start(base::Context::Background(), Opts("arecord"));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), "audio_recorder_unavailable: 找不到录音程序 arecord，安装后再试");
  }
  // Restored before the final check so later tests run in the usual directory.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(Log("arecord", "argv")));
}

struct Refusal {
  std::string name;
  Options options;
  std::string kind;
  std::string text;
};

// Refused before any recorder runs; none is installed but arecord, which would log its start.
TEST_F(Probing, RefusedRequests) {
  Install("arecord", behaviour::kUntilInterrupt);
  const std::string out = Out();
  // Builds the default options and changes one field, so each case fails for just one reason.
  auto with = [&](auto change) {
    Options o = Opts("");
    change(o);
    return o;
  };
  // The rate limits are 1 to 384000 and the channel limits 1 to 8, so 0, 384001, 0 and 9 sit just
  // outside. The relative path with an unknown recorder shows the path check runs before recorder
  // selection. A device of two spaces passes the character check but trims to empty, which the
  // dshow row refuses. The unknown identifier is reported untrimmed. An output path below the
  // arecord file cannot get its directory created.
  const std::vector<Refusal> cases = {
      {"rate 0", with([](Options& o) { o.sampleRateHz = 0; }), "invalid",
       "audio_sample_rate_invalid: the requested sample rate is not usable"},
      {"rate 384001", with([](Options& o) { o.sampleRateHz = 384001; }), "invalid",
       "audio_sample_rate_invalid: the requested sample rate is not usable"},
      {"no channels", with([](Options& o) { o.channels = 0; }), "invalid",
       "audio_channels_invalid: the requested channel count is not usable"},
      {"9 channels", with([](Options& o) { o.channels = 9; }), "invalid",
       "audio_channels_invalid: the requested channel count is not usable"},
      {"relative path", with([](Options& o) { o.outputPath = "voice-capture/sample-1.wav", o.recorderID = "nope"; }),
       "invalid", "audio_output_path_invalid: the recording path must be absolute"},
      {"empty path", with([](Options& o) { o.outputPath = ""; }), "invalid",
       "audio_output_path_invalid: the recording path must be absolute"},
      {"device with a slash", with([](Options& o) { o.device = "hw/0"; }), "invalid",
       "audio_device_name_invalid: the device name contains characters that are not accepted"},
      {"device of 129", with([](Options& o) { o.device = std::string(129, 'x'); }), "invalid",
       "audio_device_name_invalid: the device name contains characters that are not accepted"},
      {"capitals", with([](Options& o) { o.recorderID = "ARECORD"; }), "invalid",
       "audio_recorder_unknown: 没有这个录音后端：ARECORD"},
      {"unknown kept untrimmed", with([](Options& o) { o.recorderID = " nope "; }), "invalid",
       "audio_recorder_unknown: 没有这个录音后端： nope "},
      {"device required", with([](Options& o) { o.recorderID = "ffmpeg-dshow", o.device = "  "; }), "unavailable",
       "audio_device_required: " + ByID("ffmpeg-dshow")->deviceHint},
      {"program missing", with([](Options& o) { o.recorderID = "sox"; }), "unavailable",
       "audio_recorder_unavailable: 找不到录音程序 sox，安装后再试"},
      {"directory under a file", with([&](Options& o) { o.outputPath = (dir_.Path() / "bin" / "arecord" / "x.wav").string(); }),
       "unavailable", "audio_output_directory_unavailable: 录音目录无法创建"},
  };
  // Each refusal is checked three ways: the full message, the kind both from the detail and from
  // the error, and the code joined to the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Start(base::Context::Background(), c.options);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), c.text);
    const Error& d = Detail(s.error());
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(s.error().Kind(), c.kind);
    EXPECT_EQ(d.code + ": " + d.message, c.text);
  }
  // No refusal started the recorder or created any directory under the fixture's "rec" path.
  EXPECT_FALSE(fs::exists(Log("arecord", "argv")));
  EXPECT_FALSE(fs::exists(dir_.Path() / "rec"));
}

TEST_F(Probing, StartFailure) {
  // A script whose interpreter does not exist is found and executable, so the search succeeds but
  // starting the process fails.
  std::ofstream(bin_ / "sox") << "#!/nonexistent/interpreter\n";
  // Owner permissions make the script executable, so FindProgram counts sox as installed.
  fs::permissions(bin_ / "sox", fs::perms::owner_all);
  auto s = Start(base::Context::Background(), Opts("sox"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "audio_recorder_start_failed: 录音进程无法启动：sox");
  EXPECT_EQ(Detail(s.error()).kind, "unavailable");
}

}  // namespace
}  // namespace tarvinex::audiocapture
