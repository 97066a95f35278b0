// The machine's Chromium end to end: `tarvinex run` on pages served from loopback origins, and the
// runtime itself for what the command line cannot show (cancellation, deadlines, clean-up).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "base/digest.h"
#include "base/process.h"
#include "browser/runtime.h"
#include "browser/testing.h"
#include "imaging/png.h"
#include "json/reader.h"
#include "json/writer.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::browser {
namespace {

using namespace std::chrono_literals;
using testing::Origin;
using testing::Page;
using testing::Watcher;
namespace fs = std::filesystem;

// Path of the built command-line program; each end-to-end test launches it as a child process
// rather than calling the runtime in-process.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
const std::string kZero = "sha256:" + std::string(64, '0');

// Writes each clock, random, locale and viewport source into the paragraph with the matching id,
// so text extractions read what the page's own scripts saw. getRandomValues fills only bytes 2 and
// 3 of a six-byte array, so the joined result also shows whether the neighbouring bytes stay zero.
const char* kDeterminismScript = R"(<script>
  const put = (id, v) => { document.getElementById(id).textContent = String(v); };
  put("now", new Date().getTime());
  put("str", Date().slice(0, 33));
  put("dnow", Date.now());
  put("zero", new Date(0).toISOString());
  put("inst", (new Date() instanceof Date) + " " + Date.UTC(2020, 0, 1));
  put("rand", Math.random());
  const bytes = new Uint8Array(6); crypto.getRandomValues(bytes.subarray(2, 4)); put("bytes", bytes.join(","));
  put("uuid", crypto.randomUUID());
  put("lang", navigator.language + "|" + navigator.languages.join(","));
  put("tz", new Intl.DateTimeFormat().resolvedOptions().timeZone);
  put("vp", innerWidth + "x" + innerHeight);
</script>)";

// Puts one empty paragraph per id before the extra markup and the script, so every getElementById
// in the script finds its target. The id list must stay in step with kFixedValues and the script's
// put calls.
std::string determinismPage(const std::string& extra) {
  std::string ids;
  for (const char* id : {"now", "str", "dnow", "zero", "inst", "rand", "bytes", "uuid", "lang", "tz", "vp"}) {
    ids += std::string("<p id=\"") + id + "\"></p>";
  }
  return "<!doctype html><html><body>" + ids + extra + kDeterminismScript + "</body></html>";
}

