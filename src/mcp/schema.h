#pragma once
// The JSON Schema (draft 2020-12) documents the agent server advertises for its tools. Each builder
// makes a fresh tree; the schemas describe arguments and never gate them (the engines decide).
// Objects are written with their members in ascending key order (WriteSorted, wire.h).

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tarvinex::mcp {

inline constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";

// One member of a schema object under construction. The value is mutable so that the builders
// move each subtree out of an initializer list instead of copying it at every level.
struct SchemaMember {
  std::string_view key;
  mutable json::Value value;
};

// A closed object: the given member schemas, the required names in the given order (both may be
// empty), "additionalProperties" false.
json::Value ObjectSchema(std::initializer_list<SchemaMember> properties, std::vector<std::string> required);
json::Value ObjectSchema(std::vector<json::Member>&& properties, std::vector<std::string> required);
// "type" string with "^sha256:[0-9a-f]{64}$".
json::Value DigestSchema();

// Workspace and runbook tools.
json::Value InvocationSchema(std::string_view tool);
json::Value WorkspaceInputSchema(std::string_view tool);
json::Value RunbookInvocationSchema(std::string_view tool);

// verification.run.
json::Value VerificationSchema();
json::Value FilesInputSchema();
json::Value BrowserInputSchema(std::string_view actionId);
json::Value BrowserCheckInputSchema();
json::Value BrowserBaselineInputSchema();
json::Value BrowserVisualDiffInputSchema();
json::Value BrowserQualityEnvironmentSchema();
json::Value BrowserQualityStepsSchema();
json::Value BrowserBaselineIdentitySchema();
json::Value BrowserBaselineRefSchema();

// The output schema of every tool that answers with a result document.
json::Value ActionResultSchema();

namespace schema {

// Small shapes the builders share.
json::Value Type(std::string_view type);
json::Value Const(std::string_view value);
json::Value Enum(std::vector<std::string> values);
json::Value Integer(int64_t minimum, int64_t maximum);
json::Value NonEmptyString();
json::Value StringList();
json::Value StringMap();
json::Value Timestamp();
json::Value VersionString();
json::Value Pattern(std::string_view pattern);
json::Value With(json::Value schema, std::initializer_list<SchemaMember> more);
json::Value Object(std::initializer_list<SchemaMember> members);
std::vector<json::Member> Members(std::initializer_list<SchemaMember> members);

}  // namespace schema

}  // namespace tarvinex::mcp
