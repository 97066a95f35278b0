#pragma once
// Switches of the file layer that only its tests turn: they take the code down paths that this
// machine's kernel and file systems would not take by themselves, or stop it at chosen steps.

#include <atomic>
#include <string_view>

namespace tarvinex::base::file_internal {

// OpenBeneath walks component by component as on a kernel without openat2.
extern std::atomic<bool> forceBeneathFallback;
// PendingFile uses a named temporary file as on a file system without O_TMPFILE.
extern std::atomic<bool> forceNamedTemp;

// Called by PendingFile before each step that changes the disk ("create", "write", "sync",
// "link", "rename", "syncdir"), so that a crash test can stop or kill the process there.
using StepHook = void (*)(std::string_view step);
extern std::atomic<StepHook> stepHook;

inline void Step(std::string_view step) {
  if (StepHook h = stepHook.load(std::memory_order_relaxed)) h(step);
}

}  // namespace tarvinex::base::file_internal
