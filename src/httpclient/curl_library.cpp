/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers with dlsym, so
 * callers use curl only through `CurlLibrary`. `resolve` shares one error string across all
 * lookups: after the first symbol fails, the remaining lookups do nothing, and `OpenCurlLibrary`
 * reports that first failure. When a lookup fails the handle is closed; on success it is kept
 * open, because the table points into it. `Curl()` opens the library and runs curl_global_init
 * once per process, then hands every caller the same table or the same error.
 */
#include "httpclient/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

namespace tarvinex::httpclient::internal {

namespace {

// dlerror's text for the last failed call (dlerror itself is per thread and cleared on reading).
std::string loaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

template <typename F>
bool resolve(void* handle, const char* name, F& fn, std::string& err) {
  // An earlier failure has already set `err`, so this lookup is skipped and the first loader
  // message is kept.
  if (!err.empty()) return false;
  (void)dlerror();
  // The dlerror call just before clears any stale message, so a failure read here belongs to this
  // lookup.
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    err = loaderError();
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

}  // namespace

base::Expected<CurlLibrary> OpenCurlLibrary(const char* soname) {
  // RTLD_LOCAL: curl's symbols and those of its dependencies stay out of the program's namespace.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Fail(base::Error(loaderError()));
  CurlLibrary lib{};
  std::string err;
  resolve(handle, "curl_global_init", lib.globalInit, err);
  resolve(handle, "curl_easy_strerror", lib.easyStrerror, err);
  resolve(handle, "curl_easy_init", lib.easyInit, err);
  resolve(handle, "curl_easy_cleanup", lib.easyCleanup, err);
  resolve(handle, "curl_easy_setopt", lib.easySetopt, err);
  resolve(handle, "curl_easy_getinfo", lib.easyGetinfo, err);
  resolve(handle, "curl_multi_init", lib.multiInit, err);
  resolve(handle, "curl_multi_cleanup", lib.multiCleanup, err);
  resolve(handle, "curl_multi_add_handle", lib.multiAddHandle, err);
  resolve(handle, "curl_multi_remove_handle", lib.multiRemoveHandle, err);
  resolve(handle, "curl_multi_perform", lib.multiPerform, err);
  resolve(handle, "curl_multi_poll", lib.multiPoll, err);
  resolve(handle, "curl_multi_info_read", lib.multiInfoRead, err);
  resolve(handle, "curl_multi_strerror", lib.multiStrerror, err);
  resolve(handle, "curl_slist_append", lib.slistAppend, err);
  resolve(handle, "curl_slist_free_all", lib.slistFreeAll, err);
  // A single check covers every lookup, since each one after a failure left `err` unchanged.
  if (!err.empty()) {
    dlclose(handle);
    return base::Fail(base::Error(err));
  }
  return lib;
}

base::Expected<const CurlLibrary*> Curl() {
  static std::once_flag once;
  static std::optional<CurlLibrary> lib;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    auto opened = OpenCurlLibrary(kCurlSoname);
    if (!opened) {
      failure = base::Error(fmt::format("loading libcurl: {}", opened.error().Message()));
      return;
    }
    // Runs inside call_once, so curl_global_init happens at most once even when threads race on
    // the first call. On failure `lib` stays empty.
    if (CURLcode rc = opened->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = base::Error(fmt::format("initialising libcurl: {}", opened->easyStrerror(rc)));
      return;
    }
    lib = *opened;
  });
  // The outcome is fixed after the first call; the pointer refers to the function-local static and
  // stays valid for the process's life.
  if (failure) return base::Fail(*failure);
  return &*lib;
}

}  // namespace tarvinex::httpclient::internal
