#pragma once
// For keyring test programs: before any test runs, the program starts itself again inside
// src/provider/testdata/keyring-session.sh (a private D-Bus session with its own gnome-keyring
// and home), which marks the environment so that the second start runs the tests. The wrapper
// picks the store by the test's name (*NoStore*, *LockedStore*, else an unlocked empty one), so
// each test needs its own process, as ctest runs them. Declare one object of this type at
// namespace scope in the test program.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvinex::testsupport {

struct InKeyringSession {
  InKeyringSession() {
    if (std::getenv("TARVINEX_KEYRING_SESSION") != nullptr) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t start = 0; start < cmdline.size();) {
      const size_t end = cmdline.find('\0', start);
      args.push_back(cmdline.substr(start, end - start));
      start = end + 1;
    }
    const std::string wrapper = std::string(TARVINEX_SOURCE_DIR) + "/src/provider/testdata/keyring-session.sh";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) std::_Exit(127);
    self[n] = '\0';
    std::vector<char*> argv = {const_cast<char*>(wrapper.c_str()), self};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
    argv.push_back(nullptr);
    execv(wrapper.c_str(), argv.data());
    std::perror("keyring-session.sh");
    std::_Exit(127);
  }
};

}  // namespace tarvinex::testsupport
