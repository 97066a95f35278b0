// The fixed tools: their listing, the dispatch of a call to its engine, and the wrapping of what
// comes back as a tool result.

#include <algorithm>
#include <span>

#include "base/text.h"
#include "json/bind.h"
#include "json/reader.h"
#include "mcp/schema.h"
#include "mcp/server.h"

namespace tarvinex::mcp {
namespace {

// These names are routed to the workspace engine, which receives the name as its tool argument.
// Each also adds one capability to the capability document.
constexpr std::string_view kWorkspaceTools[] = {"workspace.process.run", "workspace.script.run",
                                                 "workspace.adapter.call", "workspace.provider.call"};
constexpr std::string_view kRunbookTools[] = {"runbook.apply", "runbook.rollback"};

// A linear search with exact byte equality, so a name with blanks around it matches nothing here.
bool oneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The system.capabilities document. JsonFields lists its members in ascending key order, so the
// marshalled text is already sorted. That is why capabilityDocument can reuse the text as
// structured content without re-sorting. interface, networkListener, profile and transport are
// fixed defaults that are never changed here.
struct capabilityDoc {
  std::vector<localaction::Capability> capabilities;
  std::vector<capabilitypack::CatalogItem> capabilityPacks;
  std::string interface = "mcp";
  bool networkListener = false;
  std::string profile = "neutral";
  std::vector<mcpserver::RunbookDefinition> runbooks;
  localaction::Tool tool;
  std::string transport = "stdio";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("capabilities", &capabilityDoc::capabilities),
                           json::Field("capabilityPacks", &capabilityDoc::capabilityPacks),
                           json::Field("interface", &capabilityDoc::interface),
                           json::Field("networkListener", &capabilityDoc::networkListener),
                           json::Field("profile", &capabilityDoc::profile),
                           json::Field("runbooks", &capabilityDoc::runbooks),
                           json::Field("tool", &capabilityDoc::tool),
                           json::Field("transport", &capabilityDoc::transport));
  }
};

// The field tuple is empty, so strict decoding accepts only an object with no members. "{}"
// passes, while [] and {"x":1} fail.
struct noArguments {
  static constexpr std::string_view kJsonName = "arguments";
  static constexpr auto JsonFields() { return std::tuple<>(); }
};

constexpr json::WriteOptions kEscaped{.escapeHTML = true, .indent = false};

}  // namespace

