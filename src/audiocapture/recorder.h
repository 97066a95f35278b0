#pragma once
// The registry of outside recorder programs this system knows: on which systems they work, how
// they are started and stopped. Every one writes a 16-bit signed little-endian PCM WAV file.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "json/bind.h"

namespace tarvinex::audiocapture {

enum class StopMode {
  kStdinQuit,  // "stdin-quit": "q" and a line feed on the recorder's standard input
  kInterrupt,  // "interrupt": the interrupt signal
};

// What an argument builder gets.
struct Spec {
  std::string outputPath;
  int sampleRateHz = 0;
  int channels = 0;
  std::string device;  // trimmed; empty means the recorder's default
};

struct Recorder {
  std::string id;
  std::string program;          // found through the executable search path
  std::vector<std::string> os;  // "linux", "darwin", "windows"
  StopMode stop = StopMode::kInterrupt;
  bool requiresDevice = false;
  std::string deviceHint;  // what to tell the user when the device is missing
  std::vector<std::string> (*buildArguments)(const Spec& spec, std::string_view device) = nullptr;
  std::string descriptionText;

  const std::string& Description() const { return descriptionText; }
};

// One probed recorder.
struct Availability {
  std::string id;
  std::string program;
  std::string description;
  bool available = false;
  std::string detail;

  static constexpr std::string_view kJsonName = "Availability";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Availability::id), json::Field("program", &Availability::program),
                           json::Field("description", &Availability::description),
                           json::Field("available", &Availability::available),
                           json::OptField("detail", &Availability::detail));
  }
};

// Every row, in registry order (which decides automatic choice and probing).
const std::vector<Recorder>& Registry();
// The rows of the running system, in registry order; on Linux "ffmpeg-alsa", "arecord", "sox".
std::vector<Recorder> Registered();
// The row with exactly this identifier, whatever its systems; nullptr when none.
const Recorder* ByID(std::string_view id);

// One row per recorder of the running system, in registry order.
std::vector<Availability> Probe();

// Empty, or 1 to 128 characters each an ASCII letter, digit, space or one of ( ) . _ : @ , + -.
bool ValidDeviceName(std::string_view name);

// The recorder for an identifier (blank: the first of this system that is installed and has the
// device it needs). Errors: invalid "audio_recorder_unknown", unavailable "audio_recorder_unavailable".
base::Expected<Recorder> SelectRecorder(std::string_view id, std::string_view device);

// The program's absolute path on the executable search path. One found only through a relative
// entry would be a program of the current directory: it counts as not installed.
std::optional<std::string> FindProgram(std::string_view program);

}  // namespace tarvinex::audiocapture
