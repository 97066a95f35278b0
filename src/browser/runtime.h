#pragma once
// The browser runtime: one isolated headless Chromium per run, driven over a private DevTools
// pipe (no listening port), in its own process group that is killed and reaped before the
// profile directory is removed. Nothing of a run outlives it.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "localaction/browser_runtime.h"

namespace tarvinex::browser {

// Written into results, artifact metadata and baseline manifests, and compared when a baseline
// is reused: change them whenever the driver or the capture method changes.
inline constexpr std::string_view kDriver = "tarvinex-devtools-pipe";
inline constexpr std::string_view kDriverVersion = "1.0.0";
inline constexpr std::string_view kCaptureAlgorithm = "element-clip-png-scale1-v1";

// The first usable program of /usr/bin/google-chrome, /usr/bin/google-chrome-stable,
// /usr/bin/chromium and /usr/bin/chromium-browser (exists through links, not a directory, some
// execute bit), or "".
std::string DiscoverExecutable();

class Runtime final : public localaction::BrowserRuntime {
 public:
  // Unavailable unless the path is absolute and usable.
  explicit Runtime(const std::string& executable);

  localaction::BrowserRuntimeDescriptor Descriptor() override;
  // Always a BrowserRuntimeError on failure; on success every requested id has its entry.
  base::Expected<localaction::BrowserRuntimeResponse> Run(const base::Context& ctx,
                                                          const localaction::BrowserRuntimeRequest& req) override;

 private:
  std::string executable_;
  std::shared_mutex mu_;
  std::string browserVersion_;
};

// The runtime of the machine's browser; never fails, and starts nothing.
std::shared_ptr<localaction::BrowserRuntime> NewRuntime();
// The same for a given program (tests reach stand-ins this way).
std::shared_ptr<localaction::BrowserRuntime> NewRuntime(const std::string& executable);

}  // namespace tarvinex::browser
