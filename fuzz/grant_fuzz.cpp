// Feeds arbitrary bytes to the governed-execution readers: the execution policy, the workspace
// invocation and its tool input, the execution grant and the grant request. Beyond not crashing:
// whatever decodes and can be written again decodes again to the same bytes. Input holding a NUL
// byte is also split there into a tool name and a raw tool input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "grant/issue.h"
#include "json/bind.h"
#include "workspace/documents.h"

using namespace tarvinex;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Re-encoding a decoded record and decoding that again gives the same record, byte for byte.
template <class T, class Decode>
void stable(const T& record, Decode decode) {
  auto encoded = json::Marshal(record);
  if (!encoded) return;  // a time that only an offset kept inside year 9999
  auto back = decode(*encoded);
  check(bool(back));
  auto again = json::Marshal(*back);
  check(again && *again == *encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = workspace::DecodePolicy(in)) stable(*p, workspace::DecodePolicy);
  if (auto g = workspace::DecodeGrant(in)) stable(*g, workspace::DecodeGrant);
  if (auto r = grant::DecodeRequest(in)) stable(*r, grant::DecodeRequest);
  if (auto inv = workspace::DecodeInvocation(in)) {
    stable(*inv, workspace::DecodeInvocation);
    (void)workspace::DecodeInput(inv->tool, inv->input.bytes);
  }
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    (void)workspace::DecodeInput(in.substr(0, nul), in.substr(nul + 1));
  }
  return 0;
}
