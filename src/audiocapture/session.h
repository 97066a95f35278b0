#pragma once
// One recording: an outside recorder program started as a child, writing a WAV file, stopped on
// request or by itself after a maximum duration, or aborted.
//
// The recorder stays in the program's process group (an interrupt typed at the terminal reaches
// it too, and it finishes its file), dies with the thread that started it, starts with default
// signal dispositions and a file-creation mask of 077, reads its standard input from a pipe
// ("stdin-quit" recorders) or /dev/null, never the terminal, and gets only the recording
// environment. Its standard output is discarded and the first 64 KiB of its standard error are
// kept. Signals go through a pidfd, so none can reach a process that took the number of a
// recorder already reaped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audiocapture/recorder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tarvinex::audiocapture {

struct Options {
  std::string outputPath;  // absolute path of the WAV file to write
  int64_t sampleRateHz = 0;  // 1 to 384,000
  int64_t channels = 0;      // 1 to 8
  std::string device;      // empty: the recorder's default
  std::string recorderID;  // blank: automatic choice
  std::chrono::nanoseconds maxDuration{0};  // when positive, the recording stops by itself after this long
  std::function<base::Time()> now;          // the system clock when empty
};

// The variables the recorder may see, "NAME=value" for each one set here (even to an empty
// value), in a fixed order; no other variable reaches it.
std::vector<std::string> RecordingEnvironment();

// One running recording. The stop request and the wait for the recorder each happen once,
// whoever asks first: the caller or the maximum-duration watcher. Start, Stop and Abort belong
// to the caller's thread; the watcher and the waiter are the session's own threads, joined
// before it goes. A session dropped without Stop or Abort kills and reaps its recorder.
class Session {
 public:
  Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  const audiocapture::Recorder& Recorder() const;
  base::Time StartedAt() const;  // in UTC, read right after the recorder started

  // Asks the recorder to stop and waits up to `limit` (0 or less: 15 s) for it to end. The path
  // of the recording when the file holds more than a bare WAV header; else the file is removed
  // and the error is unavailable "audio_recording_empty". A recorder that does not end in time
  // is killed and its file left: unavailable "audio_recorder_stop_timeout". A failure to send
  // the stop request comes back unchanged, before any waiting.
  base::Expected<std::string> Stop(std::chrono::nanoseconds limit);

  // Kills the recorder, waits for it and removes the file; errors are ignored.
  void Abort();

  struct State;

 private:
  friend base::Expected<Session> Start(const base::Context& ctx, const Options& options);
  std::unique_ptr<State> s_;
};

// Starts a recording. The recorder is bound to ctx: when it ends, the recorder is killed. Errors
// are audiocapture errors (see error.h), invalid for a request that cannot be met as asked.
base::Expected<Session> Start(const base::Context& ctx, const Options& options);

}  // namespace tarvinex::audiocapture
