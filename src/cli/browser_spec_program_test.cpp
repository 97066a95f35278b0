// The rules of the six browser actions as a user meets them: `tarvinex run -` with one spec, exit 3
// and "invalid_spec" with the first failing rule's message, or, when every rule passes, an answer
// that is not invalid. Passing specs ask for "undecidable" randomness, so the browser is never
// started for them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "json/reader.h"

namespace tarvinex::cli {
namespace {

// Path of the built program. Each case runs it as a separate process.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

using Members = std::vector<std::pair<std::string, std::string>>;

// A JSON object of raw member values, in order.
std::string object(const Members& members) {
  // No escaping is done: keys and values go in as given, so values must already be JSON text. The
  // comma goes before every member except the first, since out is just "{" until one is added;
  // {{"a","1"},{"b","2"}} gives {"a":1,"b":2}. Duplicate keys are kept as written.
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + "}";
}

std::string text(const std::string& s) { return "\"" + s + "\""; }

std::string list(const std::vector<std::string>& items) {
  // Uses the same comma rule as object(): a separator is added only once the list holds something
  // past "[". An empty vector gives "[]".
  std::string out = "[";
  for (const auto& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

// The defaults form an environment that the cases show passes every v1 policy rule. Cases change a
// single field with designated initializers; for example, env({.width = 319}) falls below the
// 320..3840 width range, and height must stay within 240..2160.
struct Env {
  int width = 800;
  int height = 600;
  std::string locale = "en-US";
  std::string timezone = "UTC";
  std::string animations = "disabled";
  std::string lazyLoad = "eager";
  std::string fonts = "monospace";
  std::string randomness = "undecidable";
};

std::string env(const Env& e = {}) {
  // Keys come out in this fixed order, with the viewport nested as its own object of width and
  // height.
  return object({{"viewport", object({{"width", std::to_string(e.width)}, {"height", std::to_string(e.height)}})},
                 {"locale", text(e.locale)},
                 {"timezone", text(e.timezone)},
                 {"animations", text(e.animations)},
                 {"lazyLoad", text(e.lazyLoad)},
                 {"fonts", text(e.fonts)},
                 {"randomness", text(e.randomness)}});
}

std::string step(const std::string& id, const std::string& kind = "wait.visible", const std::string& selector = "main") {
  // The defaults give a valid step: kind wait.visible on selector main.
  return object({{"id", text(id)}, {"kind", text(kind)}, {"selector", text(selector)}});
}

// Ids s0, s1, ... are all distinct, so only the count can break a rule. steps(33) is one over the
// 32 that pass.
std::string steps(int n) {
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) items.push_back(step("s" + std::to_string(i)));
  return list(items);
}

std::string extraction(const std::string& id, const std::string& kind = "text", const std::string& attribute = "") {
  // The attribute member is omitted when empty, which is how the "attribute missing" case gets no
  // attribute key at all. expected is always an empty string.
  Members m = {{"id", text(id)}, {"kind", text(kind)}, {"selector", text("h1")}};
  if (!attribute.empty()) m.push_back({"attribute", text(attribute)});
  m.push_back({"expected", text("")});
  return object(m);
}

std::string extractions(int n) {
  std::vector<std::string> items;
  // Ids e0, e1, ... are distinct. extractions(65) is the count the item limit refuses.
  for (int i = 0; i < n; ++i) items.push_back(extraction("e" + std::to_string(i)));
  return list(items);
}

// The "sha256:" prefix followed by 64 lowercase hex characters is a form the capture and reference
// rules accept, whereas "sha256:AB" is refused.
const std::string kDigest = text("sha256:" + std::string(64, 'a'));

std::string capture(const std::string& id, const std::string& kind = "screenshot", int delay = 0,
                    const std::string& digest = kDigest) {
  Members m = {{"id", text(id)}, {"kind", text(kind)}, {"selector", text("main")}};
  // A zero delay leaves frameDelayMillis out, so capture(id, "recording") builds a recording with
  // no delay, which must fail the delay rule.
  if (delay != 0) m.push_back({"frameDelayMillis", std::to_string(delay)});
  m.push_back({"expectedSha256", digest});
  return object(m);
}

std::string captures(int n) {
  // Ids c0, c1, ... are distinct. captures(17) is the count the item limit refuses.
  std::vector<std::string> items;
  for (int i = 0; i < n; ++i) items.push_back(capture("c" + std::to_string(i)));
  return list(items);
}

std::string browse(const std::string& stepList = "[]", const std::string& environment = env()) {
  // Builds inputs for browser.browse. The default environment with an empty step list passes.
  return object({{"environment", environment}, {"steps", stepList}});
}

std::string extract(const std::string& items, const std::string& stepList = "[]") {
  // Builds inputs for browser.extract: the same environment and steps plus the extraction list.
  return object({{"environment", env()}, {"steps", stepList}, {"extract", items}});
}

std::string captureInputs(const std::string& items, const std::string& extractList = "[]",
                          const std::string& stepList = "[]") {
  // Builds inputs for browser.capture. Extractions and steps are taken as parameters so cases can
  // reuse an id across the three lists.
  return object({{"environment", env()}, {"steps", stepList}, {"extract", extractList}, {"captures", items}});
}

std::string check(const std::string& id, const std::string& kind, const Members& extra = {}) {
  // Extra members follow id and kind in the order given.
  Members m = {{"id", text(id)}, {"kind", text(kind)}};
  m.insert(m.end(), extra.begin(), extra.end());
  return object(m);
}

// One check of each kind, valid, then any extra ones.
std::string suite(const std::vector<std::string>& extra = {}, const std::string& stepList = "[]",
                  const std::string& name = "web-quality-v1") {
  // Each of the four kinds appears once with in-range values (area 576, ratio 4500, maximum 1500).
  // A case can therefore add one faulty check or change the suite name and fail on that alone.
  std::vector<std::string> items = {check("n", "a11y.name", {{"selector", text("h1")}}),
                                    check("h", "a11y.hit-area", {{"selector", text("a")}, {"minimumAreaPx2", "576"}}),
                                    check("c", "contrast.text", {{"selector", text("p")}, {"minimumMilliRatio", "4500"}}),
                                    check("d", "budget.dom-nodes", {{"maximum", "1500"}})};
  items.insert(items.end(), extra.begin(), extra.end());
  // Key order is environment, steps, suite, checks. The "check spec steps first" case relies on
  // this to show a bad step kind is reported before the unknown suite name.
  return object({{"environment", env()}, {"steps", stepList}, {"suite", text(name)}, {"checks", list(items)}});
}

std::string ref(const std::string& id = "home", const std::string& version = "1.0.0",
                std::optional<std::string> digest = std::nullopt) {
  // manifestSha256 is written only when a digest is given. Create must leave it out, while
  // invalidate and visual diff must include it, which is what exactRef() supplies.
  Members m = {{"id", text(id)}, {"version", text(version)}};
  if (digest) m.push_back({"manifestSha256", *digest});
  return object(m);
}

std::string exactRef() { return ref("home", "1.0.0", kDigest); }

std::string create(const Members& extra = {}, const std::string& reference = ref()) {
  // Builds a create request that passes: ref() without a digest, the default environment, no
  // steps, SemVer pageVersion 2.1.0 and a selector. Extra members are appended after these.
  Members m = {{"operation", text("create")}, {"baseline", reference}, {"environment", env()}, {"steps", "[]"},
               {"pageVersion", text("2.1.0")},  {"selector", text("main")}};
  m.insert(m.end(), extra.begin(), extra.end());
  return object(m);
}

std::string invalidate(const Members& extra = {}, const std::string& reference = exactRef()) {
  // Builds a passing invalidate: an exact reference with reasonCode manual. Cases append one extra
  // member to hit the rule that invalidate takes nothing else, while null steps and environment
  // still pass.
  Members m = {{"operation", text("invalidate")}, {"baseline", reference}, {"reasonCode", text("manual")}};
  m.insert(m.end(), extra.begin(), extra.end());
  return object(m);
}

// Every field holds raw JSON text, so a case can set a threshold to "-1" or "null", or use a
// reference without a digest. The defaults, all zero thresholds, pass.
struct Diff {
  std::string environment = env();
  std::string reference = exactRef();
  std::string pageVersion = text("2.1.0");
  std::string selector = text("main");
  std::string pixelThreshold = "0";
  std::string maxChangedPixels = "0";
  std::string maxChangedRatioPpm = "0";
};

std::string diff(const Diff& d = {}) {
  return object({{"environment", d.environment},
                 {"steps", "[]"},
                 {"baseline", d.reference},
                 {"pageVersion", d.pageVersion},
                 {"selector", d.selector},
                 {"pixelThreshold", d.pixelThreshold},
                 {"maxChangedPixels", d.maxChangedPixels},
                 {"maxChangedRatioPpm", d.maxChangedRatioPpm}});
}

// An http loopback URL, which the target rules accept. Cases that test the target replace it.
const std::string kTarget = R"({"url":"http://127.0.0.1:9/"})";

// Builds a target object with only a url member. The text is not escaped.
std::string url(const std::string& u) { return object({{"url", text(u)}}); }

// One row of the table: a name for tracing, the action id, the inputs and the expected
// first-failure message. The target defaults to kTarget.
struct Case {
  std::string name;
  std::string action;
  std::optional<std::string> inputs;  // absent: no inputs key
  std::string message;                // empty: every rule passes
  std::string target = kTarget;
};

std::string specJSON(const Case& c) {
  // Spec members come out in fixed order. Metadata and the action version are the same in every
  // case.
  Members m = {{"apiVersion", text("tarvinex.localaction/v1")},
               {"kind", text("ActionSpec")},
               {"metadata", object({{"id", text("t")}, {"version", text("1.0.0")}})},
               {"action", object({{"id", text(c.action)}, {"version", text("v1")}})},
               {"target", c.target}};
  // Inputs is omitted when unset, so "no inputs" and "null inputs" test absence and JSON null
  // separately.
  if (c.inputs) m.push_back({"inputs", *c.inputs});
  return object(m);
}

// These are compared exactly with the first diagnostic's message, so any change to the program's
// wording must be copied here.
const std::string kTargetURL = "browser target must be an absolute credential-free URL without a query or fragment";
const std::string kLoopback = "plain http browser targets must use loopback";
const std::string kScheme = "browser target must use https or loopback http";
const std::string kViewport = "browser viewport is outside the registered v1 range";
const std::string kPolicy = "browser environment does not match a registered v1 policy";
const std::string kLimit = "browser action exceeds the registered v1 item limit";
const std::string kSteps = "browser steps require unique registered ids and bounded selectors";
const std::string kExtractions = "browser extractions require unique registered ids and bounded selectors";
const std::string kCaptures = "browser captures require unique registered ids and bounded selectors";
const std::string kDelay = "recording frameDelayMillis must be 50-1000 and divisible by 10";
const std::string kAllFour = "web-quality-v1 requires all four registered check kinds";
const std::string kCheckIds = "browser checks require unique registered ids";
const std::string kRef = "baseline requires a registered id and SemVer version";
const std::string kExact = "baseline reference requires an exact manifestSha256";
const std::string kPredeclare = "baseline create identity cannot predeclare manifestSha256";
const std::string kCreate = "baseline create requires environment, steps, SemVer pageVersion and selector";
const std::string kInvalidate = "baseline invalidate requires only baseline and a registered reasonCode";
const std::string kThresholds = "visual diff pageVersion, selector or integer thresholds are invalid";

// Builds the message for a required key that is absent or null; for example, nonNull("steps") ends
// in "non-null steps".
std::string nonNull(const std::string& key) { return "browser action requires non-null " + key; }

std::vector<Case> cases() {
  // Action ids of the six browser actions used by the rows below.
  const std::string b = "browser.browse";
  const std::string ex = "browser.extract";
  const std::string cap = "browser.capture";
  const std::string chk = "browser.check";
  const std::string base = "browser.baseline";
  const std::string vd = "browser.visual-diff";
  // Only randomness changes, to "fixed", so the row fails on the item limit instead of the policy.
  const Env fixed{.randomness = "fixed"};
  std::vector<std::string> names64;
  // 64 a11y.name checks, n0 to n63, with no other kind, so the suite reports the missing
  // a11y.hit-area kind.
  for (int i = 0; i < 64; ++i) names64.push_back(check("n" + std::to_string(i), "a11y.name", {{"selector", text("h1")}}));
  std::vector<std::string> sixtyOne;
  // 61 extra checks on top of suite()'s four make 65. Dropping the last one gives the 64-check row
  // that passes.
  for (int i = 0; i < 61; ++i) sixtyOne.push_back(check("x" + std::to_string(i), "a11y.name", {{"selector", text("h1")}}));
  // Rows are grouped by rule and ordered within each group, so a spec that breaks two rules shows
  // which one is checked first.
  return {
      // Target, in rule order: a workspace first, then the URL's form, then its scheme and host.
      {"workspace target", b, browse(), "browser verification cannot target a workspace",
       R"({"workspace":"/tmp","url":"ftp://e.test/?q"})"},
      {"no target", b, browse(), kTargetURL, "{}"},
      {"query", b, browse(), kTargetURL, url("https://e.test/a?x=1")},
      {"fragment", b, browse(), kTargetURL, url("https://e.test/a#top")},
      {"user information", b, browse(), kTargetURL, url("https://u:p@e.test/")},
      {"relative", b, browse(), kTargetURL, url("/index.html")},
      {"unparsable port", b, browse(), kTargetURL, url("https://e.test:8x/")},
      {"file URL has no host", b, browse(), kTargetURL, url("file:///etc/passwd")},
      {"https in capitals", b, browse(), "", url("HTTPS://E.TEST/")},
      {"localhost with port", b, browse(), "", url("http://localhost:8080/app")},
      {"localhost in capitals", b, browse(), "", url("http://LocalHost/")},
      {"127.0.0.2", b, browse(), "", url("http://127.0.0.2/")},
      {"IPv6 loopback", b, browse(), "", url("http://[::1]:8080/")},
      {"http elsewhere", b, browse(), kLoopback, url("http://e.test/")},
      {"http private address", b, browse(), kLoopback, url("http://10.0.0.1/")},
      {"http localhost subdomain", b, browse(), kLoopback, url("http://localhost.e.test/")},
      {"ftp", b, browse(), kScheme, url("ftp://e.test/")},
      {"ws loopback", b, browse(), kScheme, url("ws://127.0.0.1/")},
      {"query before scheme", b, browse(), kTargetURL, url("ftp://e.test/?q")},

      // Presence: keys as spelled, null as absent, in the action's order.
      {"no inputs", b, std::nullopt, nonNull("environment")},
      {"null inputs", b, "null", nonNull("environment")},
      {"inputs not an object", b, "[]", "json: cannot unmarshal array into field value of type object"},
      {"Environment capitalised", b, object({{"Environment", env()}, {"steps", "[]"}}), nonNull("environment")},
      {"steps missing", b, object({{"environment", env()}}), nonNull("steps")},
      {"steps null", b, object({{"environment", env()}, {"steps", " null "}}), nonNull("steps")},
      {"environment null before steps", b, object({{"environment", "null"}}), nonNull("environment")},
      {"extract missing", ex, browse(), nonNull("extract")},
      {"captures missing", cap, extract("[]"), nonNull("captures")},
      {"baseline without inputs", base, std::nullopt, nonNull("operation")},
      {"visual diff order", vd, object({{"environment", env()}, {"steps", "[]"}, {"baseline", exactRef()}}),
       nonNull("pageVersion")},

      // Strict decoding after presence.
      {"browse with extract", b, object({{"environment", env()}, {"steps", "[]"}, {"extract", "[]"}}),
       "json: unknown field \"extract\""},
      {"unknown environment key", b,
       object({{"environment", object({{"viewport", object({{"width", "800"}, {"height", "600"}})}, {"colour", "1"}})},
               {"steps", "[]"}}),
       "json: unknown field \"colour\""},

      // Environment policy v1.
      {"viewport smallest", b, browse("[]", env({.width = 320, .height = 240})), ""},
      {"viewport largest", b, browse("[]", env({.width = 3840, .height = 2160})), ""},
      {"viewport too narrow", b, browse("[]", env({.width = 319})), kViewport},
      {"viewport too high", b, browse("[]", env({.height = 2161})), kViewport},
      {"viewport too wide", b, browse("[]", env({.width = 3841})), kViewport},
      {"viewport too low", b, browse("[]", env({.height = 239})), kViewport},
      {"viewport before policy", b, browse("[]", env({.width = 0, .timezone = "CET"})), kViewport},
      {"locale of 32 bytes", b, browse("[]", env({.locale = "abcdefgh-12345678-abcdefgh-12345"})), ""},
      {"locale of 33 bytes", b, browse("[]", env({.locale = "abcdefgh-12345678-abcdefgh-123456"})), kPolicy},
      {"locale of one letter", b, browse("[]", env({.locale = "e"})), kPolicy},
      {"locale with underscore", b, browse("[]", env({.locale = "en_US"})), kPolicy},
      {"locale ending in hyphen", b, browse("[]", env({.locale = "en-"})), kPolicy},
      {"timezone", b, browse("[]", env({.timezone = "Europe/Berlin"})), kPolicy},
      {"animations", b, browse("[]", env({.animations = "enabled"})), kPolicy},
      {"lazyLoad", b, browse("[]", env({.lazyLoad = "lazy"})), kPolicy},
      {"fonts", b, browse("[]", env({.fonts = "serif"})), kPolicy},
      {"randomness", b, browse("[]", env({.randomness = "seeded"})), kPolicy},
      // Fixed randomness passes the policy: the item limit is what fails.
      {"fixed randomness, 33 steps", b, browse(steps(33), env(fixed)), kLimit},
      {"32 steps", b, browse(steps(32)), ""},
      {"65 extractions", ex, extract(extractions(65)), kLimit},
      {"17 captures", cap, captureInputs(captures(17)), kLimit},
      {"empty extract", ex, extract("[]"), "browser.extract requires at least one registered extraction"},
      {"empty captures", cap, captureInputs("[]"), "browser.capture requires at least one registered capture"},

      // Steps, extractions and captures share one set of ids.
      {"step id", b, browse(list({step(".s")})), kSteps},
      {"step selector empty", b, browse(list({step("s", "wait.visible", "")})), kSteps},
      {"step selector of 1024 bytes", b, browse(list({step("s", "wait.visible", std::string(1024, 'a'))})), ""},
      {"step selector of 1025 bytes", b, browse(list({step("s", "wait.visible", std::string(1025, 'a'))})), kSteps},
      {"step selector with NUL", b, browse(list({step("s", "wait.visible", "a\\u0000")})), kSteps},
      {"step id twice", b, browse(list({step("s"), step("s")})), kSteps},
      {"step kind", b, browse(list({step("s", "click")})), "unsupported browser step kind \"click\""},
      {"link step", b, browse(list({step("s", "navigate.link", "a.next")})), ""},
      {"extraction shares a step id", ex, extract(list({extraction("s")}), list({step("s")})), kExtractions},
      {"text with attribute", ex, extract(list({extraction("e", "text", "href")})),
       "text extraction cannot name an attribute"},
      {"attribute name", ex, extract(list({extraction("e", "attribute", "1x")})),
       "attribute extraction requires a valid attribute name"},
      {"attribute missing", ex, extract(list({extraction("e", "attribute")})),
       "attribute extraction requires a valid attribute name"},
      {"attribute", ex, extract(list({extraction("e", "attribute", "data-x:y")})), ""},
      {"extraction kind", ex, extract(list({extraction("e", "html")})), "unsupported browser extraction kind \"html\""},
      {"capture digest", cap, captureInputs(list({capture("c", "screenshot", 0, text("sha256:AB"))})), kCaptures},
      {"capture shares an extraction id", cap, captureInputs(list({capture("e")}), list({extraction("e")})),
       kCaptures},
      {"capture shares a step id", cap, captureInputs(list({capture("s")}), "[]", list({step("s")})), kCaptures},
      {"recording 55 ms", cap, captureInputs(list({capture("r", "recording", 55)})), kDelay},
      {"recording 50 ms", cap, captureInputs(list({capture("r", "recording", 50)})), ""},
      {"recording 1000 ms", cap, captureInputs(list({capture("r", "recording", 1000)})), ""},
      {"recording 1010 ms", cap, captureInputs(list({capture("r", "recording", 1010)})), kDelay},
      {"recording without delay", cap, captureInputs(list({capture("r", "recording")})), kDelay},
      {"screenshot with delay", cap, captureInputs(list({capture("c", "screenshot", 100)})),
       "screenshot capture cannot set frameDelayMillis"},
      {"capture kind", cap, captureInputs(list({capture("c", "video")})), "unsupported browser capture kind \"video\""},
      {"two recordings", cap,
       captureInputs(list({capture("r1", "recording", 100), capture("c"), capture("r2", "recording", 100)})),
       "browser.capture v1 permits at most one recording"},
      // The count comes after every capture, so the second recording's delay is what fails.
      {"two recordings, second delay bad", cap,
       captureInputs(list({capture("r1", "recording", 100), capture("r2", "recording", 55)})), kDelay},
      {"one recording among screenshots", cap,
       captureInputs(list({capture("a"), capture("r", "recording", 100), capture("b")}), list({extraction("e")})),
       ""},

      // The check suite: the parts rule first, then the suite.
      {"suite", chk, suite(), ""},
      // Check ids are a set of their own.
      {"check shares a step id", chk, suite({check("s", "a11y.name", {{"selector", text("h2")}})}, list({step("s")})),
       ""},
      {"check spec steps first", chk, suite({}, list({step("s", "hover")}), "other"),
       "unsupported browser step kind \"hover\""},
      {"suite name", chk, suite({}, "[]", "web-quality-v2"), "unsupported browser check suite \"web-quality-v2\""},
      {"three checks", chk,
       object({{"environment", env()},
               {"steps", "[]"},
               {"suite", text("web-quality-v1")},
               {"checks", list({check("a", "a11y.name"), check("b", "a11y.name"), check("c", "a11y.name")})}}),
       kAllFour},
      {"65 checks", chk, suite(sixtyOne), kAllFour},
      {"64 checks", chk, suite(std::vector<std::string>(sixtyOne.begin(), sixtyOne.end() - 1)), ""},
      {"check id twice", chk, suite({check("n", "a11y.name", {{"selector", text("h2")}})}), kCheckIds},
      {"check id", chk, suite({check("-n", "a11y.name", {{"selector", text("h2")}})}), kCheckIds},
      {"check kind", chk, suite({check("k", "perf.lcp")}), "unsupported browser check kind \"perf.lcp\""},
      {"name with area", chk, suite({check("k", "a11y.name", {{"selector", text("a")}, {"minimumAreaPx2", "1"}})}),
       "a11y.name requires only a bounded selector"},
      {"name without selector", chk, suite({check("k", "a11y.name")}), "a11y.name requires only a bounded selector"},
      {"hit area without area", chk, suite({check("k", "a11y.hit-area", {{"selector", text("a")}})}),
       "a11y.hit-area requires selector and minimumAreaPx2"},
      {"hit area too large", chk,
       suite({check("k", "a11y.hit-area", {{"selector", text("a")}, {"minimumAreaPx2", "16777217"}})}),
       "a11y.hit-area requires selector and minimumAreaPx2"},
      {"hit area largest", chk,
       suite({check("k", "a11y.hit-area", {{"selector", text("a")}, {"minimumAreaPx2", "16777216"}})}), ""},
      {"contrast too low", chk,
       suite({check("k", "contrast.text", {{"selector", text("p")}, {"minimumMilliRatio", "999"}})}),
       "contrast.text requires selector and minimumMilliRatio in 1000..21000"},
      {"contrast highest", chk,
       suite({check("k", "contrast.text", {{"selector", text("p")}, {"minimumMilliRatio", "21000"}})}), ""},
      {"budget with selector", chk,
       suite({check("k", "budget.dom-nodes", {{"selector", text("p")}, {"maximum", "10"}})}),
       "budget.dom-nodes requires only a positive maximum"},
      {"budget largest", chk, suite({check("k", "budget.dom-nodes", {{"maximum", "10000000"}})}), ""},
      {"budget too large", chk, suite({check("k", "budget.dom-nodes", {{"maximum", "10000001"}})}),
       "budget.dom-nodes requires only a positive maximum"},
      {"only names", chk,
       object({{"environment", env()}, {"steps", "[]"}, {"suite", text("web-quality-v1")}, {"checks", list(names64)}}),
       "web-quality-v1 requires a11y.hit-area"},

      // Baselines: the reference first, then the operation.
      {"create", base, create(), ""},
      {"create predeclares a digest", base, create({}, exactRef()), kPredeclare},
      {"unknown operation with a digest", base, object({{"operation", text("delete")}, {"baseline", exactRef()}}),
       kPredeclare},
      {"unknown operation", base, object({{"operation", text("delete")}, {"baseline", ref()}}),
       "unsupported baseline operation \"delete\""},
      {"baseline id", base, create({}, ref("home page")), kRef},
      {"baseline version", base, create({}, ref("home", "1.0")), kRef},
      {"create without pageVersion", base,
       object({{"operation", text("create")}, {"baseline", ref()}, {"environment", env()}, {"steps", "[]"},
               {"selector", text("main")}}),
       nonNull("pageVersion")},
      {"create with null steps", base,
       object({{"operation", text("create")}, {"baseline", ref()}, {"environment", env()}, {"steps", "null"},
               {"pageVersion", text("2.1.0")}, {"selector", text("main")}}),
       nonNull("steps")},
      {"create page version", base,
       object({{"operation", text("create")}, {"baseline", ref()}, {"environment", env()}, {"steps", "[]"},
               {"pageVersion", text("v2")}, {"selector", text("main")}}),
       kCreate},
      {"create with reason", base, create({{"reasonCode", text("manual")}}), kCreate},
      {"create environment", base,
       object({{"operation", text("create")}, {"baseline", ref()}, {"environment", env({.width = 100})},
               {"steps", "[]"}, {"pageVersion", text("2.1.0")}, {"selector", text("main")}}),
       kViewport},
      {"invalidate", base, invalidate(), ""},
      {"invalidate with null steps and environment", base, invalidate({{"steps", "null"}, {"environment", "null"}}),
       ""},
      {"invalidate with empty steps", base, invalidate({{"steps", "[]"}}), kInvalidate},
      // The strict reader would bind this spelling to steps, so it counts as present.
      {"invalidate with Steps", base, invalidate({{"Steps", "[]"}}), kInvalidate},
      {"invalidate with environment", base, invalidate({{"environment", env()}}), kInvalidate},
      {"invalidate with page version", base, invalidate({{"pageVersion", text("1.0.0")}}), kInvalidate},
      {"invalidate with selector", base, invalidate({{"selector", text("main")}}), kInvalidate},
      {"invalidate reason", base,
       object({{"operation", text("invalidate")}, {"baseline", exactRef()}, {"reasonCode", text("tired")}}),
       kInvalidate},
      {"invalidate without digest", base, invalidate({}, ref()), kExact},

      // Visual diff: the parts rule, then the exact reference, then the thresholds.
      {"visual diff limits", vd, diff({.pixelThreshold = "255", .maxChangedPixels = "0",
                                       .maxChangedRatioPpm = "1000000"}), ""},
      {"pixel threshold 256", vd, diff({.pixelThreshold = "256"}), kThresholds},
      {"pixel threshold -1", vd, diff({.pixelThreshold = "-1"}), kThresholds},
      {"changed pixels -1", vd, diff({.maxChangedPixels = "-1"}), kThresholds},
      {"ratio 1000001", vd, diff({.maxChangedRatioPpm = "1000001"}), kThresholds},
      {"diff page version", vd, diff({.pageVersion = text("1.0.0-")}), kThresholds},
      {"diff selector empty", vd, diff({.selector = text("")}), kThresholds},
      {"diff threshold null", vd, diff({.pixelThreshold = "null"}), nonNull("pixelThreshold")},
      {"diff reference not exact", vd, diff({.reference = ref()}), kExact},
      {"diff environment before reference", vd, diff({.environment = env({.fonts = "serif"}), .reference = ref()}),
       kPolicy},
  };
}

struct Answer {
  // exitCode stays -1 when the process could not run or ended without an exit code. The string
  // fields stay empty when standard output is not JSON or lacks them.
  int exitCode = -1;
  std::string outcome;
  std::string code;
  std::string message;
};

// Runs one spec through `run -` on standard input with a 60-second timeout. It keeps the outcome
// plus the code and message of the first diagnostic only.
Answer run(const std::string& spec) {
  base::ProcessOptions options;
  options.path = kProgram;
  options.argv = {kProgram, "run", "-"};
  options.stdinData = spec;
  options.timeout = std::chrono::seconds(60);
  Answer a;
  auto r = base::RunProcess(base::Context::Background(), options);
  // Returns the default answer when no exit code came back.
  if (!r || !r->exitCode) return a;
  a.exitCode = *r->exitCode;
  // The whole of standard output is parsed as one JSON document.
  auto doc = json::Parse(r->stdoutData);
  if (!doc) return a;
  if (const auto* outcome = doc->Find("outcome")) a.outcome = outcome->text;
  const auto* diagnostics = doc->Find("diagnostics");
  // Only items[0] is read, since each case names the first failing rule.
  if (diagnostics != nullptr && !diagnostics->items.empty()) {
    if (const auto* code = diagnostics->items[0].Find("code")) a.code = code->text;
    if (const auto* message = diagnostics->items[0].Find("message")) a.message = message->text;
  }
  return a;
}

TEST(BrowserSpecRules, ThroughTheProgram) {
  // Built once up front so every thread reads the same rows.
  const std::vector<Case> table = cases();
  // A few programs at a time: each case is one short process.
  std::vector<Answer> answers(table.size());
  std::vector<std::thread> workers;
  // Lane k takes rows k, k+3, k+6 and so on; with 10 rows, lane 0 runs 0, 3, 6 and 9. Each slot of
  // answers is written by one thread only, and the vector is sized beforehand so it never
  // reallocates.
  const size_t lanes = 3;
  for (size_t lane = 0; lane < lanes; ++lane) {
    // Everything is captured by reference except lane, which is copied so each thread keeps its
    // own starting row.
    workers.emplace_back([&, lane] {
      for (size_t i = lane; i < table.size(); i += lanes) answers[i] = run(specJSON(table[i]));
    });
  }
  // All threads finish before any answer is read.
  for (auto& w : workers) w.join();
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const Answer& a = answers[i];
    // Tags every failure below with the row's name.
    SCOPED_TRACE(c.name);
    // An empty message means the spec must not be refused: anything other than exit 3, outcome
    // invalid or code invalid_spec passes. The exact exit code and outcome are otherwise left
    // open.
    if (c.message.empty()) {
      EXPECT_NE(a.exitCode, 3) << a.code << ": " << a.message;
      EXPECT_NE(a.outcome, "invalid");
      EXPECT_NE(a.code, "invalid_spec") << a.message;
    } else {
      // A refused spec must exit 3 with outcome invalid, code invalid_spec and the exact message
      // of its first failing rule.
      EXPECT_EQ(a.exitCode, 3);
      EXPECT_EQ(a.outcome, "invalid");
      EXPECT_EQ(a.code, "invalid_spec");
      EXPECT_EQ(a.message, c.message);
    }
  }
}

}  // namespace
}  // namespace tarvinex::cli