// What the determinism page shows under the run's environment.
const std::vector<std::pair<std::string, std::string>> kFixedValues = {
    {"now", "1704067200000"},
    {"str", "Mon Jan 01 2024 00:00:00 GMT+0000"},
    {"dnow", "1704067200000"},
    {"zero", "1970-01-01T00:00:00.000Z"},
    {"inst", "true 1577836800000"},
    {"rand", "0.5"},
    {"bytes", "0,0,90,90,0,0"},
    {"uuid", "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
    {"lang", "de-CH|de-CH"},
    {"tz", "UTC"},
    {"vp", "800x600"},
};

// Sent in every command-line spec; its viewport and locale match the vp and lang rows of
// kFixedValues and the --window-size and --lang switches checked in the capture test.
const std::string kEnvironment =
    R"({"viewport":{"width":800,"height":600},"locale":"de-CH","timezone":"UTC","animations":"disabled",)"
    R"("lazyLoad":"eager","fonts":"monospace","randomness":"fixed"})";

// JSON-quotes s so that ids, selectors and URLs can be spliced into hand-built spec text.
std::string str(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

std::string step(const std::string& id, const std::string& kind, const std::string& selector) {
  return R"({"id":)" + str(id) + R"(,"kind":)" + str(kind) + R"(,"selector":)" + str(selector) + "}";
}

// Joins already-serialised JSON values into an array without re-quoting them; an empty vector
// gives "[]".
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// inputs must already be JSON. The action id is spliced in without quoting, so it must contain no
// quote character.
std::string specFor(const std::string& action, const std::string& url, const std::string& inputs) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
         R"("action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":)" + str(url) + R"(},"inputs":)" + inputs + "}";
}

// One command run: exit code, parsed stdout report, what the watcher recorded and the artifact
// directory. Only Code and Outcome tolerate a missing key; the other accessors dereference Find
// results directly, so they suit only reports known to carry those fields.
struct RunResult {
  int exit = -1;
  json::Value doc;
  testing::Observed seen;
  fs::path dir;  // the artifact directory

  std::string Code() const {
    const json::Value* d = doc.Find("diagnostics");
    if (d == nullptr || d->items.empty()) return "";
    return d->items[0].Find("code")->text;
  }
  // Assumes at least one diagnostic; a missing retryable flag reads as false.
  bool Retryable() const {
    const json::Value* r = doc.Find("diagnostics")->items[0].Find("retryable");
    return r != nullptr && r->boolean;
  }
  std::string Outcome() const { return doc.Find("outcome") ? doc.Find("outcome")->text : ""; }
  std::string RunID() const { return doc.Find("runId")->text; }
  const json::Value& Assertions() const { return *doc.Find("assertions"); }
  // An id with no matching assertion gives an empty string.
  std::string Actual(const std::string& id) const {
    for (const auto& a : Assertions().items) {
      if (a.Find("id")->text == id) return a.Find("actual")->text;
    }
    return "";
  }
};

// `tarvinex --artifact-dir D run spec.json` with a provider secret in its environment; the
// browser's group is watched throughout and must be gone, zombies included, when it returns.
RunResult runTarvinex(const fs::path& dir, const std::string& spec) {
  RunResult r;
  // Artifacts go one level below dir, so the spec file and HOME sit beside them rather than
  // inside.
  r.dir = dir / "artifacts";
  fs::create_directories(dir);
  std::ofstream(dir / "spec.json") << spec;
  // A minimal environment. HOME points into the test directory, and the credential variable is set
  // so that seen.credential can be checked below.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "TARVINEX_CREDENTIAL_DEMO=hunter2"};
  // Started before the child so the browser's launch cannot be missed. It is given this run's
  // user-data-dir switch, which differs for every concurrent run in runAll.
  Watcher watcher("--user-data-dir=" + r.dir.string());
  auto child = base::StartProcess(
      base::Context::Background(),
      {.path = kProgram,
       .argv = {kProgram, "--artifact-dir", r.dir.string(), "run", (dir / "spec.json").string()},
       .env = env,
       .stderrTo = base::Output::kDiscard});
  EXPECT_TRUE(child) << child.error().Message();
  // With no child there is nothing to wait for; the result keeps exit -1 and an empty document.
  if (!child) return r;
  auto result = child->Wait(base::Context::Background());
  // Stopped only after Wait, so everything spawned during the whole run has been recorded.
  r.seen = watcher.Stop();
  // A run that reports no exit code is recorded as -1.
  r.exit = result.exitCode.value_or(-1);
  auto doc = json::Parse(result.stdoutData);
  EXPECT_TRUE(doc) << result.stdoutData;
  if (doc) r.doc = *doc;
  EXPECT_FALSE(r.seen.groups.empty()) << "no browser seen";
  // Each process group the browser used must be empty once the program has returned. Any remaining
  // member is listed with pid, state, parent and the name the watcher saw, so zombies and orphans
  // show in the failure message.
  for (pid_t g : r.seen.groups) {
    std::string left;
    for (const auto& m : testsupport::ProcessGroupMembers(g)) {
      left += std::to_string(m.pid) + ":" + m.state + " ppid " + std::to_string(m.ppid) + " " +
              (r.seen.names.contains(m.pid) ? r.seen.names.at(m.pid) : "?") + "; ";
    }
    EXPECT_TRUE(left.empty()) << "group " << g << " left: " << left;
  }
  EXPECT_FALSE(r.seen.credential);
  EXPECT_FALSE(r.seen.listened);
  // A run directory exists to inspect only when the report carries an outcome and a run id; the
  // profile inside it must then be gone.
  if (!r.Outcome().empty() && r.doc.Find("runId")) {
    EXPECT_FALSE(fs::exists(r.dir / r.RunID() / ".browser-profile"));
  }
  return r;
}

// A few runs at once: each launch costs seconds, mostly waiting, but too many browsers at once on
// two cores only wait for each other.
std::vector<RunResult> runAll(const fs::path& dir, const std::vector<std::string>& specs) {
  // Each batch of four is started together and fully awaited before the next, so results come back
  // in the order of specs. Every run gets its own subdirectory named by its index.
  constexpr size_t kAtOnce = 4;
  std::vector<RunResult> out;
  for (size_t first = 0; first < specs.size(); first += kAtOnce) {
    std::vector<std::future<RunResult>> running;
    for (size_t i = first; i < std::min(specs.size(), first + kAtOnce); ++i) {
      running.push_back(
          std::async(std::launch::async, [&, i] { return runTarvinex(dir / std::to_string(i), specs[i]); }));
    }
    for (auto& f : running) out.push_back(f.get());
  }
  return out;
}

// Every browser test is skipped when no browser executable is found, and each gets its own
// temporary directory.
class Chromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DiscoverExecutable().empty()) GTEST_SKIP() << "no browser installed";
  }
  testsupport::TempDir tmp_;
};

