/*
 * Describes the audio recorders this program can drive and picks one. Registry holds every row
 * with its program, systems, stop mode and argument builder; Registered keeps the rows for the
 * built system, linux, and Probe and SelectRecorder look their programs up on PATH. Each builder
 * turns a Spec (rate, channels, output path) and an optional device name into the program's
 * arguments, all writing 16-bit signed little-endian WAV. SelectRecorder takes an explicit id
 * first, otherwise the first registered recorder whose program is found and whose device need is
 * met.
 */
#include "audiocapture/recorder.h"

#include <algorithm>
#include <optional>

#include "audiocapture/error.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"

namespace tarvinex::audiocapture {

namespace {

// The system this program was built for, by the registry's names.
constexpr std::string_view kSystem = "linux";

// Shared output tail for every ffmpeg row: 2 channels at 16000 gives "-ac 2 -ar 16000 -acodec
// pcm_s16le -f wav -y <path>", where -y lets ffmpeg overwrite an existing file.
std::vector<std::string> commonOutputArguments(const Spec& s) {
  return {"-ac", std::to_string(s.channels), "-ar", std::to_string(s.sampleRateHz), "-acodec", "pcm_s16le",
          "-f", "wav", "-y", s.outputPath};
}

std::vector<std::string> ffmpegArguments(std::string_view format, std::string input, const Spec& s) {
  // The input format and source come before the output options because ffmpeg applies options to
  // the next -i or output that follows them.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", std::string(format), "-i",
                                   std::move(input)};
  for (auto& a : commonOutputArguments(s)) args.push_back(std::move(a));
  return args;
}

std::vector<std::string> ffmpegALSA(const Spec& s, std::string_view device) {
  return ffmpegArguments("alsa", device.empty() ? "default" : std::string(device), s);
}

std::vector<std::string> arecord(const Spec& s, std::string_view device) {
  std::vector<std::string> args = {"-q", "-t", "wav", "-f", "S16_LE", "-c", std::to_string(s.channels),
                                   "-r", std::to_string(s.sampleRateHz)};
  // Without a device, arecord is given no -D and uses its own default.
  if (!device.empty()) {
    args.push_back("-D");
    args.emplace_back(device);
  }
  args.push_back(s.outputPath);
  return args;
}

std::vector<std::string> ffmpegAVFoundation(const Spec& s, std::string_view device) {
  // The source is the device after a colon, ":default" when none is given.
  return ffmpegArguments("avfoundation", ":" + std::string(device.empty() ? "default" : device), s);
}

// The device argument is ignored: sox always records from its default input, -d.
std::vector<std::string> sox(const Spec& s, std::string_view) {
  return {"-q", "-d", "-t", "wav", "-r", std::to_string(s.sampleRateHz), "-c", std::to_string(s.channels),
          "-b", "16", "-e", "signed-integer", s.outputPath};
}

std::vector<std::string> ffmpegDShow(const Spec& s, std::string_view device) {
  // An empty device leaves "audio=", which is why this row requires a device and SelectRecorder
  // skips it when none is given.
  return ffmpegArguments("dshow", "audio=" + std::string(device), s);
}

std::string missingRecorderAdvice() {
  std::vector<std::string> programs;
  for (const Recorder& r : Registered()) {
    // Duplicates are dropped while keeping first-seen order, so on linux the advice lists ffmpeg,
    // arecord and sox, with ffmpeg once.
    if (std::find(programs.begin(), programs.end(), r.program) == programs.end()) programs.push_back(r.program);
  }
  // Reached only when no row lists the built system.
  if (programs.empty()) return "这台机器上没有可用的录音方式";
  std::string out = "没有找到可用的录音程序，安装其中一个后再试：";
  for (size_t i = 0; i < programs.size(); ++i) out += (i > 0 ? "、" : "") + programs[i];
  return out;
}

}  // namespace

const std::vector<Recorder>& Registry() {
  // Row order is the priority of automatic selection: on linux ffmpeg-alsa first, then arecord,
  // then sox.
  static const std::vector<Recorder> rows = {
      {"ffmpeg-alsa", "ffmpeg", {"linux"}, StopMode::kStdinQuit, false, "", ffmpegALSA, "ffmpeg，ALSA 输入"},
      {"arecord", "arecord", {"linux"}, StopMode::kInterrupt, false, "", arecord, "ALSA arecord"},
      {"ffmpeg-avfoundation", "ffmpeg", {"darwin"}, StopMode::kStdinQuit, false, "", ffmpegAVFoundation,
       "ffmpeg，AVFoundation 输入"},
      {"sox", "sox", {"linux", "darwin"}, StopMode::kInterrupt, false, "", sox, "SoX 默认输入设备"},
      {"ffmpeg-dshow", "ffmpeg", {"windows"}, StopMode::kStdinQuit, true,
       "Windows 需要指定录音设备名，可用 ffmpeg -list_devices true -f dshow -i dummy 查看，然后用 --input-device "
       "\"设备名\"",
       ffmpegDShow, "ffmpeg，DirectShow 输入"},
  };
  return rows;
}

std::vector<Recorder> Registered() {
  std::vector<Recorder> out;
  for (const Recorder& r : Registry()) {
    if (std::find(r.os.begin(), r.os.end(), kSystem) != r.os.end()) out.push_back(r);
  }
  return out;
}

// Searches the whole registry rather than the built system's rows, so an explicit id for another
// system's recorder is still returned.
const Recorder* ByID(std::string_view id) {
  for (const Recorder& r : Registry()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

std::optional<std::string> FindProgram(std::string_view program) {
  auto found = base::LookPath(program);
  // A relative result from the lookup counts as not found.
  if (!found || !base::IsAbs(*found)) return std::nullopt;
  return found;
}

std::vector<Availability> Probe() {
  std::vector<Availability> out;
  for (const Recorder& r : Registered()) {
    Availability a{r.id, r.program, r.Description(), false, ""};
    if (FindProgram(r.program)) {
      a.available = true;
      // The program is there, but a device must be named; the hint explains how.
      if (r.requiresDevice) a.detail = r.deviceHint;
    } else {
      a.detail = "未安装 " + r.program;
    }
    out.push_back(std::move(a));
  }
  return out;
}

bool ValidDeviceName(std::string_view name) {
  // At most 128 bytes of ASCII letters, digits and " ()._:@,+-": "USB Audio (hw:1,0)" passes,
  // while a quote or a slash fails.
  if (name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(" ()._:@,+-").find(c) != std::string_view::npos;
  });
}

base::Expected<Recorder> SelectRecorder(std::string_view id, std::string_view device) {
  // A blank id means automatic selection; a given id is trimmed for the lookup but quoted as given
  // in the error.
  if (!base::IsBlank(id)) {
    const Recorder* r = ByID(base::TrimSpace(id));
    if (r == nullptr) return base::Fail(MakeError(kInvalid, "audio_recorder_unknown", "没有这个录音后端：" + std::string(id)));
    return *r;
  }
  for (const Recorder& r : Registered()) {
    // A recorder that needs a device qualifies only when a non-blank device was passed.
    if (FindProgram(r.program) && (!r.requiresDevice || !base::IsBlank(device))) return r;
  }
  // Nothing usable: an unavailable error whose message lists the programs to install.
  return base::Fail(MakeError(kUnavailable, "audio_recorder_unavailable", missingRecorderAdvice()));
}

}  // namespace tarvinex::audiocapture
