#include <csignal>

#include "cli/runtime.h"

int main(int argc, char** argv) {
  // A reader that goes away must not kill the program halfway through a document.
  std::signal(SIGPIPE, SIG_IGN);
  return tarvinex::cli::Execute(argc, argv);
}
