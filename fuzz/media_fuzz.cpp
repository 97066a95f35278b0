// Feeds arbitrary bytes to the media service's readers: the catalog, then the input schema and
// the argument check of every tier it holds, and the job, receipt, reconciling and artifact-link
// decoders. Input holding a NUL byte is split there into a catalog and an argument object. Beyond
// not crashing: every decoded record and every schema can be written.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/media_catalog.h"
#include "platform/media_download.h"
#include "platform/media_jobs.h"

using namespace tarvinex;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view catalogBytes = input.substr(0, nul);
  const std::string_view argBytes = nul == std::string_view::npos ? input : input.substr(nul + 1);

  json::Value args = json::Value::Object({});
  if (auto v = json::Parse(argBytes); v && v->IsObject()) args = *v;
  std::map<std::string, json::Value> flat;
  for (const auto& m : args.members) flat[m.key] = m.value;
  if (auto expanded = platform::ExpandArguments(flat)) args = *expanded;

  if (auto catalog = platform::DecodeCatalog(catalogBytes)) {
    check(bool(json::Marshal(*catalog)));
    for (const auto& tier : catalog->tiers) {
      const json::Value schema = tier.InputSchema();
      check(json::Parse(json::Compact(schema)).has_value());
      (void)tier.ValidateArguments(args);
      (void)tier.OptionNames();
    }
  }
  if (auto job = platform::DecodeJob(input)) check(bool(json::Marshal(*job)));
  if (auto jobs = platform::DecodeReconciling(input)) check(bool(json::Marshal(*jobs)));
  if (auto receipt = platform::DecodeReceipt(input)) check(bool(json::Marshal(*receipt)));
  if (auto link = platform::DecodeArtifactLink(input)) (void)platform::ArtifactFileName(link->address, link->mime);
  (void)platform::FindUserCredentialField(args);
  return 0;
}