// The text keeps Marshal's member order. The structured content is that text parsed back and
// rewritten with sorted keys. If marshalling fails, both become "{}". isError is set for every
// outcome except passed, so a refused or failed action is still a tool result, not an RPC error.
CallToolResult ResultToolResponse(const localaction::Result& result) {
  CallToolResult r;
  // Results are validated when they are made, so writing one does not fail.
  auto text = json::Marshal(result.View(), kEscaped);
  r.text = text ? std::move(*text) : std::string("{}");
  auto doc = json::Parse(r.text);
  json::Writer w(kEscaped);
  if (doc) {
    WriteSorted(w, *doc);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  r.structuredContent = w.Take();
  r.isError = result.Outcome() != localaction::kOutcomePassed;
  return r;
}

namespace {

// The eight fixed definitions are built afresh on each call, in declared order. Callers sort them.
std::vector<ToolDefinition> fixedTools() {
  std::vector<ToolDefinition> tools;
  tools.push_back({"system.capabilities", "System capabilities",
                   "Return redacted local capabilities and sandbox availability.", ObjectSchema({}, {}),
                   schema::Type("object")});
  tools.push_back({"verification.run", "Run verification",
                   "Run one strict registered ActionSpec using the verification engine.", VerificationSchema(),
                   ActionResultSchema()});
  tools.push_back({"workspace.process.run", "Run workspace process",
                   "Run signed-grant-authorized argv in the local OS sandbox.", InvocationSchema("workspace.process.run"),
                   ActionResultSchema()});
  tools.push_back({"workspace.script.run", "Run workspace script",
                   "Run a digest-pinned project script in the local OS sandbox.",
                   InvocationSchema("workspace.script.run"), ActionResultSchema()});
  tools.push_back({"workspace.adapter.call", "Call workspace adapter",
                   "Call a digest-pinned registered adapter in the local OS sandbox.",
                   InvocationSchema("workspace.adapter.call"), ActionResultSchema()});
  tools.push_back({"workspace.provider.call", "Call external provider",
                   "Discover or call a digest-pinned external media provider under an exact signed grant.",
                   InvocationSchema("workspace.provider.call"), ActionResultSchema()});
  tools.push_back({"runbook.apply", "Apply fixed runbook",
                   "Apply a registered, versioned, idempotent change under an independent change grant.",
                   RunbookInvocationSchema("runbook.apply"), ActionResultSchema()});
  tools.push_back({"runbook.rollback", "Rollback fixed runbook",
                   "Consume a registered rollback point under an independent rollback grant.",
                   RunbookInvocationSchema("runbook.rollback"), ActionResultSchema()});
  return tools;
}

// Names are compared as bytes. Being stable, the sort keeps equal names in the order they were
// added.
void sortByName(std::vector<ToolDefinition>& tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
}

// One definition as it is listed: members in declared order, schemas with sorted members.
std::string encodeTool(const ToolDefinition& d) {
  json::Writer w(kEscaped);
  w.BeginObject();
  w.Key("name");
  w.String(d.name);
  w.Key("title");
  w.String(d.title);
  w.Key("description");
  w.String(d.description);
  w.Key("inputSchema");
  WriteSorted(w, d.inputSchema);
  // With no output schema, the member is left out entirely rather than written as null.
  if (d.outputSchema) {
    w.Key("outputSchema");
    WriteSorted(w, *d.outputSchema);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

// mediaTools returns its tools already sorted, but merging them with the fixed tools needs another
// sort.
std::vector<ToolDefinition> Server::Tools(const base::Context& ctx) const {
  std::vector<ToolDefinition> tools = fixedTools();
  // Tools of other sources (media) join here before the sort.
  for (auto& d : mediaTools(ctx)) tools.push_back(std::move(d));
  sortByName(tools);
  return tools;
}

// Without a provider there are no media tools at all. Generation tools are rebuilt on every
// listing from what generationTools returns for this context.
std::vector<ToolDefinition> Server::mediaTools(const base::Context& ctx) const {
  if (!opts_.media) return {};
  std::vector<ToolDefinition> tools = fixedMediaTools();
  for (auto& d : generationTools(ctx)) tools.push_back(std::move(d));
  sortByName(tools);
  return tools;
}

std::string Server::listingJSON(const base::Context& ctx) const {
  // Only the generation tools follow the catalogue; every other definition is the same bytes at
  // every listing, so it is encoded once.
  std::call_once(encoded_->once, [this] {
    std::vector<ToolDefinition> fixed = fixedTools();
    if (opts_.media) {
      for (auto& d : fixedMediaTools()) fixed.push_back(std::move(d));
    }
    for (const auto& d : fixed) encoded_->tools.emplace_back(d.name, encodeTool(d));
  });
  std::vector<std::pair<std::string, std::string>> generated;
  if (opts_.media) {
    // Generation tools are encoded again at every listing.
    for (const auto& d : generationTools(ctx)) generated.emplace_back(d.name, encodeTool(d));
  }
  std::vector<const std::pair<std::string, std::string>*> listed;
  // A capacity estimate: the 12 wrapper bytes plus slack, and one comma per entry. reserve only
  // sizes the buffer, so a low estimate just costs a reallocation.
  size_t bytes = 16;
  for (const auto* list : {&encoded_->tools, &generated}) {
    for (const auto& t : *list) {
      listed.push_back(&t);
      bytes += t.second.size() + 1;
    }
  }
  // Sorting pointers avoids copying the encoded bytes. The comparison is the same byte order
  // sortByName uses.
  std::stable_sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(bytes);
  out += "{\"tools\":[";
  for (size_t i = 0; i < listed.size(); i++) {
    if (i > 0) out += ',';
    out += listed[i]->second;
  }
  out += "]}";
  return out;
}

// Checks run in a fixed order: verification, workspace, runbook, system.capabilities, then media.
// The engines receive the argument bytes unparsed. Engine outcomes always come back as tool
// results. Only an unknown name or bad capability arguments give an RPCError. Without a provider,
// a media name falls through to "Unknown tool".
ToolAnswer Server::CallTool(const base::Context& ctx, const std::string& name, std::string_view arguments) const {
  // Arguments that are absent or only whitespace become "{}".
  if (base::IsBlank(arguments)) arguments = "{}";
  if (name == "verification.run") return ResultToolResponse(opts_.verification->ExecuteJSON(ctx, arguments));
  if (oneOf(name, kWorkspaceTools)) return ResultToolResponse(opts_.workspace.executeJSON(ctx, arguments, name));
  if (oneOf(name, kRunbookTools)) return ResultToolResponse(opts_.runbook.executeJSON(ctx, arguments, name));
  if (name == "system.capabilities") return capabilityDocument(arguments);
  if (opts_.media && IsMediaTool(name)) return callMediaTool(ctx, name, arguments);
  return RPCError{-32602, "Unknown tool"};
}

// Capabilities come from the verification engine, the four workspace tools and the two runbook
// tools, sorted by id. If the capability-pack hook fails, the whole call fails with -32603 instead
// of listing no packs. The result is never flagged as an error.
ToolAnswer Server::capabilityDocument(std::string_view arguments) const {
  noArguments none;
  if (!json::DecodeStrict(arguments, none)) return RPCError{-32602, "Invalid system.capabilities arguments"};
  capabilityDoc doc;
  doc.capabilities = opts_.verification->Capabilities();
  for (auto t : kWorkspaceTools) doc.capabilities.push_back(opts_.workspace.capability(std::string(t)));
  for (auto t : kRunbookTools) doc.capabilities.push_back(opts_.runbook.capability(std::string(t)));
  std::stable_sort(doc.capabilities.begin(), doc.capabilities.end(),
                   [](const localaction::Capability& a, const localaction::Capability& b) { return a.id < b.id; });
  if (opts_.workspace.capabilityPacks) {
    auto packs = opts_.workspace.capabilityPacks();
    if (!packs) return RPCError{-32603, "Capability-pack catalog unavailable"};
    doc.capabilityPacks = std::move(*packs);
  }
  if (opts_.runbook.registeredDefinitions) doc.runbooks = opts_.runbook.registeredDefinitions();
  doc.tool = opts_.tool;
  auto text = json::Marshal(doc, kEscaped);
  CallToolResult r;
  // If marshalling fails, the document falls back to "{}". The structured content is the same
  // bytes, which need no re-sort because the fields are declared in key order.
  r.text = text ? std::move(*text) : std::string("{}");
  r.structuredContent = r.text;
  return r;
}

}  // namespace tarvinex::mcp
