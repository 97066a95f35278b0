#include "httpclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "httpclient/curl_library.h"

namespace tarvinex::httpclient {

namespace {

using namespace std::chrono_literals;
using internal::CurlLibrary;

// A transfer waits on its sockets and the Context's descriptor, which wakes it on cancellation
// and at the deadline. Only a Context without a descriptor (Background, which never ends, or one
// whose descriptor could not be made) is looked at on a clock, this often.
constexpr auto kNoDescriptorSlice = 1s;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

// "PUT" -> "Put", as error texts name the operation.
std::string opName(std::string_view method) {
  std::string op;
  for (char c : method)
    op += op.empty() ? (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) : lowerASCII(c);
  return op;
}

// Double-quoted, with control bytes escaped, so a refused URL or header name stays on one line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The URL as an error text may show it: signed addresses carry secrets in the query, and userinfo
// may hold a password.
std::string redactURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t authStart = schemeEnd + 3;
  size_t authEnd = std::min(url.find('/', authStart), url.size());
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, authStart + colon + 1), url.substr(authStart + at));
}

// RFC 9110 token: what a method or header name may be made of.
bool isToken(std::string_view s) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Why the URL is refused before anything is sent, or empty.
std::string checkURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return "invalid URL: control character or space";
  }
  auto schemeEnd = url.find("://");
  std::string_view scheme = schemeEnd == std::string_view::npos ? std::string_view() : url.substr(0, schemeEnd);
  if (!equalFoldASCII(scheme, "http") && !equalFoldASCII(scheme, "https")) {
    return fmt::format("unsupported protocol scheme {}", quote(scheme));
  }
  return {};
}

// A control character a header value may not carry: every one but HTAB (RFC 9110 field-value:
// visible bytes, space, HTAB and obs-text 0x80-0xff).
bool isForbiddenInValue(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Why a header is refused before anything is sent, or empty. Values are never echoed: they may be secrets.
std::string checkHeader(const std::string& name, const std::string& value) {
  if (!isToken(name)) return fmt::format("net/http: invalid header field name {}", quote(name));
  if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return isForbiddenInValue(c); })) {
    return fmt::format("net/http: invalid header field value for {}", quote(name));
  }
  return {};
}

// The environment's no_proxy list plus the loopback hosts; CURLOPT_NOPROXY replaces the
// environment's list, so it is carried over.
std::string noProxyList() {
  constexpr std::string_view kLoopback = "127.0.0.0/8,localhost,::1";
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  if (env == nullptr || *env == '\0') return std::string(kLoopback);
  std::string_view list = env;
  if (list == "*") return "*";
  return fmt::format("{},{}", list, kLoopback);
}

struct Exchange {
  const Request* req = nullptr;
  size_t bodyOffset = 0;
  int64_t bodySent = 0;
  std::string readError;
  Response resp;
  size_t cap = 0;
  const std::function<bool(std::string_view)>* onBody = nullptr;
};

size_t readBody(char* buf, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const Request& req = *ex->req;
  size_t max = size * n;
  if (!req.bodyReader) {
    size_t len = std::min(max, req.body.size() - ex->bodyOffset);
    std::memcpy(buf, req.body.data() + ex->bodyOffset, len);
    ex->bodyOffset += len;
    return len;
  }
  size_t len = req.bodyReader(buf, max);
  if (len == kReadFailed || len > max) {
    ex->readError = "reading the request body failed";
    return CURL_READFUNC_ABORT;
  }
  ex->bodySent += static_cast<int64_t>(len);
  if (req.bodySize && ex->bodySent > *req.bodySize) {
    ex->readError = "request body longer than its size";
    return CURL_READFUNC_ABORT;
  }
  if (req.bodySize && len == 0 && ex->bodySent < *req.bodySize) {
    ex->readError = "request body shorter than its size";
    return CURL_READFUNC_ABORT;
  }
  return len;
}

