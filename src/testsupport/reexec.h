#pragma once
// For test programs that must run inside a wrapper (a private D-Bus session, a network
// namespace): before any test runs, the program starts itself again under the wrapper, which marks
// the environment so that the second start runs the tests.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarvinex::testsupport {

// Unless `marker` is set in the environment, replaces the process with `wrapper` followed by this
// program and its arguments. A listing of the tests (--gtest_list_tests) runs without the wrapper.
inline void ReexecUnder(const char* marker, const std::vector<std::string>& wrapper) {
  if (std::getenv(marker) != nullptr) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < cmdline.size();) {
    const size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  for (const auto& a : args) {
    if (a.starts_with("--gtest_list_tests")) return;
  }
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::_Exit(127);
  self[n] = '\0';
  std::vector<std::string> all = wrapper;
  all.emplace_back(self);
  all.insert(all.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  std::perror(argv[0]);
  std::_Exit(127);
}

}  // namespace tarvinex::testsupport
