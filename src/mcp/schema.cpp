/*
 * Builds the JSON Schema trees that describe tool arguments and results as json::Value objects,
 * one fresh tree per call. The small builders in the schema namespace make leaf shapes, and With
 * and Object combine them. ObjectSchema turns a property list into a closed object.
 * WorkspaceInputSchema starts from four shared members and then adds, removes or re-requires
 * members according to the tool name. InvocationSchema and RunbookInvocationSchema wrap an input
 * schema in a signed-grant envelope, and ActionResultSchema describes the result document.
 * Subtrees are moved out of SchemaMember values rather than copied, so each initializer list is
 * consumed by the builder that receives it.
 */
#include "mcp/schema.h"

namespace tarvinex::mcp {

using json::Member;
using json::Value;

namespace schema {

// Each leaf builder returns a new one-member object, so callers may move or extend it freely.
Value Type(std::string_view type) { return Object({{"type", Value::String(std::string(type))}}); }

Value Const(std::string_view value) { return Object({{"const", Value::String(std::string(value))}}); }

// The strings are taken by value and moved into the array, which keeps the caller's order.
Value Enum(std::vector<std::string> values) {
  std::vector<Value> items;
  items.reserve(values.size());
  for (auto& v : values) items.push_back(Value::String(std::move(v)));
  return Object({{"enum", Value::Array(std::move(items))}});
}

// The bounds are written as number literals through std::to_string. Integer(0, 3600000), for
// example, yields minimum "0" and maximum "3600000".
Value Integer(int64_t minimum, int64_t maximum) {
  return Object({{"type", Value::String("integer")},
                        {"minimum", Value::Number(std::to_string(minimum))},
                        {"maximum", Value::Number(std::to_string(maximum))}});
}

// A minLength of 1 is what rejects the empty string. Plain Type("string") accepts it.
Value NonEmptyString() { return With(Type("string"), {{"minLength", Value::Number("1")}}); }

Value StringList() { return With(Type("array"), {{"items", Type("string")}}); }

Value StringMap() { return With(Type("object"), {{"additionalProperties", Type("string")}}); }

Value Timestamp() { return With(Type("string"), {{"format", Value::String("date-time")}}); }

// Accepts three dot-separated digit runs with an optional hyphen suffix, so "1.2.3" and
// "1.2.3-rc.1" match and "1.2" does not.
Value VersionString() { return Pattern(R"(^[0-9]+\.[0-9]+\.[0-9]+(?:-[0-9A-Za-z.-]+)?$)"); }

Value Pattern(std::string_view pattern) {
  return With(Type("string"), {{"pattern", Value::String(std::string(pattern))}});
}

// Appends to the end without looking for existing keys, so a repeated key leaves two members.
// WriteSorted then writes only the later one. Each value is moved out of the mutable SchemaMember,
// so the list is spent after this call.
Value With(Value schema, std::initializer_list<SchemaMember> more) {
  for (const auto& m : more) schema.members.push_back({std::string(m.key), std::move(m.value)});
  return schema;
}

// Copies each string_view key into an owned string, because the keys usually point at literals
// while the members outlive the call.
std::vector<Member> Members(std::initializer_list<SchemaMember> members) {
  std::vector<Member> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back({std::string(m.key), std::move(m.value)});
  return out;
}

Value Object(std::initializer_list<SchemaMember> members) { return Value::Object(Members(members)); }

}  // namespace schema

namespace {

using namespace schema;

// The runbook flag selects both the apiVersion and the kind constant, and all five members are
// required.
Value envelopeSchema(bool runbook) {
  return ObjectSchema(
      {
          {"apiVersion",
           Const(runbook ? "tarvinex.runbook-grant-envelope/v1" : "tarvinex.execution-grant-envelope/v1")},
          {"kind", Const(runbook ? "SignedRunbookGrant" : "SignedExecutionGrant")},
          {"keyId", NonEmptyString()},
          {"payload", NonEmptyString()},
          {"signature", NonEmptyString()},
      },
      {"apiVersion", "kind", "keyId", "payload", "signature"});
}

// Both limits are optional because the required list is empty. 3600000 milliseconds is one hour
// and 67108864 bytes is 64 MiB.
Value limitsSchema() {
  return ObjectSchema({{"timeoutMillis", Integer(0, 3600000)}, {"maxOutputBytes", Integer(0, 67108864)}}, {});
}

// An executable needs only its path, while a file reference also requires its digest.
Value executableRef() { return ObjectSchema({{"path", NonEmptyString()}, {"sha256", DigestSchema()}}, {"path"}); }

Value fileRef() { return ObjectSchema({{"path", NonEmptyString()}, {"sha256", DigestSchema()}}, {"path", "sha256"}); }

// Adapter capabilities must carry a dotted numeric version. Provider capabilities accept any
// non-empty version text.
Value capabilityRef(bool adapter) {
  return ObjectSchema(
      {{"id", NonEmptyString()}, {"version", adapter ? VersionString() : NonEmptyString()}, {"digest", DigestSchema()}},
      {"id", "version", "digest"});
}

// Removes every member with the key, not just the first.
void dropMember(std::vector<Member>& members, std::string_view key) {
  std::erase_if(members, [&](const Member& m) { return m.key == key; });
}

// A fragment holding only "required", used as a branch of oneOf to demand a single property.
Value requiredOnly(std::string_view name) {
  return Object({{"required", Value::Array({Value::String(std::string(name))})}});
}

}  // namespace

Value ObjectSchema(std::initializer_list<SchemaMember> properties, std::vector<std::string> required) {
  return ObjectSchema(Members(properties), std::move(required));
}

// The "required" array is written even when empty, and additionalProperties false rejects any
// property not listed.
Value ObjectSchema(std::vector<Member>&& properties, std::vector<std::string> required) {
  std::vector<Value> names;
  names.reserve(required.size());
  for (auto& r : required) names.push_back(Value::String(std::move(r)));
  return Object({{"type", Value::String("object")},
                        {"properties", Value::Object(std::move(properties))},
                        {"required", Value::Array(std::move(names))},
                        {"additionalProperties", Value::Bool(false)}});
}

Value DigestSchema() { return Pattern("^sha256:[0-9a-f]{64}$"); }

// An unrecognised tool name gets just the four shared members with cwd and limits required. Each
// branch below replaces the required list outright rather than adding to it. For provider calls,
// this drops cwd from both properties and required.
Value WorkspaceInputSchema(std::string_view tool) {
  std::vector<Member> members =
      Members({{"cwd", NonEmptyString()}, {"args", StringList()}, {"env", StringMap()}, {"limits", limitsSchema()}});
  std::vector<std::string> required = {"cwd", "limits"};
  if (tool == "workspace.script.run") {
    members.push_back({"script", fileRef()});
    members.push_back({"interpreter", executableRef()});
    required = {"cwd", "limits", "script", "interpreter", "args", "env"};
  }
  if (tool == "workspace.process.run") {
    members.push_back({"executable", executableRef()});
    required = {"cwd", "limits", "executable", "args", "env"};
  }
  if (tool == "workspace.adapter.call") {
    dropMember(members, "args");
    dropMember(members, "env");
    members.push_back({"manifest", fileRef()});
    members.push_back({"capability", capabilityRef(true)});
    members.push_back({"arguments", Type("object")});
    required = {"cwd", "limits", "arguments"};
  }
  if (tool == "workspace.provider.call") {
    dropMember(members, "args");
    dropMember(members, "env");
    dropMember(members, "cwd");
    members.push_back({"capability", capabilityRef(false)});
    members.push_back({"operation", Enum({"discover", "start", "poll", "cancel"})});
    members.push_back({"tool", Type("string")});
    members.push_back({"arguments", Type("object")});
    members.push_back({"jobRef", Type("string")});
    members.push_back({"credentialHandles", StringMap()});
    members.push_back({"confirmationId", NonEmptyString()});
    members.push_back({"idempotencyKey", With(Type("string"), {{"minLength", Value::Number("8")},
                                                               {"maxLength", Value::Number("128")}})});
    required = {"capability", "operation", "arguments", "credentialHandles", "limits"};
  }
  // oneOf is a keyword beside "properties", so it is added to the finished object. It is satisfied
  // when exactly one of manifest or capability is present, and fails when both or neither are.
  Value input = ObjectSchema(std::move(members), std::move(required));
  if (tool == "workspace.adapter.call") {
    input.members.push_back({"oneOf", Value::Array({requiredOnly("manifest"), requiredOnly("capability")})});
  }
  return input;
}

// Const(tool) pins the tool member, so each tool's schema accepts only invocations naming that
// tool. The grant uses the execution envelope.
Value InvocationSchema(std::string_view tool) {
  Value s = ObjectSchema(
      {
          {"apiVersion", Const("tarvinex.workspace/v1")},
          {"kind", Const("WorkspaceInvocation")},
          {"invocationId", Type("string")},
          {"requestedAt", Timestamp()},
          {"actorId", Type("string")},
          {"projectId", Type("string")},
          {"machineId", Type("string")},
          {"tool", Const(tool)},
          {"grant", envelopeSchema(false)},
          {"input", WorkspaceInputSchema(tool)},
      },
      {"apiVersion", "kind", "invocationId", "requestedAt", "actorId", "projectId", "machineId", "tool", "grant",
       "input"});
  // "$schema" is added to this top-level schema only, after the closed object is built, so it is
  // not one of the properties.
  s.members.push_back({"$schema", Value::String(std::string(kSchemaDraft))});
  return s;
}

// "runbook.rollback" takes only a rollback point. Every other tool name gets the file-replacement
// input.
Value RunbookInvocationSchema(std::string_view tool) {
  Value input = tool == "runbook.rollback"
                    ? ObjectSchema({{"rollbackPointId", NonEmptyString()}}, {"rollbackPointId"})
                    : ObjectSchema(
                          {
                              {"root", NonEmptyString()},
                              {"path", NonEmptyString()},
                              {"expectedSha256", DigestSchema()},
                              {"contentBase64", With(Type("string"), {{"maxLength", Value::Number("5592408")}})},
                              {"contentSha256", DigestSchema()},
                          },
                          {"root", "path", "expectedSha256", "contentBase64", "contentSha256"});
  // Unlike InvocationSchema, the identifier strings here must be non-empty, an idempotencyKey is
  // required, and no "$schema" member is added. The runbook member is pinned to the same id and
  // version whatever the tool is.
  return ObjectSchema(
      {
          {"apiVersion", Const("tarvinex.runbook/v1")},
          {"kind", Const("RunbookInvocation")},
          {"invocationId", NonEmptyString()},
          {"idempotencyKey", NonEmptyString()},
          {"requestedAt", Timestamp()},
          {"actorId", NonEmptyString()},
          {"projectId", NonEmptyString()},
          {"machineId", NonEmptyString()},
          {"tool", Const(tool)},
          {"grant", envelopeSchema(true)},
          {"runbook", ObjectSchema({{"id", Const("local.file.replace")}, {"version", Const("1.0.0")}}, {"id", "version"})},
          {"input", std::move(input)},
      },
      {"apiVersion", "kind", "invocationId", "idempotencyKey", "requestedAt", "actorId", "projectId", "machineId", "tool",
       "grant", "runbook", "input"});
}

// The lambda builds a new array schema on each call because values are moved into the tree.
// capabilities, process, provider and stages are the optional members.
Value ActionResultSchema() {
  const auto objectList = [] { return With(Type("array"), {{"items", Type("object")}}); };
  return ObjectSchema(
      {
          {"runId", Type("string")},
          {"tool", Type("object")},
          {"profile", Enum({"verification", "workspace"})},
          {"interface", Enum({"cli", "mcp"})},
          {"provenance", Type("object")},
          {"spec", Type("object")},
          {"target", Type("object")},
          {"startedAt", Timestamp()},
          {"endedAt", Timestamp()},
          {"outcome", Enum({"passed", "failed", "blocked", "invalid"})},
          {"assertions", objectList()},
          {"artifacts", objectList()},
          {"environment", StringMap()},
          {"diagnostics", objectList()},
          {"capabilities", objectList()},
          {"process", Type("object")},
          {"provider", Type("object")},
          {"stages", objectList()},
      },
      {"runId", "tool", "profile", "interface", "provenance", "spec", "target", "startedAt", "endedAt", "outcome",
       "assertions", "artifacts", "environment", "diagnostics"});
}

}  // namespace tarvinex::mcp
