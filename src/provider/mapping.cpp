/*
 * Maps a provider's raw JSON reply onto a NormalizedResponse as a ProviderResponseMapping
 * describes, and writes inline artifacts to disk. ApplyResponseMapping parses the reply and checks
 * the failure rules first. It then checks the success conditions and the error flag, and after
 * that lifts typed fields, the model version, the cost and the artifacts. URL artifacts go into
 * the response, while inline ones are decoded and returned beside it in MappedResponse.
 * WriteInlineArtifacts then creates each inline file through CreateArtifactFile and describes it
 * with ProviderArtifact. Every refusal is a blocked runtime error whose message is a fixed code.
 */
#include "provider/mapping.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>

#include "base/digest.h"
#include "base/file.h"
#include "base/text.h"
#include "capabilitypack/pointer.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvinex::provider::internal {
namespace {

using capabilitypack::ResolvePointer;

// The error message is the code itself, as the tests' "error:provider_response_invalid" shows.
base::Unexpected<base::Error> blocked(std::string_view code) { return base::Fail(NewRuntimeError(kErrorBlocked, code)); }

// Succeeds only if the whole literal is consumed, e.g. "200.0" gives 200 but "200x" fails.
bool readDouble(std::string_view literal, double& out) {
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  return ec == std::errc() && end == literal.data() + literal.size();
}

// equalsRaw is a JSON literal, and the comparison follows its type. Numbers compare as doubles, so
// 200 matches 200.0. A string "200" never matches the number 200. A missing pointer, an unparsable
// expected value, or an expected null, array or object never holds.
bool conditionHolds(const json::Value& reply, std::string_view pointer, std::string_view equalsRaw) {
  const json::Value* found = ResolvePointer(reply, pointer);
  if (found == nullptr) return false;
  auto want = json::Parse(equalsRaw);
  if (!want || want->IsNull()) return false;
  switch (want->type) {
    case json::Type::Bool:
      return found->IsBool() && found->boolean == want->boolean;
    case json::Type::Number: {
      double a = 0, b = 0;
      // found->text is the number's literal as written in the reply.
      return found->IsNumber() && readDouble(found->text, a) && readDouble(want->text, b) && a == b;
    }
    case json::Type::String:
      return found->IsString() && found->text == want->text;
    default:
      return false;
  }
}

// Checks the type and converts nothing. "integer" also rejects any literal containing '.', 'e' or
// 'E', so 3.0 fails although it is whole. null and unknown type names match nothing.
bool coerceField(const json::Value& v, std::string_view type) {
  if (type == "string") return v.IsString();
  if (type == "boolean") return v.IsBool();
  if (type == "number") return v.IsNumber();
  if (type == "integer") return v.IsNumber() && v.text.find_first_of(".eE") == std::string::npos;
  return false;
}

std::string withoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// Trims surrounding whitespace first, so " 49443303 " decodes as hex. Base64 is first tried as
// given. If that fails, line breaks are dropped and, when no '=' is present, the text is padded.
// For example "AAEC\nAw" becomes "AAECAw", then "AAECAw==", which decodes to bytes 00 01 02 03.
base::Expected<std::string> decodeInline(std::string_view text, std::string_view encoding) {
  text = base::TrimSpace(text);
  if (encoding == "hex") return base::HexDecode(text);
  if (encoding == "base64") {
    if (auto padded = base::Base64Decode(text)) return padded;
    // Without padding: the same alphabet, padded here to whole groups.
    std::string raw = withoutLineBreaks(text);
    if (raw.find('=') != std::string::npos) return base::Fail("illegal base64 data");
    // The outer %4 keeps an already whole length at no padding: 6 chars get 2 '=' and 8 chars get
    // 0.
    raw.append((4 - raw.size() % 4) % 4, '=');
    return base::Base64Decode(raw);
  }
  return base::Fail("unsupported inline encoding " + base::Quote(encoding));
}

}  // namespace