TEST_F(Chromium, CaptureRecordsAndPinsImagesAcrossSteps) {
  Origin a;
  const std::string box = R"(<div id="box" style="width:120px;height:60px;background:#c33">box</div>)";
  const std::string tall = R"(<div id="tall" style="width:200px;height:1500px;background:#36c">tall</div>)";
  a.Add("/a/index.html", {.body = "<!doctype html><html><body><h1 id=\"t\">Hello</h1>" + box +
                                  "<a id=\"next\" href=\"sub/next.html\">next</a></body></html>"});
  // The page after the link shows a smaller box: the recording shrinks, which encodes.
  a.Add("/a/sub/next.html",
        {.body = determinismPage(R"(<div id="box" style="width:80px;height:40px;background:#3c3">b</div>)" + tall)});
  const std::string steps = list({step("s1", "wait.visible", "#t"), step("s2", "wait.visible", "#box"),
                                  step("s3", "navigate.link", "#next")});
  // The screenshot of #tall and the recording of #box at 120 ms per frame, each pinned to the
  // digest passed in.
  auto captures = [&](const std::string& tallDigest, const std::string& recDigest) {
    return list({R"({"id":"x","kind":"screenshot","selector":"#tall","expectedSha256":)" + str(tallDigest) + "}",
                 R"({"id":"rec","kind":"recording","selector":"#box","frameDelayMillis":120,"expectedSha256":)" +
                     str(recDigest) + "}"});
  };
  // Both expected digests are kZero. The test requires exit 1 with outcome failed, yet both
  // artifacts must still be written and their actual digests reported.
  auto first = runTarvinex(tmp_.Path() / "first",
                           specFor("browser.capture", a.URL("/a/index.html"),
                                   R"({"environment":)" + kEnvironment + R"(,"steps":)" + steps +
                                       R"(,"extract":[],"captures":)" + captures(kZero, kZero) + "}"));
  ASSERT_EQ(first.exit, 1) << json::Compact(first.doc);
  EXPECT_EQ(first.Outcome(), "failed");
  // Sorted by id: the artifacts' assertions come before the sequence.
  std::vector<std::string> ids;
  for (const auto& as : first.Assertions().items) ids.push_back(as.Find("id")->text);
  EXPECT_EQ(ids, (std::vector<std::string>{"artifact.rec", "artifact.x", "browser.sequence"}));
  const fs::path runDir = first.dir / first.RunID();
  EXPECT_TRUE(fs::is_directory(runDir));
  // The reported actual values must equal the sha256 of the files on disk, because the second run
  // feeds them back as its expectations.
  EXPECT_EQ(testsupport::Sha256sum((runDir / "x.png").string()), first.Actual("artifact.x"));
  EXPECT_EQ(testsupport::Sha256sum((runDir / "rec.gif").string()), first.Actual("artifact.rec"));
  // The element taller than the viewport is there whole.
  auto dims = imaging::PNGDimensions(testsupport::ReadFile(runDir / "x.png"));
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->width, 200);
  EXPECT_EQ(dims->height, 1500);
  // Three steps, four frames, each 120 ms / 10; several frames loop.
  const std::string gif = testsupport::ReadFile(runDir / "rec.gif");
  size_t frames = 0;
  for (size_t at = gif.find("\x21\xf9\x04"); at != std::string::npos; at = gif.find("\x21\xf9\x04", at + 1)) {
    ++frames;
    EXPECT_EQ(static_cast<unsigned char>(gif[at + 4]), 12);
  }
  EXPECT_EQ(frames, 4u);
  EXPECT_NE(gif.find("NETSCAPE2.0"), std::string::npos);
  // The report records the driver, a Chrome version string and the viewport actually used.
  const json::Value& env = *first.doc.Find("environment");
  EXPECT_EQ(env.Find("browser.driver")->text, kDriver);
  EXPECT_EQ(env.Find("browser.version")->text.substr(0, 7), "Chrome/");
  EXPECT_EQ(env.Find("browser.viewport")->text, "800x600");

  // The linked page's own scripts saw the fixed environment too; the same run again gives the
  // same bytes.
  std::vector<std::string> extract;
  // One text extraction per fixed value, expecting exactly the value kFixedValues gives for that
  // id.
  for (const auto& [id, want] : kFixedValues) {
    extract.push_back(R"({"id":)" + str(id) + R"(,"kind":"text","selector":)" + str("#" + id) +
                      R"(,"expected":)" + str(want) + "}");
  }
  // Same steps and environment, with the first run's digests pinned. Every assertion must pass,
  // which shows the screenshot and recording are repeatable byte for byte.
  auto second = runTarvinex(tmp_.Path() / "second",
                            specFor("browser.capture", a.URL("/a/index.html"),
                                    R"({"environment":)" + kEnvironment + R"(,"steps":)" + steps + R"(,"extract":)" +
                                        list(extract) + R"(,"captures":)" +
                                        captures(first.Actual("artifact.x"), first.Actual("artifact.rec")) + "}"));
  EXPECT_EQ(second.exit, 0) << json::Compact(second.doc);
  for (const auto& as : second.Assertions().items) {
    EXPECT_TRUE(as.Find("result")->boolean) << as.Find("id")->text;
  }
  // The browser's command line: the switch table, the pipe, no port, no-sandbox only as root.
  const auto& argv = second.seen.argv;
  auto has = [&argv](const std::string& s) { return std::find(argv.begin(), argv.end(), s) != argv.end(); };
  for (const char* s : {"--headless", "--no-first-run", "--disable-background-networking", "--disable-sync",
                        "--disable-features=LazyImageLoading,LazyFrameLoading", "--force-color-profile=srgb",
                        "--window-size=800,600", "--lang=de-CH", "--disable-component-update", "--use-mock-keychain",
                        "--password-store=basic", "--enable-automation", "--remote-debugging-pipe"}) {
    EXPECT_TRUE(has(s)) << s;
  }
  // --no-sandbox must appear exactly when the test runs with effective uid 0.
  EXPECT_EQ(has("--no-sandbox"), ::geteuid() == 0);
  // No argument may even contain remote-debugging-port, so the browser is reachable only over the
  // pipe.
  for (const auto& arg : argv) EXPECT_EQ(arg.find("remote-debugging-port"), std::string::npos) << arg;
}

TEST_F(Chromium, ExtractSeesTheFixedEnvironmentOfTheTarget) {
  Origin a;
  a.Add("/a/index.html",
        {.body = determinismPage(
             R"(<img id="lazy" loading="lazy" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=" width="1" height="1">)"
             R"(<div id="hidden" style="display:none">secret</div><span id="empty" title="">e</span>)")});
  std::vector<std::string> extract;
  for (const auto& [id, want] : kFixedValues) {
    extract.push_back(R"({"id":)" + str(id) + R"(,"kind":"text","selector":)" + str("#" + id) +
                      R"(,"expected":)" + str(want) + "}");
  }
  // The page marks the image loading=lazy. With lazyLoad set to eager, the run must report the
  // attribute as eager.
  extract.push_back(R"({"id":"lazy","kind":"attribute","selector":"#lazy","attribute":"loading","expected":"eager"})");
  // A display:none element must extract as an empty string rather than its text content.
  extract.push_back(R"({"id":"hidden","kind":"text","selector":"#hidden","expected":""})");
  // An attribute that is present but empty must match an expected empty string.
  extract.push_back(R"({"id":"empty","kind":"attribute","selector":"#empty","attribute":"title","expected":""})");
  auto r = runTarvinex(tmp_.Path(), specFor("browser.extract", a.URL("/a/index.html"),
                                            R"({"environment":)" + kEnvironment + R"(,"steps":[],"extract":)" +
                                                list(extract) + "}"));
  EXPECT_EQ(r.exit, 0) << json::Compact(r.doc);
  // Exactly one assertion per extraction, and every one must pass.
  EXPECT_EQ(r.Assertions().items.size(), extract.size());
  for (const auto& as : r.Assertions().items) EXPECT_TRUE(as.Find("result")->boolean) << as.Find("id")->text;
}

TEST_F(Chromium, LinkSteps) {
  Origin a, b;
  const std::string svg = R"(<svg width="50" height="20"><a id="svg" href="next.html"><text y="15">s</text></a></svg>)";
  // Host and port of the second origin, used by the links that point away from origin a.
  const std::string other = "127.0.0.1:" + std::to_string(b.Port());
  // Anchors whose hrefs carry a query, a fragment, credentials, another scheme, a scheme-relative
  // host, backslashes or an encoded tab. A plain button and an SVG link are included as well.
  a.Add("/a/links.html",
        {.body = R"(<!doctype html><html><body><a id="rel" href="next.html">rel</a>)"
                 R"(<a id="query" href="next.html?x=1">q</a><a id="frag" href="next.html#f">f</a>)"
                 R"(<a id="user" href="http://u:p@127.0.0.1:)" +
                 std::to_string(a.Port()) + R"(/a/next.html">u</a><a id="scheme" href="ftp://)" + other +
                 R"(/ftp">s</a><a id="proto" href="//)" + other + R"(/proto">p</a><button id="btn">b</button>)" + svg +
                 R"(<a id="bs" href="\\)" + other + R"(\bs">bs</a><a id="tab" href="ne&#9;xt.html">t</a></body></html>)"});
  a.Add("/a/next.html", {.body = R"(<!doctype html><html><body><a id="up" href="../c/up.html">up</a></body></html>)"});
  a.Add("/c/up.html", {.body = R"(<!doctype html><html><body><p id="here">up</p></body></html>)"});
  const std::string target = a.URL("/a/links.html");
  auto browse = [&](const std::vector<std::string>& steps) {
    return specFor("browser.browse", target, R"({"environment":)" + kEnvironment + R"(,"steps":)" + list(steps) + "}");
  };
  // Accepted: a bare name, then a path that climbs one directory.
  std::vector<std::string> specs = {browse(
      {step("l1", "navigate.link", "#rel"), step("l2", "navigate.link", "#up"), step("w", "wait.visible", "#here")})};
  const std::vector<std::string> refused = {"#query", "#frag", "#user", "#scheme", "#proto",
                                            "#btn",   "#svg",  "#bs",   "#tab"};
  for (const auto& sel : refused) specs.push_back(browse({step("l", "navigate.link", sel)}));
  auto results = runAll(tmp_.Path(), specs);
  const RunResult& ok = results[0];
  EXPECT_EQ(ok.exit, 0) << json::Compact(ok.doc);
  ASSERT_EQ(ok.Assertions().items.size(), 1u);
  EXPECT_EQ(ok.Assertions().items[0].Find("id")->text, "browser.sequence");
  int keys = 0;
  for (const auto& m : ok.doc.Find("environment")->members) keys += m.key.starts_with("browser.") ? 1 : 0;
  // The accepted run's report must hold exactly ten environment keys starting with "browser.".
  EXPECT_EQ(keys, 10);
  for (size_t i = 0; i < refused.size(); ++i) {
    const RunResult& r = results[i + 1];
    // Each refused link must end its run with exit 2 and a non-retryable unsafe_interaction
    // diagnostic.
    EXPECT_EQ(r.exit, 2) << refused[i] << " " << json::Compact(r.doc);
    EXPECT_EQ(r.Code(), "unsafe_interaction") << refused[i] << " " << json::Compact(r.doc);
    EXPECT_FALSE(r.Retryable()) << refused[i];
  }
  const auto logA = a.Log();
  // Origin a must have served the page reached by climbing a directory and no request with a query
  // string; origin b must have received no request at all.
  EXPECT_NE(std::find(logA.begin(), logA.end(), "/c/up.html"), logA.end());
  for (const auto& t : logA) EXPECT_TRUE(t.find('?') == std::string::npos) << t;
  EXPECT_TRUE(b.Log().empty());
}

TEST_F(Chromium, LeavingTheTargetOriginIsRefused) {
  Origin a, b;
  // Asks for port 80; the case using this origin is added only if that port was actually obtained.
  Origin defaultPort(80);
  const std::string page = R"(<!doctype html><html><body><p id="t">t</p></body></html>)";
  b.Add("/b/page.html", {.body = R"(<!doctype html><html><body><p id="late">elsewhere</p></body></html>)"});
  a.Add("/a/index.html", {.body = page});
  a.Add("/a/redirect-other", {.status = 302, .location = b.URL("/b/page.html")});
  a.Add("/a/redirect-query", {.status = 302, .location = "/a/index.html?q=1"});
  // The page itself moves to origin b after 600 ms, while the wait for #late is still pending.
  // #late exists only on b's page.
  a.Add("/a/self.html", {.body = R"(<!doctype html><html><body><p id="t">t</p><script>setTimeout(() => {
      location.href = )" + str(b.URL("/b/page.html")) + R"(; }, 600);</script></body></html>)"});
  defaultPort.Add("/a/index.html", {.body = page});
  // A port that refuses connections gives the one retryable case.
  const testsupport::RefusingPort closed;
  auto browse = [&](const std::string& url, const std::string& steps) {
    return specFor("browser.browse", url, R"({"environment":)" + kEnvironment + R"(,"steps":)" + steps + "}");
  };
  struct Case {
    std::string name, spec, code;
    bool retryable;
  };
  // Every case expects exit 2; each names its diagnostic code and retryable flag.
  std::vector<Case> cases = {
      {"302 to another origin", browse(a.URL("/a/redirect-other"), "[]"), "unsafe_navigation", false},
      {"302 to a query", browse(a.URL("/a/redirect-query"), "[]"), "unsafe_navigation", false},
      {"self-navigation during a wait", browse(a.URL("/a/self.html"), list({step("w", "wait.visible", "#late")})),
       "unsafe_navigation", false},
      {"closed port", browse("http://127.0.0.1:" + std::to_string(closed.Port()) + "/", "[]"), "target_unreachable",
       true},
  };
  // The URL spells out the scheme's default port and is tested only when this origin really
  // listens on 80.
  if (defaultPort.Port() == 80) {
    cases.push_back({"default port spelled", browse("http://127.0.0.1:80/a/index.html", "[]"), "unsafe_navigation", false});
  }
  std::vector<std::string> specs;
  for (const auto& c : cases) specs.push_back(c.spec);
  auto results = runAll(tmp_.Path(), specs);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i].exit, 2) << cases[i].name;
    EXPECT_EQ(results[i].Code(), cases[i].code) << cases[i].name << " " << json::Compact(results[i].doc);
    EXPECT_EQ(results[i].Retryable(), cases[i].retryable) << cases[i].name;
  }
}

// The runtime itself, for what only a caller's context or a hostile profile can show.
class RuntimeRun : public Chromium {
 protected:
  // Fixes an en-US environment and gives each call a fresh scratch profile path numbered by runs_,
  // so repeated runs in one test never share a profile directory.
  localaction::BrowserRuntimeRequest Request(const std::string& url, std::vector<localaction::BrowserStep> steps) {
    localaction::BrowserRuntimeRequest req;
    req.URL = url;
    req.Environment = {.viewport = {800, 600}, .locale = "en-US", .timezone = "UTC", .animations = "disabled",
                       .lazyLoad = "eager", .fonts = "monospace", .randomness = "fixed"};
    req.Steps = std::move(steps);
    req.ScratchDir = (tmp_.Path() / ("run" + std::to_string(++runs_)) / ".browser-profile").string();
    return req;
  }
  // Runs and checks that nothing of the browser is left.
  base::Expected<localaction::BrowserRuntimeResponse> Run(const base::Context& ctx,
                                                          const localaction::BrowserRuntimeRequest& req) {
    // Keyed by this request's profile switch. It is stopped as soon as the runtime returns, and
    // then every group it saw must be gone entirely.
    Watcher watcher("--user-data-dir=" + req.ScratchDir);
    auto got = runtime_->Run(ctx, req);
    const auto& seen = watcher.Stop();
    for (pid_t g : seen.groups) EXPECT_TRUE(testsupport::ProcessGroupGone(g)) << g;
    return got;
  }
  // Success gives "", an error of another type gives "?", and otherwise the code is returned with
  // "/retryable" appended when it applies; a retryable cancel reads
  // "execution_canceled/retryable".
  static std::string Code(const base::Expected<localaction::BrowserRuntimeResponse>& r) {
    if (r) return "";
    const auto* e = r.error().Find<localaction::BrowserRuntimeError>();
    return e == nullptr ? "?" : e->Code + (e->Retryable ? "/retryable" : "");
  }
  // One runtime per test, shared by every Run call in it.
  std::shared_ptr<localaction::BrowserRuntime> runtime_ = NewRuntime();
  int runs_ = 0;
};

TEST_F(RuntimeRun, CancelDeadlineAndBadSelector) {
  Origin a;
  a.Add("/a/hidden.html", {.body = R"(<!doctype html><html><body><p id="h" style="display:none">h</p></body></html>)"});
  // Reads "unknown" before any run, and must begin with Chrome/ once runs have happened, as the
  // last line of the test checks.
  EXPECT_EQ(runtime_->Descriptor().BrowserVersion, "unknown");
  struct Case {
    std::string name;
    std::string selector;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds cancelAfter;
    std::string code;
  };
  const std::vector<Case> cases = {
      // A hidden element waits until the caller's deadline: the same answer as the run's budget. The
      // bound on the whole run is loose: a loaded machine can take long to launch the browser.
      {"hidden element", "#h", 3000ms, 0ms, "execution_canceled/retryable"},
      // A selector that does not parse ends the wait at once; the long deadline only covers a
      // launch on a loaded machine, which took over 30 s in full parallel runs.
      {"unparsable selector", "p[", 120000ms, 0ms, "browser_action_failed/retryable"},
  };
  for (const auto& c : cases) {
    // Each case gets its own deadline context; cancel at the end of the iteration releases it.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.deadline);
    auto req = Request(a.URL("/a/hidden.html"), {{.id = "w", .kind = "wait.visible", .selector = c.selector}});
    const auto start = std::chrono::steady_clock::now();
    auto got = Run(ctx, req);
    EXPECT_EQ(Code(got), c.code) << c.name;
    // The bound is the larger of 60 s and the deadline: 3000 ms allows 60 s and 120000 ms allows
    // 120 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::max<std::chrono::milliseconds>(60s, c.deadline)) << c.name;
    // The scratch profile must be removed even though the run failed.
    EXPECT_FALSE(fs::exists(req.ScratchDir)) << c.name;
    cancel();
  }
  EXPECT_EQ(runtime_->Descriptor().BrowserVersion.substr(0, 7), "Chrome/");
}

TEST_F(RuntimeRun, CancelDuringNavigation) {
  // A page that never finishes loading: the server holds the request until the test ends.
  std::atomic<bool> arrived{false}, release{false};
  httplib::Server slow;
  // Sets arrived, then spins until release, so the navigation cannot complete while the context is
  // still live.
  slow.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    while (!release) std::this_thread::sleep_for(5ms);
    res.set_content("late", "text/html");
  });
  const int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serve([&] { slow.listen_after_bind(); });
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels only once the request has reached the server, so the cancel lands during navigation
  // rather than during launch.
  std::thread canceller([&, &cancel = cancel] {
    while (!arrived) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto req = Request("http://127.0.0.1:" + std::to_string(port) + "/slow", {});
  auto got = Run(ctx, req);
  EXPECT_EQ(Code(got), "execution_canceled/retryable");
  EXPECT_FALSE(fs::exists(req.ScratchDir));
  // The handler is released only after Run has returned. The canceller is joined next, then stop()
  // lets the serving thread's listen return so it can be joined.
  release = true;
  canceller.join();
  slow.stop();
  serve.join();
}

TEST_F(RuntimeRun, AProfileThatCannotBeRemovedFailsTheRun) {
  Origin a;
  a.Add("/a/index.html", {.body = R"(<!doctype html><html><body><p id="t">t</p></body></html>)"});
  auto req = Request(a.URL("/a/index.html"), {});
  // A file system mounted inside the profile: no removal gets rid of it. Where mounting is not
  // allowed, a thread keeps putting a file back instead, as a process left behind would.
  const fs::path pin = fs::path(req.ScratchDir) / "pinned";
  fs::create_directories(pin);
  // Mounting needs privilege; the result chooses between the mount and the keeper thread.
  const bool mounted = ::mount("none", pin.c_str(), "tmpfs", 0, nullptr) == 0;
  std::atomic<bool> stop{false};
  // Without a mount, this loop recreates the profile directory and a stray file until stop is set,
  // so the removal never stays done.
  std::thread keeper([&] {
    while (!mounted && !stop) {
      std::error_code ec;
      fs::create_directories(req.ScratchDir, ec);
      std::ofstream(fs::path(req.ScratchDir) / "stray") << "x";
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = Run(base::Context::Background(), req);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  keeper.join();
  // Unmounted after the run, so the temporary directory can be removed when the test ends.
  if (mounted) ::umount(pin.c_str());
  EXPECT_EQ(Code(got), "browser_cleanup_failed/retryable");
  // The run must spend at least 2 s before reporting the clean-up failure.
  EXPECT_GE(took, 2s);
}

TEST_F(RuntimeRun, AGrowingRecordingFails) {
  Origin a;
  a.Add("/a/index.html", {.body = R"(<!doctype html><html><body><div id="box" style="width:50px;height:20px">s</div>)"
                                  R"(<a id="l" href="big.html">big</a></body></html>)"});
  // The box grows from 50 to 90 px wide on the linked page, the opposite of the shrinking
  // recording in the capture test.
  a.Add("/a/big.html", {.body = R"(<!doctype html><html><body><div id="box" style="width:90px;height:20px">b</div></body></html>)"});
  auto req = Request(a.URL("/a/index.html"), {{.id = "l", .kind = "navigate.link", .selector = "#l"}});
  req.Captures = {{.id = "rec", .kind = "recording", .selector = "#box", .frameDelayMillis = 50}};
  // A recording whose element grows between frames must fail with a retryable
  // browser_action_failed.
  EXPECT_EQ(Code(Run(base::Context::Background(), req)), "browser_action_failed/retryable");
}

}  // namespace
}  // namespace tarvinex::browser
