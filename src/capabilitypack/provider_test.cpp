/*
 * These tests exercise DecodeProvider by building valid manifests in code, applying one edit per
 * case, marshalling the result and decoding it again. The three base builders layer on each other:
 * restProvider, then mcpProvider with an MCP HTTPS transport and only the job tool, then
 * stdioProvider with a local command. run() checks that accepted manifests round-trip to an equal
 * value and that rejected ones fail with an exact error message, so the messages are part of the
 * tested behaviour. Separate tests feed raw bytes to cover endpoint parsing and strict JSON
 * reading, and they also check the Tool and Operation lookups.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "capabilitypack/canonical.h"
#include "capabilitypack/mapping.h"
#include "capabilitypack/provider.h"
#include "json/bind.h"
#include "base/digest.h"
#include "capabilitypack/testing.h"

namespace tarvinex::capabilitypack {
namespace {

// Every tool built here uses kInput and kOutput. A case that substitutes a bare object schema with
// a matching digest is rejected, so these shapes serve as the accepted baseline.
const std::string kInput =
    R"({"type":"object","additionalProperties":false,"required":["text"],"properties":{"text":{"type":"string","minLength":1}}})";
const std::string kOutput =
    R"({"type":"object","additionalProperties":false,"properties":{"characters":{"type":"integer"}}})";

// This sets each schema together with its SchemaDigest, which is what validation compares against.
// The "digest of the text as written" case shows that base::DigestBytes over the raw text is not
// accepted in its place.
void setSchemas(ProviderTool& t) {
  t.inputSchema.bytes = kInput;
  t.inputSchemaDigest = SchemaDigest(kInput);
  t.outputSchema.bytes = kOutput;
  t.outputSchemaDigest = SchemaDigest(kOutput);
}

// This wraps literal JSON text as json::Raw, so comparison values can be written verbatim as
// numbers, strings or booleans.
json::Raw raw(std::string bytes) { return json::Raw{std::move(bytes)}; }

// A billable speech tool read through a response mapping.
ProviderTool mappedTool() {
  // This tool uses a single REST start operation and is not longRunning, so it must not declare
  // poll or cancel. Because it is billable and artifactRequired, its mapping must include a cost
  // and at least one artifact, and the cases that drop either one fail.
  ProviderTool t;
  t.id = "media.voice.synthesize";
  t.version = "1.0.0";
  t.requiredScopes = {"media.generate"};
  t.billable = true;
  t.artifactRequired = true;
  t.responseMode = "mapped";
  setSchemas(t);
  t.operations = {{"start", "", "POST", "/v1/t2a"}};
  ProviderResponseMapping m;
  // Success is recognised when the pointer's value equals 0. Each failure rule pairs a pointer and
  // a value with a state of failed or blocked and a lower-case code. Two rules with the same
  // pointer and the same value text are duplicates, but 1008 and 1008.0 are not.
  m.successWhen = {{"/base_resp/status_code", raw("0")}};
  m.failures = {{"/base_resp/status_code", raw("1008"), "blocked", "provider_plan_balance_insufficient"},
                {"/base_resp/status_code", raw("2013"), "failed", "provider_request_rejected"}};
  // A mapping must lift at least one field, and field names must be unique and contain no spaces.
  // The type must be string, number, integer or boolean.
  m.fields = {{"characters", "/extra_info/usage_characters", "integer", true}};
  // A hex artifact needs an explicit lower-case media type with no parameters, plus a plain file
  // name of at most 128 characters that has no leading dot, space or path part.
  m.artifacts = {{"/data/audio", "hex", "audio/mpeg", "speech.mp3"}};
  // The cost reads its quantity from the same pointer as the lifted field. Billable tools must
  // have a cost, and free tools may omit it.
  m.cost = ProviderCostMapping{"/extra_info/usage_characters", "characters"};
  m.modelPointer = "/model";
  t.responseMapping = m;
  return t;
}

// A long-running job tool in the normalized form.
ProviderTool jobTool() {
  // This tool is normalized rather than mapped because mapped handling refuses long-running tools.
  // Being longRunning, it declares start, poll and cancel, and removing cancel fails with the
  // long-task error.
  ProviderTool t;
  t.id = "media.music.generate";
  t.version = "1.0.0";
  t.requiredScopes = {"media.generate"};
  t.longRunning = true;
  t.responseMode = "normalized";
  // The tests only show that a value containing a space is rejected here.
  t.outputDirectoryField = "outputDir";
  setSchemas(t);
  t.operations = {{"start", "", "POST", "/v1/music"}, {"poll", "", "GET", "/v1/music"}, {"cancel", "", "POST", "/v1/cancel"}};
  return t;
}

// This is the baseline REST manifest, and it holds both tools. Its single target domain matches
// the endpoint host, its Bearer header credential suits an HTTPS transport, and the pack scopes
// cover every tool scope, so it decodes unchanged.
ProviderManifest restProvider() {
  ProviderManifest m;
  m.apiVersion = "tarvinex.provider/v1";
  m.kind = "ProviderManifest";
  m.id = "example-audio";
  m.version = "1.0.0";
  m.transport.kind = "rest-https";
  m.transport.endpoint = "https://api.example.com";
  m.targetDomains = {"api.example.com"};
  // Credential members are given in order: id, placement, name, scheme.
  m.credentials = {{"apiKey", "header", "Authorization", "Bearer"}};
  m.tools = {mappedTool(), jobTool()};
  m.requiredScopes = {"media.generate", "media.read"};
  return m;
}

// The transport is reset before the MCP fields are set, so nothing from the REST transport carries
// over. Only the job tool is kept, and its operations are rewritten to name remote tools with an
// empty method and path, as MCP operations require.
ProviderManifest mcpProvider() {
  ProviderManifest m = restProvider();
  m.transport = {};
  m.transport.kind = "mcp-https";
  m.transport.protocolVersion = "2025-06-18";
  m.transport.endpoint = "https://mcp.example.com/mcp";
  m.targetDomains = {"mcp.example.com"};
  m.tools = {jobTool()};
  m.tools[0].operations = {{"start", "music_start", "", ""}, {"poll", "music_poll", "", ""}, {"cancel", "music_cancel", "", ""}};
  return m;
}

// This keeps the MCP-style operations from mcpProvider and switches to a local command with args
// and a static environment. The credential moves to environment placement with an upper-case name
// and no scheme, because header credentials are rejected over stdio. targetDomains stays non-empty
// because stdio still requires at least one target.
ProviderManifest stdioProvider() {
  ProviderManifest m = mcpProvider();
  m.transport = {};
  m.transport.kind = "mcp-stdio";
  m.transport.protocolVersion = "2025-06-18";
  m.transport.commandDependency = "speechd";
  m.transport.args = {"--stdio"};
  m.transport.environment = {{"LOG_LEVEL", "debug"}, {"MONKEY", "1"}};
  m.targetDomains = {"api.example.com"};
  m.credentials = {{"apiKey", "environment", "SPEECH_API", ""}};
  return m;
}

// This is one table row: a builder for a valid base manifest, an edit applied to a copy of it, and
// the expected message.
struct Case {
  std::string name;
  std::function<ProviderManifest()> base;
  std::function<void(ProviderManifest&)> edit;
  std::string err;  // empty: accepted
};

// Each case marshals the edited manifest and decodes the bytes, so every value passes through the
// JSON binding as well as through validation. An accepted case must compare equal after decoding,
// which catches members the binding would drop. Because ASSERT is used inside the loop, the first
// failed decode expectation stops the rest of the table.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    ProviderManifest m = c.base();
    c.edit(m);
    auto decoded = DecodeProvider(*json::Marshal(m));
    if (c.err.empty()) {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().Message();
      EXPECT_EQ(*decoded, m) << c.name;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().Message(), c.err) << c.name;
    }
  }
}

// These helpers edit the first tool. mapping() dereferences the optional, so it is used only on
// restProvider-based manifests, where the first tool is mappedTool and has a mapping.
ProviderTool& first(ProviderManifest& m) { return m.tools[0]; }
ProviderResponseMapping& mapping(ProviderManifest& m) { return *m.tools[0].responseMapping; }

// This covers envelope values, pack scopes, the tool count and credentials. The three base
// builders are decoded unchanged first, so each later failure can be pinned on its own edit. A
// manifest with no credentials and a header without a scheme are both accepted. Reserved header
// names match in any case, while the scheme must be exactly "Bearer". A high-risk pack scope, and
// a tool id that appears twice, are rejected.
TEST(DecodeProvider, EnvelopeAndCredentials) {
  const std::string cred = "provider credential declaration is invalid";
  run({
      {"rest", restProvider, [](ProviderManifest&) {}, ""},
      {"mcp", mcpProvider, [](ProviderManifest&) {}, ""},
      {"stdio", stdioProvider, [](ProviderManifest&) {}, ""},
      {"envelope", restProvider, [](ProviderManifest& m) { m.apiVersion = "tarvinex.provider/v0"; },
       "provider manifest envelope or identity is invalid"},
      {"kind", restProvider, [](ProviderManifest& m) { m.kind = "Provider"; }, "provider manifest envelope or identity is invalid"},
      {"id", restProvider, [](ProviderManifest& m) { m.id = "a b"; }, "provider manifest envelope or identity is invalid"},
      {"version", restProvider, [](ProviderManifest& m) { m.version = "v1"; }, "provider manifest envelope or identity is invalid"},
      {"scopes", restProvider, [](ProviderManifest& m) { m.requiredScopes.push_back("communications.delete"); },
       "capability-pack scope declaration is invalid"},
      {"no tools", restProvider, [](ProviderManifest& m) { m.tools.clear(); }, "provider manifest requires at least one tool"},
      {"no credentials", restProvider, [](ProviderManifest& m) { m.credentials.clear(); }, ""},
      {"bare header", restProvider, [](ProviderManifest& m) { m.credentials = {{"key", "header", "X-Api-Key", ""}}; }, ""},
      {"credential id", restProvider, [](ProviderManifest& m) { m.credentials[0].id = "api key"; }, cred},
      {"credential twice", restProvider, [](ProviderManifest& m) { m.credentials.push_back({"apiKey", "header", "X-Key", ""}); }, cred},
      {"placement", restProvider, [](ProviderManifest& m) { m.credentials[0].placement = "query"; }, cred},
      {"Content-Length", restProvider, [](ProviderManifest& m) { m.credentials[0].name = "content-length"; }, cred},
      {"Host", restProvider, [](ProviderManifest& m) { m.credentials[0].name = "HOST"; }, cred},
      {"header name", restProvider, [](ProviderManifest& m) { m.credentials[0].name = "X Api Key"; }, cred},
      {"lower-case scheme", restProvider, [](ProviderManifest& m) { m.credentials[0].scheme = "bearer"; }, cred},
      {"environment over HTTPS", restProvider, [](ProviderManifest& m) { m.credentials = {{"k", "environment", "API", ""}}; }, cred},
      {"header over stdio", stdioProvider, [](ProviderManifest& m) { m.credentials = {{"k", "header", "Authorization", ""}}; }, cred},
      {"environment scheme", stdioProvider, [](ProviderManifest& m) { m.credentials[0].scheme = "Bearer"; }, cred},
      {"environment name", stdioProvider, [](ProviderManifest& m) { m.credentials[0].name = "speech_api"; }, cred},
      {"tool twice", restProvider, [](ProviderManifest& m) { m.tools.push_back(mappedTool()); }, "provider tool declaration is duplicated"},
  });
}

// This checks transport rules by kind. Every misplaced or missing stdio member yields one shared
// message, and both HTTPS kinds reject environment, command and args alike. Environment names must
// be upper-case and must not contain secret-like words such as KEY, TOKEN, PASSWORD, SECRET or
// CREDENTIAL, and values must not hold NUL. Targets must be non-empty for every kind, with no IP
// addresses and no duplicates. A REST discoveryPath is rejected when it is relative, a network
// path or carries a query.
TEST(DecodeProvider, Transport) {
  const std::string env = "provider static environment is invalid or secret-like";
  const std::string stdio = "stdio provider requires protocolVersion and commandDependency only";
  const std::string local = "HTTPS provider cannot declare a local command";
  run({
      {"kind", restProvider, [](ProviderManifest& m) { m.transport.kind = "grpc"; }, "provider transport is unsupported"},
      {"no targets", restProvider, [](ProviderManifest& m) { m.targetDomains.clear(); }, "provider targetDomains must not be empty"},
      {"stdio needs targets", stdioProvider, [](ProviderManifest& m) { m.targetDomains.clear(); }, "provider targetDomains must not be empty"},
      {"IP target", restProvider, [](ProviderManifest& m) { m.targetDomains.push_back("10.0.0.1"); }, "provider target domain is invalid"},
      {"target twice", restProvider, [](ProviderManifest& m) { m.targetDomains.push_back("api.example.com"); },
       "provider target domain is invalid"},
      {"API_KEY", stdioProvider, [](ProviderManifest& m) { m.transport.environment["API_KEY"] = "x"; }, env},
      {"SERVICE_TOKEN", stdioProvider, [](ProviderManifest& m) { m.transport.environment["SERVICE_TOKEN"] = "x"; }, env},
      {"DB_PASSWORD", stdioProvider, [](ProviderManifest& m) { m.transport.environment["DB_PASSWORD"] = "x"; }, env},
      {"MY_SECRET_PATH", stdioProvider, [](ProviderManifest& m) { m.transport.environment["MY_SECRET_PATH"] = "x"; }, env},
      {"CREDENTIAL_FILE", stdioProvider, [](ProviderManifest& m) { m.transport.environment["CREDENTIAL_FILE"] = "x"; }, env},
      {"lower-case name", stdioProvider, [](ProviderManifest& m) { m.transport.environment["path"] = "x"; }, env},
      {"NUL value", stdioProvider, [](ProviderManifest& m) { m.transport.environment["MODE"] = std::string("a\0b", 3); }, env},
      {"environment over HTTPS", restProvider, [](ProviderManifest& m) { m.transport.environment["MODE"] = "x"; }, local},
      {"command over HTTPS", restProvider, [](ProviderManifest& m) { m.transport.commandDependency = "speechd"; }, local},
      {"args over HTTPS", mcpProvider, [](ProviderManifest& m) { m.transport.args = {"-v"}; }, local},
      {"MCP protocol version", mcpProvider, [](ProviderManifest& m) { m.transport.protocolVersion = " "; },
       "HTTPS MCP provider requires protocolVersion"},
      {"MCP discovery path", mcpProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "/tools"; },
       "HTTPS MCP provider cannot declare a REST discovery path"},
      {"REST discovery path", restProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "/v1/tools"; }, ""},
      {"REST relative discovery", restProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "tools"; },
       "REST provider discoveryPath is invalid"},
      {"REST network-path discovery", restProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "//evil.example/t"; },
       "REST provider discoveryPath is invalid"},
      {"REST discovery query", restProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "/tools?all=1"; },
       "REST provider discoveryPath is invalid"},
      {"stdio endpoint", stdioProvider, [](ProviderManifest& m) { m.transport.endpoint = "https://api.example.com"; }, stdio},
      {"stdio discovery", stdioProvider, [](ProviderManifest& m) { m.transport.discoveryPath = "/t"; }, stdio},
      {"stdio command", stdioProvider, [](ProviderManifest& m) { m.transport.commandDependency.clear(); }, stdio},
      {"stdio command id", stdioProvider, [](ProviderManifest& m) { m.transport.commandDependency = "/usr/bin/speechd"; }, stdio},
      {"stdio protocol version", stdioProvider, [](ProviderManifest& m) { m.transport.protocolVersion.clear(); }, stdio},
      {"stdio empty argument", stdioProvider, [](ProviderManifest& m) { m.transport.args.push_back(""); },
       "provider command argument is invalid"},
      {"stdio NUL argument", stdioProvider, [](ProviderManifest& m) { m.transport.args.push_back(std::string("\0", 1)); },
       "provider command argument is invalid"},
  });
}

// Each row sets targetDomains and the endpoint on the REST baseline. Scheme and host compare
// case-insensitively, and a path, a trailing slash and a query are allowed. Userinfo, fragments,
// empty or non-numeric ports, non-https schemes, a missing authority, percent escapes, whitespace,
// control characters, non-ASCII bytes, IP literals and look-alike suffixes are all rejected.
TEST(DecodeProvider, EndpointAuthority) {
  struct Endpoint {
    std::vector<std::string> targets;
    std::string endpoint;
    bool ok;
  };
  // These are the port rows. An explicit :443 matches a bare host target. A target written as
  // host:443 does not match a port-less endpoint unless the bare host is also listed. :8443
  // matches neither form.
  const std::vector<Endpoint> cases = {
      {{"api.example.com"}, "https://api.example.com", true},
      {{"api.example.com"}, "https://api.example.com/", true},
      {{"api.example.com"}, "https://api.example.com/v1?region=eu", true},
      {{"api.example.com"}, "HTTPS://API.Example.COM/v1", true},
      {{"api.example.com"}, "https://api.example.com:443/v1", true},
      {{"api.example.com:443"}, "https://api.example.com", false},
      {{"api.example.com", "api.example.com:443"}, "https://api.example.com", true},
      {{"api.example.com"}, "https://api.example.com:8443", false},
      {{"api.example.com:443"}, "https://api.example.com:8443", false},
      {{"api.example.com"}, "http://api.example.com", false},
      {{"api.example.com"}, "https:api.example.com", false},
      {{"api.example.com"}, "//api.example.com", false},
      {{"api.example.com"}, "https://", false},
      {{"api.example.com"}, "https://user@api.example.com", false},
      {{"api.example.com"}, "https://@api.example.com", false},
      {{"api.example.com"}, "https://api.example.com/#top", false},
      {{"api.example.com"}, "https://api.example.com:/", false},
      {{"api.example.com"}, "https://api.example.com:44x3/", false},
      {{"api.example.com"}, "https://other.example.com", false},
      {{"api.example.com"}, "https://api.example.com.evil.example", false},
      // The name connected to must be the name checked: no escapes, no Unicode case mapping, no
      // characters a parser would drop.
      {{"api.example.com"}, "https://api%2eexample.com", false},
      {{"api.kexample.com"}, "https://api.\xE2\x84\xAA" "example.com", false},
      {{"api.example.com"}, "https://api.example.com\t/", false},
      {{"api.example.com"}, "https://api.exa\nmple.com/", false},
      {{"api.example.com"}, "https://api.example.com /", false},
      {{"api.example.com"}, "https://[::1]/", false},
  };
  // The message is checked only for rows that fail as expected, so a wrong acceptance is reported
  // once, by the bool comparison.
  for (const auto& c : cases) {
    ProviderManifest m = restProvider();
    m.targetDomains = c.targets;
    m.transport.endpoint = c.endpoint;
    auto decoded = DecodeProvider(*json::Marshal(m));
    EXPECT_EQ(bool(decoded), c.ok) << c.endpoint;
    if (!c.ok && !decoded) {
      EXPECT_EQ(decoded.error().Message(), "HTTPS provider endpoint is invalid or outside targetDomains");
    }
  }
}

// This checks per-tool rules. The id must be a known provider tool id (media.video.render is not),
// a version of "1.0" is rejected, and the response mode is compared exactly. Scopes must be
// non-empty, unique, not high-risk and inside the pack scopes. Schemas must be valid and match
// their digests. The last group covers operation shape by transport, long-task operation sets and
// outputDirectoryField.
TEST(DecodeProvider, Tools) {
  const std::string identity = "provider tool identity or response mode is invalid";
  const std::string scopes = "provider tool scopes are invalid";
  const std::string modes = "REST, billable, long-running, and artifact provider tools require normalized or mapped responses";
  const std::string input = "provider input schema is invalid or drifted";
  const std::string output = "provider output schema is invalid or drifted";
  const std::string longTask = "provider long-task operations are incomplete or unexpected";
  // This builds a tool that may use a native response: an MCP tool that is not billable,
  // long-running or artifact-producing, with a lone start operation. Adding billable or
  // artifactRequired to it fails.
  auto nativeMCP = [] {
    ProviderManifest m = mcpProvider();
    m.tools[0].longRunning = false;
    m.tools[0].responseMode = "native";
    m.tools[0].operations = {{"start", "inspect", "", ""}};
    return m;
  };
  run({
      {"native MCP tool", nativeMCP, [](ProviderManifest&) {}, ""},
      {"tool id", restProvider, [](ProviderManifest& m) { first(m).id = "media.video.render"; }, identity},
      {"tool version", restProvider, [](ProviderManifest& m) { first(m).version = "1.0"; }, identity},
      {"response mode", restProvider, [](ProviderManifest& m) { first(m).responseMode = "Mapped"; }, identity},
      {"no tool scopes", restProvider, [](ProviderManifest& m) { first(m).requiredScopes.clear(); }, scopes},
      {"tool scope twice", restProvider, [](ProviderManifest& m) { first(m).requiredScopes.push_back("media.generate"); }, scopes},
      {"high-risk tool scope", restProvider, [](ProviderManifest& m) { first(m).requiredScopes.push_back("communications.send"); }, scopes},
      {"tool scope outside", restProvider, [](ProviderManifest& m) { first(m).requiredScopes.push_back("media.delete"); },
       "provider tool scope is outside capability-pack scopes"},
      {"billable without generate", restProvider, [](ProviderManifest& m) { first(m).requiredScopes = {"media.read"}; },
       "billable provider tool requires media.generate scope"},
      {"native REST", restProvider, [](ProviderManifest& m) { m.tools[1].responseMode = "native"; }, modes},
      {"native billable", nativeMCP, [](ProviderManifest& m) { first(m).billable = true; }, modes},
      {"native artifact", nativeMCP, [](ProviderManifest& m) { first(m).artifactRequired = true; }, modes},
      {"native long-running", mcpProvider, [](ProviderManifest& m) { first(m).responseMode = "native"; }, modes},
      {"no input schema", restProvider, [](ProviderManifest& m) { first(m).inputSchema.bytes.clear(); }, input},
      {"invalid input schema", restProvider, [](ProviderManifest& m) {
         // The digest is recomputed to match the new text, so the rejection comes from the schema
         // itself and not from drift.
         first(m).inputSchema.bytes = R"({"type":"object"})";
         first(m).inputSchemaDigest = SchemaDigest(first(m).inputSchema.bytes);
       }, input},
      {"upper-case input digest", restProvider, [](ProviderManifest& m) {
         // This upper-cases every character from index 7 onward and leaves the first seven as
         // produced. The result is rejected, so the digest comparison is case-sensitive.
         for (size_t i = 7; i < first(m).inputSchemaDigest.size(); ++i) {
           first(m).inputSchemaDigest[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(first(m).inputSchemaDigest[i])));
         }
       }, input},
      {"digest of the text as written", restProvider, [](ProviderManifest& m) {
         // The digest here is taken with base::DigestBytes over the text exactly as written. It is
         // rejected with the same input message.
         const std::string written = R"({"type":"string", "minLength":1})";
         first(m).inputSchema.bytes = written;
         first(m).inputSchemaDigest = base::DigestBytes(written);
       }, input},
      {"digest of the wrong schema", restProvider, [](ProviderManifest& m) { first(m).inputSchemaDigest = first(m).outputSchemaDigest; }, input},
      {"remote input digest", restProvider, [](ProviderManifest& m) { first(m).remoteInputSchemaDigest = SchemaDigest("{}"); }, ""},
      {"bad remote input digest", restProvider, [](ProviderManifest& m) { first(m).remoteInputSchemaDigest = "sha256:remote"; },
       "provider remote input schema digest is invalid"},
      {"output drift", restProvider, [](ProviderManifest& m) { first(m).outputSchema.bytes = R"({"type":"integer"})"; }, output},
      {"unknown operation", restProvider, [](ProviderManifest& m) { first(m).operations.push_back({"stop", "", "POST", "/s"}); },
       "provider operation declaration is invalid"},
      {"operation twice", restProvider, [](ProviderManifest& m) { first(m).operations.push_back(first(m).operations[0]); },
       "provider operation declaration is invalid"},
      {"lower-case method", restProvider, [](ProviderManifest& m) { first(m).operations[0].method = "post"; },
       "REST provider operation is invalid"},
      {"PUT", restProvider, [](ProviderManifest& m) { first(m).operations[0].method = "PUT"; }, "REST provider operation is invalid"},
      {"query in path", restProvider, [](ProviderManifest& m) { first(m).operations[0].path = "/v1/t2a?x=1"; },
       "REST provider operation is invalid"},
      {"REST remote tool", restProvider, [](ProviderManifest& m) { first(m).operations[0].remoteTool = "t2a"; },
       "REST provider operation is invalid"},
      {"MCP without remote tool", mcpProvider, [](ProviderManifest& m) { first(m).operations[0].remoteTool.clear(); },
       "MCP provider operation is invalid"},
      {"MCP method", mcpProvider, [](ProviderManifest& m) { first(m).operations[0].method = "POST"; }, "MCP provider operation is invalid"},
      {"MCP path", stdioProvider, [](ProviderManifest& m) { first(m).operations[0].path = "/x"; }, "MCP provider operation is invalid"},
      {"no cancel", restProvider, [](ProviderManifest& m) { m.tools[1].operations.pop_back(); }, longTask},
      {"short tool polls", restProvider, [](ProviderManifest& m) { first(m).operations.push_back({"poll", "", "GET", "/p"}); }, longTask},
      {"no start", nativeMCP, [](ProviderManifest& m) { first(m).operations.clear(); }, longTask},
      {"output directory field", restProvider, [](ProviderManifest& m) { m.tools[1].outputDirectoryField = "output dir"; },
       "provider outputDirectoryField is invalid"},
  });
}

// This checks the mapping rules. Each message is prefixed by the section it came from
// (successWhen, failures, fields, artifacts, cost, modelPointer), so the same pointer check is
// reported per location. Pointers need a leading "/", non-empty tokens, no NUL and a bounded
// length: "/" plus 511 characters passes, and "/" plus 512 fails. Comparison values must be
// strings, numbers or booleans, and "-0.0e+0" counts as a number.
TEST(DecodeProvider, ResponseMapping) {
  const std::string strings = "a comparison value must be a string, number or boolean";
  const std::string file = "an artifact mapping requires a plain file name";
  const std::string mime = "an inline artifact mapping requires an explicit media type";
  run({
      {"mapped without mapping", restProvider, [](ProviderManifest& m) { first(m).responseMapping.reset(); },
       "mapped provider tools require a response mapping"},
      {"normalized with mapping", restProvider, [](ProviderManifest& m) { m.tools[1].responseMapping = mapping(m); },
       "only mapped provider tools may declare a response mapping"},
      {"mapped long-running", restProvider, [](ProviderManifest& m) {
         // The long-running job tool is made mapped, using a mapping copied from the first tool,
         // to show that mapped handling is refused for long-running tools.
         m.tools[1].responseMode = "mapped";
         m.tools[1].responseMapping = mapping(m);
       }, "mapped response handling does not cover long-running provider tools"},
      {"no success conditions", restProvider, [](ProviderManifest& m) { mapping(m).successWhen.clear(); },
       "a response mapping must say how success is recognised"},
      {"string and boolean comparisons", restProvider, [](ProviderManifest& m) {
         mapping(m).successWhen = {{"/ok", raw("true")}, {"/status", raw(R"("done")")}, {"/code", raw("-0.0e+0")}};
       }, ""},
      {"success pointer", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = "base_resp"; },
       "successWhen: a JSON pointer must start with /"},
      {"whole-document pointer", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = ""; },
       "successWhen: a JSON pointer must start with /"},
      {"root token pointer", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = "/"; },
       "successWhen: a JSON pointer token must not be empty"},
      {"empty inner token", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = "/a//b"; },
       "successWhen: a JSON pointer token must not be empty"},
      {"NUL token", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = std::string("/a\0", 3); },
       "successWhen: a JSON pointer token is invalid"},
      {"long pointer", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = "/" + std::string(512, 'a'); },
       "successWhen: a JSON pointer must start with /"},
      {"512-byte pointer", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].pointer = "/" + std::string(511, 'a'); }, ""},
      {"null comparison", restProvider, [](ProviderManifest& m) { mapping(m).successWhen[0].equals = raw("null"); },
       "successWhen: " + strings},
      {"object comparison", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].equals = raw("{}"); }, "failures: " + strings},
      {"array comparison", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].equals = raw("[0]"); }, "failures: " + strings},
      {"failure pointer", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].pointer = "/"; },
       "failures: a JSON pointer token must not be empty"},
      {"failure state", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].state = "invalid"; },
       "a failure rule must resolve to failed or blocked"},
      {"failure code case", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].code = "Provider_error"; },
       "a failure rule requires a stable lower-case reason code"},
      {"short failure code", restProvider, [](ProviderManifest& m) { mapping(m).failures[0].code = "ab"; },
       "a failure rule requires a stable lower-case reason code"},
      {"failure twice", restProvider, [](ProviderManifest& m) { mapping(m).failures[1].equals = raw("1008"); },
       "a failure rule is declared twice"},
      {"1008 and 1008.0", restProvider, [](ProviderManifest& m) { mapping(m).failures[1].equals = raw("1008.0"); }, ""},
      {"same value, other pointer", restProvider, [](ProviderManifest& m) {
         // The same value at a different pointer is not a duplicate, so duplicate failure rules
         // are keyed on pointer and value together.
         mapping(m).failures[1].equals = raw("1008");
         mapping(m).failures[1].pointer = "/status";
       }, ""},
      {"no fields", restProvider, [](ProviderManifest& m) { mapping(m).fields.clear(); },
       "a response mapping must lift at least one field"},
      {"field twice", restProvider, [](ProviderManifest& m) { mapping(m).fields.push_back({"characters", "/c", "number", false}); },
       "a mapped field name is invalid or duplicated"},
      {"field name", restProvider, [](ProviderManifest& m) { mapping(m).fields[0].name = "usage characters"; },
       "a mapped field name is invalid or duplicated"},
      {"field pointer", restProvider, [](ProviderManifest& m) { mapping(m).fields[0].pointer = "extra"; },
       "fields: a JSON pointer must start with /"},
      {"field type", restProvider, [](ProviderManifest& m) { mapping(m).fields[0].type = "object"; },
       "a mapped field must be a string, number, integer or boolean"},
      {"artifact pointer", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].pointer = ""; },
       "artifacts: a JSON pointer must start with /"},
      {"artifact encoding", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].encoding = "HEX"; },
       "an artifact mapping must declare hex, base64 or url encoding"},
      {"dot file", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].filename = ".speech.mp3"; }, file},
      {"space in file name", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].filename = "my speech.mp3"; }, file},
      {"path as file name", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].filename = "../speech.mp3"; }, file},
      {"long file name", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].filename = std::string(129, 'a'); }, file},
      {"upper-case media type", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].mime = "audio/MPEG"; }, mime},
      {"media type parameter", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].mime = "audio/mpeg;rate=1"; }, mime},
      {"no media type", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].mime.clear(); }, mime},
      {"two slashes", restProvider, [](ProviderManifest& m) { mapping(m).artifacts[0].mime = "audio/mpeg/x"; }, mime},
      {"base64 svg", restProvider, [](ProviderManifest& m) {
         // base64 with image/svg+xml passes, so a media type with a "+" suffix is valid.
         mapping(m).artifacts[0].encoding = "base64";
         mapping(m).artifacts[0].mime = "image/svg+xml";
       }, ""},
      {"url needs no media type", restProvider, [](ProviderManifest& m) {
         // url encoding may leave the media type empty, unlike the hex case, which requires one.
         mapping(m).artifacts[0].encoding = "url";
         mapping(m).artifacts[0].mime.clear();
       }, ""},
      {"artifact required", restProvider, [](ProviderManifest& m) { mapping(m).artifacts.clear(); },
       "a tool that must produce an artifact has to say where the bytes are"},
      {"artifacts optional", restProvider, [](ProviderManifest& m) {
         // Artifacts may be empty only when artifactRequired is false.
         mapping(m).artifacts.clear();
         first(m).artifactRequired = false;
       }, ""},
      {"cost pointer", restProvider, [](ProviderManifest& m) { mapping(m).cost->quantityPointer = "/"; },
       "cost: a JSON pointer token must not be empty"},
      {"blank units", restProvider, [](ProviderManifest& m) { mapping(m).cost->units = " "; }, "a cost mapping requires units"},
      {"long units", restProvider, [](ProviderManifest& m) { mapping(m).cost->units = std::string(65, 'u'); },
       "a cost mapping requires units"},
      {"billable without cost", restProvider, [](ProviderManifest& m) { mapping(m).cost.reset(); },
       "a billable tool has to say what the call consumed"},
      {"free without cost", restProvider, [](ProviderManifest& m) {
         // The cost may be absent only when billable is false.
         mapping(m).cost.reset();
         first(m).billable = false;
       }, ""},
      {"model pointer", restProvider, [](ProviderManifest& m) { mapping(m).modelPointer = "model"; },
       "modelPointer: a JSON pointer must start with /"},
  });
}

// This feeds hand-edited bytes straight to DecodeProvider to test the reader. Key names match
// case-insensitively (TARGETDOMAINS is accepted). Unknown struct fields and wrongly typed values
// fail with the binding's message prefixed by "invalid provider manifest". Trailing values are
// refused. It then checks the lookups and ValidateComparableValue.
TEST(DecodeProvider, StrictReadingAndLookups) {
  const std::string good = *json::Marshal(restProvider());
  // Each case is made by a textual substitution in the marshalled baseline. The search strings
  // assume that the marshalled output has no spaces around colons or commas.
  auto replaced = [&](const std::string& from, const std::string& to) { return packtest::ReplacedOnce(good, from, to); };
  struct Case {
    std::string bytes;
    std::string err;
  };
  // Removing the equals key passes the binding but fails validation with its own message. An
  // environment map accepts any key at binding time, and its name rule fires before the HTTPS
  // rule.
  const std::vector<Case> cases = {
      {replaced("\"targetDomains\"", "\"TARGETDOMAINS\""), ""},
      // Maps are not strict, and the environment rule runs before the HTTPS rule.
      {replaced("\"kind\":\"rest-https\"", "\"kind\":\"rest-https\",\"environment\":{\"any\":\"x\"}"),
       "provider static environment is invalid or secret-like"},
      {replaced("\"kind\":\"rest-https\"", "\"kind\":\"rest-https\",\"environment\":{\"MODE\":1}"),
       "invalid provider manifest: json: cannot unmarshal number 1 into field ProviderManifest.transport.environment.MODE of type string"},
      {replaced("\"kind\":\"rest-https\"", "\"kind\":\"rest-https\",\"proxy\":\"x\""),
       R"(invalid provider manifest: json: unknown field "proxy")"},
      {replaced("\"units\":\"characters\"", "\"units\":\"characters\",\"currency\":\"usd\""),
       R"(invalid provider manifest: json: unknown field "currency")"},
      {replaced("\"billable\":true", "\"billable\":1"),
       "invalid provider manifest: json: cannot unmarshal number 1 into field ProviderManifest.tools.billable of type bool"},
      {good + " null", "invalid provider manifest: trailing JSON value"},
      {replaced(R"("pointer":"/base_resp/status_code","equals":0})", R"("pointer":"/base_resp/status_code"})"),
       "successWhen: a comparison needs a value"},
      {good + " [1]", "invalid provider manifest: json: cannot unmarshal array into field value of type object"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeProvider(c.bytes);
    if (c.err.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().Message();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().Message(), c.err);
    }
  }

  // Tool matches ids case-sensitively, so "media.Music.generate" finds nothing. Operation returns
  // an empty optional for a name that was never declared, such as "stop".
  auto m = DecodeProvider(good);
  ASSERT_TRUE(m);
  auto tool = m->Tool("media.music.generate");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->Operation("poll")->method, "GET");
  EXPECT_FALSE(tool->Operation("stop"));
  EXPECT_FALSE(m->Tool("media.Music.generate"));

  // ValidateComparableValue rejects text that is not JSON and accepts a number with surrounding
  // whitespace.
  EXPECT_FALSE(ValidateComparableValue("nope"));
  EXPECT_EQ(ValidateComparableValue("nope").error().Message(), "a comparison value is not JSON");
  EXPECT_TRUE(ValidateComparableValue(" 1 "));
}

}  // namespace
}  // namespace tarvinex::capabilitypack