base::Expected<MappedResponse> ApplyResponseMapping(std::string_view reply, bool isError,
                                                    const capabilitypack::ProviderResponseMapping& mapping) {
  size_t pos = 0;
  // Read parses only the first JSON value, so bytes after it are never examined.
  auto decoded = json::Read(reply, pos);
  if (!decoded) return blocked("provider_response_invalid");
  const json::Value& doc = *decoded;

  MappedResponse out;
  // Failure rules run first and in order, and the first match wins even when the success
  // conditions also hold or isError is set. Any state other than blocked becomes failed, and no
  // data is returned.
  for (const auto& rule : mapping.failures) {
    if (!conditionHolds(doc, rule.pointer, rule.equals.bytes)) continue;
    out.response.state = rule.state == kStateBlocked ? std::string(kStateBlocked) : std::string(kStateFailed);
    out.response.code = rule.code;
    return out;
  }
  for (const auto& cond : mapping.successWhen) {
    if (!conditionHolds(doc, cond.pointer, cond.equals.bytes)) return blocked("provider_response_unrecognized");
  }
  // An error reply that matched no failure rule is refused even if every success condition holds.
  if (isError) return blocked("provider_response_unrecognized");

  // std::map writes the keys sorted by name whatever the mapping order, e.g. zeta,count,price,flag
  // comes out as count,flag,price,zeta. If two fields share a name, the later one wins.
  std::map<std::string, const json::Value*> fields;
  for (const auto& field : mapping.fields) {
    const json::Value* found = ResolvePointer(doc, field.pointer);
    // A missing or mistyped field is dropped when optional and fatal when required.
    if (found != nullptr && coerceField(*found, field.type)) {
      fields[field.name] = found;
    } else if (field.required) {
      return blocked("provider_response_incomplete");
    }
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, value] : fields) {
    w.Key(name);
    json::WriteValue(w, *value);
  }
  w.EndObject();
  out.response.state = kStateSucceeded;
  out.response.data.bytes = w.Take();

  if (!mapping.modelPointer.empty()) {
    const json::Value* model = ResolvePointer(doc, mapping.modelPointer);
    if (model != nullptr && model->IsString()) out.response.modelVersion = model->text;
  }
  // Once a cost is mapped it is mandatory. The quantity keeps its literal text, e.g. "12".
  if (mapping.cost) {
    const json::Value* quantity = ResolvePointer(doc, mapping.cost->quantityPointer);
    if (quantity == nullptr || !quantity->IsNumber()) return blocked("provider_cost_missing");
    out.response.cost = Cost{.quantity = quantity->text, .units = mapping.cost->units};
  }
  // An absent artifact is skipped, but a present one must be a non-empty string. Any artifact
  // failure discards the whole response built so far.
  for (const auto& art : mapping.artifacts) {
    const json::Value* found = ResolvePointer(doc, art.pointer);
    if (found == nullptr) continue;
    if (!found->IsString() || found->text.empty()) return blocked("provider_artifact_invalid");
    if (art.encoding == "url") {
      out.response.artifacts.push_back(RemoteArtifact{.url = found->text, .mime = art.mime});
      continue;
    }
    auto bytes = decodeInline(found->text, art.encoding);
    if (!bytes) return blocked("provider_artifact_invalid");
    out.inlines.push_back(InlineArtifact{art.filename, art.mime, std::move(*bytes)});
  }
  return out;
}

// A path CallablePath rejects fails with EINVAL before the file system is touched. O_EXCL refuses
// an existing name and O_NOFOLLOW refuses a final symlink.
base::Expected<base::UniqueFd> CreateArtifactFile(const std::string& path) {
  if (!base::CallablePath(path)) return base::Fail(base::PathError("open", path, EINVAL));
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

// artifactId is the digest of idSource, which is the filename for inline files. storageRef uses
// the bare hex, and the producer action is "id@version".
localaction::Artifact ProviderArtifact(const localaction::Tool& identity, const capabilitypack::ProviderTool& tool,
                                       std::string_view idSource, std::string_view hex, int64_t size,
                                       std::string mime, std::string path) {
  localaction::Artifact a;
  a.artifactId = base::DigestBytes(idSource);
  a.kind = "provider-output";
  a.sha256 = "sha256:" + std::string(hex);
  a.size = size;
  a.mime = std::move(mime);
  a.producer = {identity.name, identity.version, tool.id + "@" + tool.version};
  a.storageRef = "provider-output:" + std::string(hex);
  a.LocalPath = std::move(path);
  return a;
}

base::Expected<std::vector<localaction::Artifact>> WriteInlineArtifacts(const localaction::Tool& identity,
                                                                        std::string_view directory,
                                                                        const std::vector<InlineArtifact>& inlines,
                                                                        const capabilitypack::ProviderTool& tool) {
  std::vector<localaction::Artifact> out;
  for (const auto& art : inlines) {
    const std::string path = std::string(directory) + "/" + art.filename;
    auto fd = CreateArtifactFile(path);
    if (!fd) return blocked("provider_artifact_write_failed");
    bool ok = true;
    // Loops until every byte is written. EINTR retries the write, and a zero-byte write counts as
    // failure, so the loop cannot spin.
    for (size_t off = 0; ok && off < art.content.size();) {
      const ssize_t n = ::write(fd->Get(), art.content.data() + off, art.content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) off += static_cast<size_t>(n);
    }
    // Release hands ownership to ::close, so UniqueFd does not close the descriptor again. An
    // error reported by close also fails the artifact.
    if (::close(fd->Release()) != 0) ok = false;
    // Only the current file is removed; files written by earlier iterations stay in place.
    if (!ok) {
      ::unlink(path.c_str());
      return blocked("provider_artifact_write_failed");
    }
    localaction::Artifact a = ProviderArtifact(identity, tool, art.filename, base::HexEncode(base::Sha256(art.content)),
                                               static_cast<int64_t>(art.content.size()), art.mime, path);
    a.metadata["relativePath"] = art.filename;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace tarvinex::provider::internal