size_t writeBody(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  size_t len = size * n;
  if (ex->onBody != nullptr) {
    if ((*ex->onBody)(std::string_view(data, len))) return len;
    ex->resp.bodyTruncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string& body = ex->resp.body;
  if (ex->cap != 0 && len > ex->cap - body.size()) {
    body.append(data, ex->cap - body.size());
    ex->resp.bodyTruncated = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(data, len);
  return len;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t writeHeader(char* data, size_t size, size_t n, void* p) {
  auto& headers = static_cast<Exchange*>(p)->resp.headers;
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx reply's headers are not the final reply's.
    headers.clear();
    return len;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    std::string_view more = trimOWS(line);
    if (!headers.empty() && !more.empty()) headers.back().second += fmt::format(" {}", more);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  headers.emplace_back(std::string(trimOWS(line.substr(0, colon))), std::string(trimOWS(line.substr(colon + 1))));
  return len;
}

// A curl failure as the tail of an error text. curl's own detail is kept unless it repeats the query.
std::string describe(const CurlLibrary& lib, CURLcode rc, CURL* easy, const char* errbuf, std::string_view url) {
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErr = 0;
    if (lib.easyGetinfo(easy, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr != 0) {
      std::string text = std::error_code(static_cast<int>(osErr), std::generic_category()).message();
      std::transform(text.begin(), text.end(), text.begin(), lowerASCII);
      return text;
    }
  }
  std::string_view detail = errbuf;
  auto q = url.find('?');
  if (q != std::string_view::npos && q + 1 < url.size() && detail.find(url.substr(q + 1)) != std::string_view::npos) {
    detail = {};
  }
  if (detail.empty()) detail = lib.easyStrerror(rc);
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return fmt::format("tls: {}", detail);
    default:
      return std::string(detail);
  }
}

struct EasyDeleter {
  const CurlLibrary* lib;
  void operator()(CURL* h) const { lib->easyCleanup(h); }
};
struct MultiDeleter {
  const CurlLibrary* lib;
  void operator()(CURLM* h) const { lib->multiCleanup(h); }
};
// Header lines may carry credentials: their bytes are wiped before the list is freed (libcurl's
// own copies in its request buffer are out of reach).
struct SlistDeleter {
  const CurlLibrary* lib;
  void operator()(curl_slist* l) const {
    for (curl_slist* n = l; n != nullptr; n = n->next) {
      if (n->data != nullptr) explicit_bzero(n->data, std::strlen(n->data));
    }
    lib->slistFreeAll(l);
  }
};

// Removes the easy handle from the multi handle before either is cleaned up.
struct Attached {
  const CurlLibrary* lib;
  CURLM* multi;
  CURL* easy;
  ~Attached() { lib->multiRemoveHandle(multi, easy); }
};

// How long one wait may last. With the Context's descriptor among the waited ones, cancellation
// and the deadline wake the wait themselves, and libcurl shortens it to its own next timeout; the
// bound here only keeps the deadline from depending on the descriptor alone.
int pollMillis(const base::Context& ctx, bool haveWaitFd) {
  constexpr auto kLongest = std::chrono::milliseconds(std::numeric_limits<int>::max());
  auto wait = haveWaitFd ? kLongest : std::chrono::duration_cast<std::chrono::milliseconds>(kNoDescriptorSlice);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(1), wait);
  }
  return static_cast<int>(wait.count());
}

