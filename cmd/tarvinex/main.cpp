#include <csignal>

#include "cli/runtime.h"
#include "cli/stop_signals.h"

int main(int argc, char** argv) {
  // First, before any thread starts: SIGINT, SIGTERM and SIGHUP become the cancellation of the
  // root context, taken on one thread.
  tarvinex::cli::StopSignals stop;
  // A reader that goes away must not kill the program halfway through a document.
  std::signal(SIGPIPE, SIG_IGN);
  const int code = tarvinex::cli::Execute(stop.Root(), argc, argv);
  // A stop signal was taken: the program ends by it (no document was written after it).
  stop.EndIfTaken();
  return code;
}
