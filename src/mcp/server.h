#pragma once
// The agent server: JSON-RPC 2.0 over a byte stream, one message per line in and one per line out,
// offering the program's engines as Model Context Protocol tools. One Serve is one session; it
// answers each line completely, in order, before it reads the next.

#include <functional>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "json/value.h"
#include "json/writer.h"
#include "localaction/engine.h"
#include "mcp/media.h"
#include "mcpserver/engines.h"
#include "mcpserver/version.h"

namespace tarvinex::mcp {

// The longest line a session reads, its line feed included.
inline constexpr size_t kMaxLineBytes = 8 << 20;

inline constexpr std::string_view kServerTitle = "Tarvinex CLI MCP";
inline constexpr std::string_view kInstructions =
    "Workspace and fixed runbook tools require separate signed grants under the local ExecutionPolicy; workspace "
    "output cannot replace verification evidence.";

struct ServerOptions {
  localaction::Tool tool;
  std::optional<localaction::Engine> verification;  // required
  mcpserver::WorkspaceEngine workspace;             // required
  mcpserver::RunbookEngine runbook;                 // required
  std::string artifactDir;                          // may be blank
  std::function<base::Time()> clock;                // absent: the system clock
  std::shared_ptr<const MediaProvider> media;       // absent: no media tools
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json::Value inputSchema;
  std::optional<json::Value> outputSchema;
};

// A tool result: one text item holding the document's JSON text, the document as structured
// content (JSON object bytes as they go on the wire), and the error flag.
struct CallToolResult {
  std::string text;
  std::string structuredContent;
  bool isError = false;
};

struct RPCError {
  int64_t code = 0;
  std::string message;
};

using ToolAnswer = std::variant<CallToolResult, RPCError>;

class Server {
 public:
  // Runs one session until the input ends (no error), or returns the write error, the context's
  // error, or the error for a line longer than kMaxLineBytes - 1 bytes (nothing is written for it).
  base::Status Serve(const base::Context& ctx, std::istream& in, std::ostream& out) const;

  // The listing: the fixed tools, schemas built afresh, sorted by name.
  std::vector<ToolDefinition> Tools(const base::Context& ctx) const;
  // `arguments` are handed to the engines as these exact bytes ("{}" when absent or blank).
  ToolAnswer CallTool(const base::Context& ctx, const std::string& name, std::string_view arguments) const;

 private:
  friend base::Expected<Server> NewServer(ServerOptions opts);
  Server() = default;

  ToolAnswer capabilityDocument(std::string_view arguments) const;
  static std::vector<ToolDefinition> fixedMediaTools();
  std::vector<ToolDefinition> generationTools(const base::Context& ctx) const;
  std::vector<ToolDefinition> mediaTools(const base::Context& ctx) const;
  // The listing as it goes on the wire, {"tools": [...]}: the same bytes as writing Tools(), with
  // the definitions that never change encoded once per server.
  std::string listingJSON(const base::Context& ctx) const;
  ToolAnswer callMediaTool(const base::Context& ctx, const std::string& name, std::string_view arguments) const;
  base::Expected<platform::Catalog> cachedCatalog(const base::Context& ctx) const;
  // The reply line to one request that carries a valid id.
  std::string dispatch(const base::Context& ctx, bool& initialized, bool ready, const std::string& method,
                       std::string_view id, std::string_view params) const;

  ServerOptions opts_;
  mcpserver::VersionSet versions_;
  // The catalogue last fetched for listings and generation calls, and the last failed fetch, so
  // that an unreachable service is asked at most once per 30 s.
  struct catalogCache {
    std::mutex mu;
    platform::Catalog catalog;
    base::Time fetchedAt;
    bool valid = false;
    std::optional<base::Error> failure;
    base::Time failedAt;
  };
  std::shared_ptr<catalogCache> catalog_;  // shared so that the server stays movable
  // The fixed tools (and fixed media tools) by name with their encoded definitions, made at the
  // first listing.
  struct encodedTools {
    std::once_flag once;
    std::vector<std::pair<std::string, std::string>> tools;
  };
  std::shared_ptr<encodedTools> encoded_;
};

// Fails with "MCP server requires tool, verification, workspace and runbook engines" when the tool's
// name or version is blank or an engine is missing.
base::Expected<Server> NewServer(ServerOptions opts);

// Wraps a result document: its JSON text, the same as structured content, isError unless passed.
CallToolResult ResultToolResponse(const localaction::Result& result);

// Writes a value with the members of every object in ascending key order (a repeated key keeps
// its last value), as the agent server writes every generic object.
void WriteSorted(json::Writer& w, const json::Value& v);

}  // namespace tarvinex::mcp
