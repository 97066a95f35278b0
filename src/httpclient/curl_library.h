#pragma once
// libcurl, loaded when the first request needs it rather than at program start: a program linked
// with -lcurl pulls in some thirty further shared libraries (TLS, Kerberos, LDAP, SSH, IDN...) and
// pays for loading them on every command, also those that never speak HTTP. curl's headers still
// give the types and constants at compile time; the functions come from dlopen/dlsym.
// Internal to the HTTP client.

#include <curl/curl.h>

#include "base/error.h"

namespace tarvinex::httpclient::internal {

// The library the client loads: the ABI libcurl has kept since 7.16.
inline constexpr const char* kCurlSoname = "libcurl.so.4";

// The libcurl functions the client calls, each resolved from the loaded library.
struct CurlLibrary {
  CURLcode (*globalInit)(long flags);
  const char* (*easyStrerror)(CURLcode);
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLM* (*multiInit)();
  CURLMcode (*multiCleanup)(CURLM*);
  CURLMcode (*multiAddHandle)(CURLM*, CURL*);
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*);
  CURLMcode (*multiPerform)(CURLM*, int* running);
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready);
  CURLMsg* (*multiInfoRead)(CURLM*, int* queued);
  const char* (*multiStrerror)(CURLMcode);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
};

// Loads `soname` (never unloaded) and resolves every function above. The error names the library
// and what the dynamic loader said, e.g. "libcurl.so.4: cannot open shared object file: No such
// file or directory" or "...: undefined symbol: curl_multi_poll". Initialises nothing.
base::Expected<CurlLibrary> OpenCurlLibrary(const char* soname);

// The process's libcurl: kCurlSoname opened and curl_global_init run on the first call, from any
// thread; later calls give the same library, or the same error.
base::Expected<const CurlLibrary*> Curl();

}  // namespace tarvinex::httpclient::internal