base::Expected<Response> perform(const ClientOptions& options, const base::Context& ctx, const Request& req, size_t cap,
                                 const std::function<bool(std::string_view)>* onBody) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  const std::string prefix = fmt::format("{} {}: ", opName(method), quote(redactURL(req.url)));
  auto fail = [&](std::string_view detail) { return base::Fail(base::Error(fmt::format("{}{}", prefix, detail))); };
  // Requests refused before anything is sent carry a code, so callers can tell them from transport failures.
  auto refuse = [&](std::string_view detail) {
    return base::Fail(base::Error(fmt::format("{}{}", prefix, detail)).WithCode(kInvalidRequestCode));
  };

  if (!isToken(method)) return refuse(fmt::format("net/http: invalid method {}", quote(method)));
  if (auto why = checkURL(req.url); !why.empty()) return refuse(why);
  bool callerExpect = false;
  for (const auto& [name, value] : req.headers) {
    if (auto why = checkHeader(name, value); !why.empty()) return refuse(why);
    callerExpect = callerExpect || equalFoldASCII(name, "Expect");
  }
  const bool head = method == "HEAD";
  const bool upload = req.bodyReader || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // libcurl would wait for a HEAD reply's body if the request were sent as an upload.
  if (head && upload) return refuse("net/http: a HEAD request carries no body");
  if (req.bodyReader && req.bodySize && *req.bodySize < 0) return refuse("negative request body size");
  if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, prefix));
  auto loaded = internal::Curl();
  if (!loaded) return fail(loaded.error().Message());
  const CurlLibrary& lib = **loaded;

  std::unique_ptr<CURL, EasyDeleter> easy(lib.easyInit(), EasyDeleter{&lib});
  std::unique_ptr<CURLM, MultiDeleter> multi(lib.multiInit(), MultiDeleter{&lib});
  if (!easy || !multi) return fail("initialising libcurl failed");

  std::unique_ptr<curl_slist, SlistDeleter> headerList(nullptr, SlistDeleter{&lib});
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = lib.slistAppend(headerList.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headerList.release();
    headerList.reset(next);
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name:" with nothing after it would make libcurl drop the header; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    const bool added = addHeader(line);
    explicit_bzero(line.data(), line.size());
    if (!added) return fail("out of memory");
  }
  // An empty Expect keeps libcurl from waiting on "100 Continue" before a large body.
  if (!callerExpect && !addHeader("Expect:")) return fail("out of memory");
  std::unique_ptr<curl_slist, SlistDeleter> connectTo(nullptr, SlistDeleter{&lib});
  for (const auto& entry : options.connectTo) {
    curl_slist* next = lib.slistAppend(connectTo.get(), entry.c_str());
    if (next == nullptr) return fail("out of memory");
    (void)connectTo.release();
    connectTo.reset(next);
  }

  Exchange ex;
  ex.req = &req;
  ex.cap = cap;
  ex.onBody = onBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string noProxy = noProxyList();
  const char* caFile = std::getenv("SSL_CERT_FILE");
  const char* caDir = std::getenv("SSL_CERT_DIR");

  CURL* h = easy.get();
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = lib.easySetopt(h, o, v);
  };
  opt(CURLOPT_URL, req.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_PATH_AS_IS, 1L);
  opt(CURLOPT_NOPROXY, noProxy.c_str());
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile != nullptr && *caFile != '\0') opt(CURLOPT_CAINFO, caFile);
  if (caDir != nullptr && *caDir != '\0') opt(CURLOPT_CAPATH, caDir);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HTTPHEADER, headerList.get());
  if (connectTo) opt(CURLOPT_CONNECT_TO, connectTo.get());
  opt(CURLOPT_WRITEFUNCTION, writeBody);
  opt(CURLOPT_WRITEDATA, &ex);
  opt(CURLOPT_HEADERFUNCTION, writeHeader);
  opt(CURLOPT_HEADERDATA, &ex);
  if (options.timeout.count() > 0) opt(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  if (head) {
    opt(CURLOPT_NOBODY, 1L);
  } else if (upload) {
    // An upload with a custom method: any method sends its body with Content-Length (or chunked),
    // and none gets POST's default form Content-Type.
    opt(CURLOPT_UPLOAD, 1L);
    opt(CURLOPT_READFUNCTION, readBody);
    opt(CURLOPT_READDATA, &ex);
    int64_t size = req.bodyReader ? req.bodySize.value_or(-1) : static_cast<int64_t>(req.body.size());
    opt(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  }
  if (method != "GET" && !head) opt(CURLOPT_CUSTOMREQUEST, method.c_str());
  if (set != CURLE_OK) return fail(fmt::format("configuring libcurl: {}", lib.easyStrerror(set)));

  if (CURLMcode mc = lib.multiAddHandle(multi.get(), h); mc != CURLM_OK) return fail(lib.multiStrerror(mc));
  Attached attached{&lib, multi.get(), h};
  // The Context's descriptor is waited on beside the transfer's sockets: readable once the
  // Context has ended, so the wait returns at cancellation or the deadline, not on a clock.
  const int waitFd = ctx.WaitFd();
  curl_waitfd ctxWait{.fd = waitFd, .events = CURL_WAIT_POLLIN, .revents = 0};
  for (;;) {
    int running = 0;
    if (CURLMcode mc = lib.multiPerform(multi.get(), &running); mc != CURLM_OK) return fail(lib.multiStrerror(mc));
    if (running == 0) break;
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, prefix));
    ctxWait.revents = 0;
    CURLMcode mc = lib.multiPoll(multi.get(), waitFd >= 0 ? &ctxWait : nullptr, waitFd >= 0 ? 1 : 0,
                                 pollMillis(ctx, waitFd >= 0), nullptr);
    if (mc != CURLM_OK) return fail(lib.multiStrerror(mc));
  }
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = lib.multiInfoRead(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }

  if (!ex.readError.empty()) return fail(ex.readError);
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (auto err = ctx.Err()) return base::Fail(base::Wrap(*err, prefix));
    return base::Fail(base::Error(fmt::format("{}client timeout exceeded", prefix)).WithCode(kTimeoutCode));
  }
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.resp.bodyTruncated))
    return fail(describe(lib, rc, h, errbuf, req.url));
  long status = 0;
  lib.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return {};
}

Client::Client(ClientOptions options) : options_(options) {}

base::Expected<Response> Client::Do(const base::Context& ctx, const Request& req, size_t maxBody) const {
  return perform(options_, ctx, req, maxBody != 0 ? maxBody : options_.maxBodyBytes, nullptr);
}

base::Expected<Response> Client::Do(const base::Context& ctx, const Request& req,
                                    const std::function<bool(std::string_view chunk)>& onBody) const {
  return perform(options_, ctx, req, 0, &onBody);
}

}  // namespace tarvinex::httpclient
