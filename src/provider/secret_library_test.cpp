// Loading libsecret at first use: what the loader says when it cannot, that nothing loads it
// before the store is used, and that a store without its library is unavailable, not a crash.

#include "provider/secret_library.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/process.h"
#include "provider/credential.h"
#include "testsupport/peers.h"

extern char** environ;

namespace tarvinex::provider {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using testsupport::TempDir;

bool secretMapped() {
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return maps.find("libsecret-1") != std::string::npos || maps.find("libgio-2.0") != std::string::npos;
}

// The child's part: the store is made and used with a bus that does not exist.
int childMain(const std::string& mode) {
  const auto ctx = base::Context::Background();
  SystemCredentialStore store;
  if (mode == "lazy" && secretMapped()) return std::puts("libsecret mapped before any use"), 1;
  auto resolved = store.Resolve(ctx, "h");
  std::printf("%s\n", resolved ? "resolved" : resolved.error().Message().c_str());
  auto exists = store.Exists(ctx, "h");
  std::printf("%s\n", exists ? "answered" : exists.error().Message().c_str());
  if (mode == "lazy" && !secretMapped()) return std::puts("libsecret not mapped after use"), 1;
  return 0;
}

[[maybe_unused]] const bool kChild = [] {
  const char* mode = std::getenv("TARVINEX_SECRET_LIBRARY_TEST_CHILD");
  if (mode == nullptr) return false;
  int code = childMain(mode);
  std::fflush(stdout);
  std::_Exit(code);
}();

base::ProcessResult runChild(const std::string& mode, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  }
  env.push_back("TARVINEX_SECRET_LIBRARY_TEST_CHILD=" + mode);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = base::RunProcess(base::Context::Background(), base::ProcessOptions{.path = self,
                                                                              .argv = {self},
                                                                              .env = env,
                                                                              .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

std::string zlibPath() {
  void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  Dl_info info{};
  if (h == nullptr || dladdr(dlsym(h, "zlibVersion"), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(SecretLibrary, SaysWhatTheLoaderMissed) {
  const std::string zlib = zlibPath();
  ASSERT_FALSE(zlib.empty());
  struct Case {
    std::string soname;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"libtarvinex-absent.so.0", "libtarvinex-absent.so.0: cannot open shared object file: No such file or directory"},
      {zlib, zlib + ": undefined symbol: secret_service_get_sync"},
      {internal::kSecretSoname, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soname);
    auto lib = internal::OpenSecretLibrary(c.soname.c_str());
    EXPECT_EQ(lib ? std::string() : lib.error().Message(), c.error);
  }
}

// Making the store loads nothing; its first use does, and a bus that is not there is unavailable.
TEST(SecretLibrary, LoadsAtFirstUse) {
  auto r = runChild("lazy", {});
  EXPECT_EQ(r.FailureText(), "") << r.stdoutData << r.stderrData;
  EXPECT_EQ(r.stdoutData, "credential is unavailable\ncredential is unavailable\n");
}

// A libsecret-1.so.0 that lacks libsecret's functions (a copy of zlib found first) makes the store
// unavailable, and nothing crashes.
TEST(SecretLibrary, ABrokenLibraryMakesTheStoreUnavailable) {
  TempDir dir;
  const std::string zlib = zlibPath();
  ASSERT_FALSE(zlib.empty());
  fs::copy_file(zlib, dir.Path() / internal::kSecretSoname);
  auto r = runChild("broken", {"LD_LIBRARY_PATH=" + dir.Path().string()});
  EXPECT_EQ(r.FailureText(), "") << r.stdoutData << r.stderrData;
  EXPECT_EQ(r.stdoutData, "credential is unavailable\ncredential is unavailable\n");
}

}  // namespace
}  // namespace tarvinex::provider
