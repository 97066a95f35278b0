// Feeds arbitrary bytes to the JSON reader, the writers and the action spec decoder. Beyond not
// crashing: whatever decodes must encode, and the encoding must decode to the same bytes again.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "localaction/spec.h"

using namespace tarvinex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = json::Parse(in)) {
    std::string canonical = json::Canonical(*v);
    auto again = json::Parse(canonical);
    if (!again || json::Canonical(*again) != canonical) std::abort();
    json::Writer w(json::WriteOptions{.escapeHTML = false, .indent = true});
    json::WriteValue(w, *v);
    if (!json::Parse(w.Out())) std::abort();
  }
  if (auto spec = localaction::DecodeSpec(in)) {
    auto encoded = localaction::EncodeSpec(*spec);
    if (!encoded) std::abort();
    auto back = localaction::DecodeSpec(*encoded);
    if (!back) std::abort();
    auto twice = localaction::EncodeSpec(*back);
    if (!twice || *twice != *encoded) std::abort();
  }
  return 0;
}
