#pragma once
// The standard tools tests compare against, run for real: sha256sum and git.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace tarvinex::testsupport {

// What sha256sum prints for the file, as digest text.
inline std::string Sha256sum(const std::string& path) {
  auto r = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/sha256sum", .argv = {"sha256sum", path}});
  EXPECT_TRUE(r && r->FailureText().empty()) << path;
  if (!r || r->stdoutData.size() < 64) return "";
  return "sha256:" + r->stdoutData.substr(0, 64);
}

// Runs git in dir the way a user would, with who commits and the file transport for submodules.
inline std::string Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@e", "-c", "protocol.file.allow=always",
                                   "-c", "init.defaultBranch=main", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/git", .argv = argv});
  EXPECT_TRUE(r && r->FailureText().empty()) << args[0] << ": " << (r ? r->stderrData : r.error().Message());
  return r ? r->stdoutData : "";
}

// Every name below dir, relative to it, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarvinex::testsupport
