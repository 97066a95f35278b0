/*
 * Builds the JSON Schema that verification.run advertises for its arguments. Each action id gets
 * an ActionSpec branch with fixed apiVersion and kind, and a const action id and version. Each
 * branch also has a browser or local target shape and an inputs schema from a per-action builder.
 * The branches are joined under one top-level oneOf with the draft $schema. The helpers compose
 * json::Value trees from the schema primitives, and every call builds new values, so two calls
 * write identical bytes.
 */
#include <map>

#include "mcp/schema.h"

namespace tarvinex::mcp {

using json::Member;
using json::Value;
using namespace schema;

namespace {

// Selectors must be 1 to 1024 characters long.
Value selectorString() {
  return With(Type("string"), {{"minLength", Value::Number("1")}, {"maxLength", Value::Number("1024")}});
}

// Bounds are appended after "items" in the order given; an empty list leaves the array unbounded.
Value arrayOf(Value items, std::initializer_list<SchemaMember> bounds) {
  Value a = With(Type("array"), {{"items", std::move(items)}});
  for (const auto& m : bounds) a.members.push_back({std::string(m.key), std::move(m.value)});
  return a;
}

Value oneOf(std::vector<Value> branches) { return Object({{"oneOf", Value::Array(std::move(branches))}}); }

// Two-branch form used where a list holds exactly two alternative item kinds.
Value oneOf(Value first, Value second) {
  std::vector<Value> branches;
  branches.push_back(std::move(first));
  branches.push_back(std::move(second));
  return oneOf(std::move(branches));
}

// The URL must be a URI and the pattern rejects any "?" or "#", so no query or fragment is
// accepted.
Value browserTarget() {
  return ObjectSchema(
      {{"url", With(Type("string"), {{"format", Value::String("uri")}, {"pattern", Value::String("^[^?#]+$")}})}},
      {"url"});
}

// Both members are optional: the required list is empty.
Value localTarget() { return ObjectSchema({{"workspace", Type("string")}, {"url", Type("string")}}, {}); }

// minItems is the caller's choice: browser.extract passes 1, browser.capture passes 0, so a
// capture may carry an empty extract list.
Value extractionList(int minItems) {
  Value text = ObjectSchema(
      {{"id", Type("string")}, {"kind", Const("text")}, {"selector", selectorString()}, {"expected", Type("string")}},
      {"id", "kind", "selector", "expected"});
  Value attribute = ObjectSchema({{"id", Type("string")},
                                  {"kind", Const("attribute")},
                                  {"selector", selectorString()},
                                  {"attribute", Pattern("^[A-Za-z_:][A-Za-z0-9_.:-]{0,127}$")},
                                  {"expected", Type("string")}},
                                 {"id", "kind", "selector", "attribute", "expected"});
  // Each extraction must match exactly one of the text and attribute shapes, and a list holds at
  // most 64.
  return arrayOf(oneOf(std::move(text), std::move(attribute)),
                 {{"minItems", Value::Number(std::to_string(minItems))}, {"maxItems", Value::Number("64")}});
}

Value captureList() {
  Value screenshot = ObjectSchema({{"id", Type("string")},
                                   {"kind", Const("screenshot")},
                                   {"selector", selectorString()},
                                   {"expectedSha256", DigestSchema()}},
                                  {"id", "kind", "selector", "expectedSha256"});
  // frameDelayMillis runs from 50 to 1000 in steps of 10, so 50, 60 and 1000 pass while 55 fails.
  Value recording = ObjectSchema(
      {{"id", Type("string")},
       {"kind", Const("recording")},
       {"selector", selectorString()},
       {"frameDelayMillis", With(Integer(50, 1000), {{"multipleOf", Value::Number("10")}})},
       {"expectedSha256", DigestSchema()}},
      {"id", "kind", "selector", "frameDelayMillis", "expectedSha256"});
  // A capture list needs 1 to 16 entries, each a screenshot or a recording.
  return arrayOf(oneOf(std::move(screenshot), std::move(recording)),
                 {{"minItems", Value::Number("1")}, {"maxItems", Value::Number("16")}});
}

Value checkList() {
  // Builds the id and kind members shared by every check shape; each kind then appends its own
  // members.
  const auto head = [](std::string_view kind) {
    return Members({{"id", NonEmptyString()}, {"kind", Const(kind)}});
  };
  std::vector<Member> name = head("a11y.name");
  name.push_back({"selector", selectorString()});
  std::vector<Member> hitArea = head("a11y.hit-area");
  hitArea.push_back({"selector", selectorString()});
  hitArea.push_back({"minimumAreaPx2", Integer(1, 16777216)});
  std::vector<Member> contrast = head("contrast.text");
  contrast.push_back({"selector", selectorString()});
  contrast.push_back({"minimumMilliRatio", Integer(1000, 21000)});
  std::vector<Member> budget = head("budget.dom-nodes");
  // The DOM-node budget is the only check without a selector.
  budget.push_back({"maximum", Integer(1, 10000000)});

  std::vector<Value> kinds;
  kinds.push_back(ObjectSchema(std::move(name), {"id", "kind", "selector"}));
  kinds.push_back(ObjectSchema(std::move(hitArea), {"id", "kind", "selector", "minimumAreaPx2"}));
  kinds.push_back(ObjectSchema(std::move(contrast), {"id", "kind", "selector", "minimumMilliRatio"}));
  kinds.push_back(ObjectSchema(std::move(budget), {"id", "kind", "maximum"}));

  // Every kind at least once.
  std::vector<Value> each;
  for (std::string_view kind : {"a11y.name", "a11y.hit-area", "contrast.text", "budget.dom-nodes"}) {
    Value contains = Object({{"type", Value::String("object")},
                                    {"properties", Object({{"kind", Const(kind)}})},
                                    {"required", Value::Array({Value::String("kind")})}});
    each.push_back(Object({{"contains", std::move(contains)}, {"minContains", Value::Number("1")}}));
  }
  return arrayOf(oneOf(std::move(kinds)), {{"minItems", Value::Number("4")},
                                           {"maxItems", Value::Number("64")},
                                           {"allOf", Value::Array(std::move(each))}});
}

}  // namespace

// Environment values for timezone, animations, lazy loading and fonts are pinned by Const; only
// viewport, locale and randomness vary. The viewport ranges from 320x240 to 3840x2160.
Value BrowserQualityEnvironmentSchema() {
  return ObjectSchema(
      {
          {"viewport", ObjectSchema({{"width", Integer(320, 3840)}, {"height", Integer(240, 2160)}}, {"width", "height"})},
          {"locale", With(Pattern("^[A-Za-z]{2,8}(?:-[A-Za-z0-9]{1,8})*$"), {{"maxLength", Value::Number("32")}})},
          {"timezone", Const("UTC")},
          {"animations", Const("disabled")},
          {"lazyLoad", Const("eager")},
          {"fonts", Const("monospace")},
          {"randomness", Enum({"fixed", "undecidable"})},
      },
      {"viewport", "locale", "timezone", "animations", "lazyLoad", "fonts", "randomness"});
}

// At most 32 steps with no minimum, so an empty step list is valid.
Value BrowserQualityStepsSchema() {
  Value step = ObjectSchema({{"id", Type("string")},
                             {"kind", Enum({"wait.visible", "navigate.link"})},
                             {"selector", selectorString()}},
                            {"id", "kind", "selector"});
  return arrayOf(std::move(step), {{"maxItems", Value::Number("32")}});
}

Value BrowserBaselineIdentitySchema() {
  return ObjectSchema({{"id", Pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")}, {"version", VersionString()}},
                      {"id", "version"});
}

// Differs from the identity schema only by the required manifestSha256.
Value BrowserBaselineRefSchema() {
  return ObjectSchema({{"id", Pattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$")},
                       {"version", VersionString()},
                       {"manifestSha256", DigestSchema()}},
                      {"id", "version", "manifestSha256"});
}

// browser.browse gets environment and steps; browser.extract adds a non-empty extract list;
// browser.capture adds an extract list that may be empty plus captures.
Value BrowserInputSchema(std::string_view actionId) {
  std::vector<Member> members =
      Members({{"environment", BrowserQualityEnvironmentSchema()}, {"steps", BrowserQualityStepsSchema()}});
  std::vector<std::string> required = {"environment", "steps"};
  if (actionId == "browser.extract" || actionId == "browser.capture") {
    members.push_back({"extract", extractionList(actionId == "browser.extract" ? 1 : 0)});
    required.push_back("extract");
  }
  if (actionId == "browser.capture") {
    members.push_back({"captures", captureList()});
    required.push_back("captures");
  }
  return ObjectSchema(std::move(members), std::move(required));
}

Value BrowserCheckInputSchema() {
  return ObjectSchema({{"environment", BrowserQualityEnvironmentSchema()},
                       {"steps", BrowserQualityStepsSchema()},
                       {"suite", Const("web-quality-v1")},
                       {"checks", checkList()}},
                      {"environment", "steps", "suite", "checks"});
}

// The const operation member picks the branch: "create" describes a new baseline, "invalidate"
// names one by reference and states a reason code.
Value BrowserBaselineInputSchema() {
  Value create = ObjectSchema({{"operation", Const("create")},
                               {"baseline", BrowserBaselineIdentitySchema()},
                               {"environment", BrowserQualityEnvironmentSchema()},
                               {"steps", BrowserQualityStepsSchema()},
                               {"pageVersion", VersionString()},
                               {"selector", selectorString()}},
                              {"operation", "baseline", "environment", "steps", "pageVersion", "selector"});
  Value invalidate = ObjectSchema(
      {{"operation", Const("invalidate")},
       {"baseline", BrowserBaselineRefSchema()},
       {"reasonCode",
        Enum({"page_version_changed", "environment_changed", "cli_changed", "algorithm_changed", "manual"})}},
      {"operation", "baseline", "reasonCode"});
  return oneOf(std::move(create), std::move(invalidate));
}

// maxChangedPixels has a floor of 0 and no ceiling, unlike the ratio in parts per million, which
// is capped at 1000000.
Value BrowserVisualDiffInputSchema() {
  return ObjectSchema({{"environment", BrowserQualityEnvironmentSchema()},
                       {"steps", BrowserQualityStepsSchema()},
                       {"baseline", BrowserBaselineRefSchema()},
                       {"pageVersion", VersionString()},
                       {"selector", selectorString()},
                       {"pixelThreshold", Integer(0, 255)},
                       {"maxChangedPixels", With(Type("integer"), {{"minimum", Value::Number("0")}})},
                       {"maxChangedRatioPpm", Integer(0, 1000000)}},
                      {"environment", "steps", "baseline", "pageVersion", "selector", "pixelThreshold",
                       "maxChangedPixels", "maxChangedRatioPpm"});
}

// Shared by files.collect and files.manifest. expectedSha256 and digestRole are optional, and the
// list has no size bounds.
Value FilesInputSchema() {
  Value entry = ObjectSchema({{"id", Type("string")},
                              {"path", Type("string")},
                              {"kind", Type("string")},
                              {"mime", Type("string")},
                              {"expectedSha256", DigestSchema()},
                              {"digestRole", Type("string")}},
                             {"id", "path", "kind", "mime"});
  return ObjectSchema({{"files", arrayOf(std::move(entry), {})}}, {"files"});
}

Value VerificationSchema() {
  // A std::map keyed by id fixes branch order independently of insertion order.
  std::map<std::string, Value> inputs;
  inputs["browser.baseline"] = BrowserBaselineInputSchema();
  for (std::string_view id : {"browser.browse", "browser.extract", "browser.capture"}) {
    inputs[std::string(id)] = BrowserInputSchema(id);
  }
  inputs["browser.check"] = BrowserCheckInputSchema();
  inputs["browser.visual-diff"] = BrowserVisualDiffInputSchema();
  inputs["env.probe"] = ObjectSchema({{"tools", StringList()}}, {});
  inputs["files.collect"] = FilesInputSchema();
  inputs["files.manifest"] = FilesInputSchema();
  inputs["workspace.snapshot"] = ObjectSchema({{"buildPaths", StringList()}}, {});

  std::vector<Value> branches;
  // Ten branches result. input is moved out because the map is discarded afterwards.
  // "browser.baseline" sorts before "browser.browse" because 'a' < 'r'.
  for (auto& [id, input] : inputs) {  // the map's order is the ascending byte order of the ids
    // Only ids starting with "browser." get the URL target; the others get the local workspace
    // target.
    const bool browser = id.starts_with("browser.");
    branches.push_back(ObjectSchema(
        {
            {"apiVersion", Const("tarvinex.localaction/v1")},
            {"kind", Const("ActionSpec")},
            {"metadata", ObjectSchema({{"id", Type("string")}, {"version", Type("string")}}, {"id", "version"})},
            {"action", ObjectSchema({{"id", Const(id)}, {"version", Const("v1")}}, {"id", "version"})},
            {"target", browser ? browserTarget() : localTarget()},
            {"inputs", std::move(input)},
        },
        {"apiVersion", "kind", "metadata", "action", "target", "inputs"}));
  }
  // The keys $schema, oneOf and type are already in ascending order, so sorted and declared output
  // agree.
  return Object({{"$schema", Value::String(std::string(kSchemaDraft))},
                        {"oneOf", Value::Array(std::move(branches))},
                        {"type", Value::String("object")}});
}

}  // namespace tarvinex::mcp
