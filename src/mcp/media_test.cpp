// The media tools over a stand-in provider with a hand-moved clock: the listing and its catalogue
// cache, the generation checks, the documents and their error flags.

#include <gtest/gtest.h>

#include <sstream>

#include "json/reader.h"
#include "json/writer.h"
#include "mcp/server.h"
#include "mcp/unavailable.h"
#include "platform/error.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::mcp {
namespace {

// The tool identity given to both the verification engine and the server in every fixture.
const localaction::Tool kTool{.name = "tarvinex", .version = "0.8.4", .build = ""};

// Three tiers: speech.hd with a title, a description and a required prompt; image.basic with
// neither title nor description and no funding modes; music.off disabled.
const std::string kCatalog = R"({"version": "v7", "tiers": [
  {"id": "speech.hd", "title": "Speech", "description": "Read text aloud", "enabled": true,
   "endpoint": "/v1/media/speech/jobs", "fundingModes": ["platform_points"],
   "options": [{"name": "prompt", "type": "string", "required": true}]},
  {"id": "image.basic", "enabled": true, "endpoint": "/v1/media/image/jobs", "fundingModes": [],
   "options": [{"name": "size", "type": "string"}]},
  {"id": "music.off", "title": "Music", "enabled": false, "disabledCode": "maintenance",
   "endpoint": "/v1/media/music/jobs", "fundingModes": ["platform_points"], "options": []}]})";

// Scripted provider. catalogCalls counts Capabilities, calls counts the job, receipt, artifact and
// reconciling calls, and created records every CreateJob request.
struct fakeMedia : MediaProvider {
  mutable int catalogCalls = 0;
  mutable int calls = 0;
  mutable std::vector<platform::CreateRequest> created;
  std::string catalogBytes = kCatalog;
  bool catalogFails = false;
  std::string jobState = "queued";

  base::Expected<platform::Job> job(std::string_view id) const {
    ++calls;
    // The fixed id "gone" fails with a non-ASCII message, which the job test expects back
    // unchanged in the error document.
    if (id == "gone") return base::Fail(platform::Invalid("media_job_not_found", "没有这个任务"));
    return platform::Job{.jobId = std::string(id), .state = jobState, .tier = "speech.hd"};
  }
  base::Expected<platform::Job> CancelJob(const base::Context&, std::string_view id) const override { return job(id); }
  base::Expected<platform::Catalog> Capabilities(const base::Context&) const override {
    ++catalogCalls;
    if (catalogFails) return base::Fail(platform::Blocked("platform_transport_unavailable", "no answer"));
    return platform::DecodeCatalog(catalogBytes);
  }
  base::Expected<platform::Job> CreateJob(const base::Context&, const platform::CreateRequest& r) const override {
    created.push_back(r);
    // Fails for any mode other than platform_points, showing which modes the server passes on
    // without rejecting them itself.
    if (r.fundingMode != "platform_points") return base::Fail(platform::Invalid("media_funding_mode_invalid", "x"));
    return platform::Job{.jobId = "job-1", .state = "queued", .tier = r.tier};
  }
  base::Expected<platform::DownloadedArtifact> DownloadArtifact(const base::Context&, std::string_view id,
                                                                std::string_view dir) const override {
    ++calls;
    return platform::DownloadedArtifact{.path = std::string(dir) + "/" + std::string(id) + ".mp3",
                                        .sha256 = "ab", .sizeBytes = 3, .mime = "audio/mpeg"};
  }
  base::Expected<platform::Job> Job(const base::Context&, std::string_view id) const override { return job(id); }
  base::Expected<platform::Receipt> Receipt(const base::Context&, std::string_view id) const override {
    ++calls;
    platform::Receipt r;
    r.jobId = std::string(id);
    return r;
  }
  base::Expected<std::vector<platform::Job>> Reconciling(const base::Context&) const override {
    ++calls;
    return std::vector<platform::Job>{{.jobId = "j2", .state = "reconciling"}};
  }
};

struct fixture {
  std::shared_ptr<fakeMedia> media = std::make_shared<fakeMedia>();
  // Held through a shared pointer so the server's clock and advance read and move the same time.
  std::shared_ptr<base::Time> now = std::make_shared<base::Time>(base::Time::FromUnix(1800000000, 0));
  // Each call builds a new Server; tests that count fetches across calls keep one.
  Server server(std::string artifactDir = "/tmp/artifacts") {
    auto v = localaction::NewEngine({.tool = kTool, .interface = "mcp", .artifactDir = ""});
    EXPECT_TRUE(v);
    auto s = NewServer({.tool = kTool,
                        .verification = *v,
                        .workspace = UnavailableWorkspaceEngine(kTool, "mcp"),
                        .runbook = UnavailableRunbookEngine(kTool, "mcp"),
                        .artifactDir = std::move(artifactDir),
                        .clock = [t = now] { return *t; },
                        .media = media});
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  // Moves the shared clock forward; the server sees it on its next clock read.
  void advance(int seconds) { *now = now->Add(std::chrono::seconds(seconds)); }
};

std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// An RPCError is recorded as a test failure and yields an empty result, so the test can keep
// going.
CallToolResult result(const ToolAnswer& a) {
  if (const auto* e = std::get_if<RPCError>(&a)) {
    ADD_FAILURE() << "rpc error " << e->code << " " << e->message;
    return {};
  }
  return std::get<CallToolResult>(a);
}

// Formats either answer as one string: "code message" for a protocol error, "result " and the
// document for a tool result.
std::string rpc(const ToolAnswer& a) {
  const auto* e = std::get_if<RPCError>(&a);
  return e ? std::to_string(e->code) + " " + e->message : "result " + std::get<CallToolResult>(a).structuredContent;
}

// Reads one top-level member as text: strings and numbers as they are, booleans as "true" or
// "false", and markers for other types, a missing member or an unparsable document.
std::string member(const std::string& doc, std::string_view key) {
  auto v = json::Parse(doc);
  if (!v) return "<unparsable>";
  const json::Value* m = v->Find(key);
  return m ? (m->IsString() || m->IsNumber() ? m->text : (m->IsBool() ? (m->boolean ? "true" : "false") : "<other>"))
           : "<absent>";
}

// One background context shared by every call in these tests.
const base::Context& bg() {
  static const base::Context c = base::Context::Background();
  return c;
}

// Sixteen tools in name order: six fixed media tools, two generation tools (music.off is disabled)
// and eight from the other engines.
TEST(MediaTools, ListingHoldsFixedAndEnabledTiersInNameOrder) {
  fixture f;
  const std::vector<std::string> want = {
      "media.capabilities", "media.generate.image.basic", "media.generate.speech.hd", "media.job.artifact",
      "media.job.cancel", "media.job.receipt", "media.job.status", "media.reconciling", "runbook.apply",
      "runbook.rollback", "system.capabilities", "verification.run", "workspace.adapter.call",
      "workspace.process.run", "workspace.provider.call", "workspace.script.run"};
  auto tools = f.server().Tools(bg());
  EXPECT_EQ(names(tools), want);
  for (const auto& t : tools) {
    if (t.name == "media.generate.image.basic") {
      // image.basic has no title, so the title is trimmed " (image.basic)"; with no title and no
      // description either, the description is only the funding sentence, leading space included.
      EXPECT_EQ(t.title, "(image.basic)");
      EXPECT_TRUE(t.description.starts_with(" fundingMode is required")) << t.description;
    }
    if (t.name == "media.generate.speech.hd") {
      EXPECT_EQ(t.title, "Speech (speech.hd)");
      EXPECT_EQ(t.description,
                "Read text aloud fundingMode is required and is never defaulted. This route is funded by platform "
                "points and rejects any user provider credential.");
    }
  }
}

TEST(MediaTools, RepeatedTierIDListedOnce) {
  fixture f;
  f.media->catalogBytes = R"({"tiers": [
    {"id": "x.one", "title": "First", "enabled": true, "endpoint": "/v1/media/x/jobs", "fundingModes": [], "options": []},
    {"id": "x.one", "title": "Second", "enabled": true, "endpoint": "/v1/media/y/jobs", "fundingModes": [], "options": []}]})";
  int count = 0;
  // generationTools keeps the first tier with a given id, so the "First" tier is the one listed.
  for (const auto& t : f.server().Tools(bg())) count += t.name == "media.generate.x.one";
  EXPECT_EQ(count, 1);
}

TEST(MediaTools, CatalogueCacheByClock) {
  fixture f;
  Server s = f.server();
  // Trace: listings at clock 0, 10, 20, 30, 59 and 60. The one at 30 is exactly 30 s after the
  // first fetch and the check is strictly less-than, so it fetches; 59 is 29 s after that second
  // fetch, 60 is 30 s, giving the third.
  struct step {
    int advance;
    int wantFetches;
  };
  // Fetches are counted from the start; listings 10 s apart share one, 30 s after the fetch refetches.
  for (const step st : {step{0, 1}, step{10, 1}, step{10, 1}, step{10, 2}, step{29, 2}, step{1, 3}}) {
    f.advance(st.advance);
    (void)s.Tools(bg());
    EXPECT_EQ(f.media->catalogCalls, st.wantFetches) << "after +" << st.advance;
  }
  // A generation call reads the same cache; media.capabilities always fetches.
  (void)s.CallTool(bg(), "media.generate.speech.hd", R"({"fundingMode":"platform_points","prompt":"hi"})");
  // At clock 60 the generation call reads the catalogue fetched at 60, so the count stays 3.
  EXPECT_EQ(f.media->catalogCalls, 3);
  (void)s.CallTool(bg(), "media.capabilities", "{}");
  (void)s.CallTool(bg(), "media.capabilities", "{}");
  // Each media.capabilities call reaches the provider, adding two.
  EXPECT_EQ(f.media->catalogCalls, 5);
  (void)s.Tools(bg());
  // The direct fetches did not touch the cache, which is still fresh from clock 60.
  EXPECT_EQ(f.media->catalogCalls, 5);
}

TEST(MediaTools, FailedFetchRememberedForItsWindow) {
  fixture f;
  f.media->catalogFails = true;
  Server s = f.server();
  // The failed fetch leaves only the fixed tools: 6 media and 8 others.
  auto first = names(s.Tools(bg()));
  EXPECT_EQ(first.size(), 14u);  // the six fixed media tools and the eight others
  EXPECT_EQ(f.media->catalogCalls, 1);
  f.advance(10);
  EXPECT_EQ(names(s.Tools(bg())), first);
  // At clock 10 the call gets the remembered failure without a fetch; the sorted error document
  // has outcome "blocked".
  auto gen = result(s.CallTool(bg(), "media.generate.speech.hd", R"({"fundingMode":"platform_points"})"));
  EXPECT_TRUE(gen.isError);
  EXPECT_EQ(gen.structuredContent, R"({"code":"platform_transport_unavailable","message":"no answer","outcome":"blocked"})");
  EXPECT_EQ(f.media->catalogCalls, 1);
  f.media->catalogFails = false;
  // Now 30 s after the failure, so the window has passed; the fetch succeeds and the two
  // generation tools return.
  f.advance(20);
  EXPECT_EQ(s.Tools(bg()).size(), 16u);
  EXPECT_EQ(f.media->catalogCalls, 2);
}

// The listing a session writes: the definitions of Tools() in its order, its fixed part written
// once and the generation tools following the catalogue from one listing to the next.
TEST(MediaTools, ServedListingFollowsTheCatalogue) {
  // The session reads initialize, the initialized notification and tools/list; the notification
  // has no reply, so the output is two lines and the second is the listing.
  fixture f;
  Server s = f.server();
  const auto served = [&s] {
    std::istringstream in(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
        "\n");
    std::ostringstream out;
    EXPECT_TRUE(s.Serve(bg(), in, out));
    const std::string text = out.str();
    // Skips the initialize reply and drops the final newline, which assumes exactly two output
    // lines.
    const size_t second = text.find('\n') + 1;
    const std::string line = text.substr(second, text.size() - second - 1);
    // The served listing starts with media.capabilities, the first name in sorted order.
    EXPECT_TRUE(line.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"media.capabilities",)")) << line;
    auto reply = json::Parse(line);
    EXPECT_TRUE(reply) << line;
    return reply && reply->Find("result") != nullptr ? reply->Find("result")->Find("tools")->items
                                                     : std::vector<json::Value>{};
  };
  // Compares each served entry field by field, in order, with the server's own definitions; the
  // output schema is dereferenced, so every tool here must have one.
  const auto same = [&](const std::vector<json::Value>& listed, const std::string& label) {
    const auto tools = s.Tools(bg());
    ASSERT_EQ(listed.size(), tools.size()) << label;
    for (size_t i = 0; i < tools.size(); i++) {
      const json::Value& t = listed[i];
      EXPECT_EQ(t.Find("name")->text, tools[i].name) << label;
      EXPECT_EQ(t.Find("title")->text, tools[i].title) << label;
      EXPECT_EQ(t.Find("description")->text, tools[i].description) << label;
      EXPECT_EQ(json::Canonical(*t.Find("inputSchema")), json::Canonical(tools[i].inputSchema))
          << label << " " << tools[i].name;
      EXPECT_EQ(json::Canonical(*t.Find("outputSchema")), json::Canonical(*tools[i].outputSchema))
          << label << " " << tools[i].name;
    }
  };
  // The first listing made the only fetch so far; same() reads the cache.
  const auto first = served();
  EXPECT_EQ(first.size(), 16u);
  same(first, "first");

  // A tier joins and another changes its options; the new catalogue shows 30 s later.
  f.media->catalogBytes = R"({"version": "v8", "tiers": [
    {"id": "speech.hd", "title": "Speech", "enabled": true, "endpoint": "/v1/media/speech/jobs",
     "options": [{"name": "prompt", "type": "string", "required": true}, {"name": "pitch", "type": "number"}]},
    {"id": "video.short", "title": "Video", "enabled": true, "endpoint": "/v1/media/video/jobs", "options": []}]})";
  // The clock is now exactly 30 s past the first fetch, so the next listing refetches and sees v8.
  f.advance(30);
  const auto second = served();
  EXPECT_EQ(second.size(), 16u);
  same(second, "second");
  std::vector<std::string> names;
  for (const auto& t : second) names.push_back(t.Find("name")->text);
  // In the second catalogue image.basic is gone, so speech.hd moves from index 2 to 1 and
  // video.short takes index 2.
  EXPECT_EQ(names[1], "media.generate.speech.hd");
  EXPECT_EQ(names[2], "media.generate.video.short");
  // speech.hd gained a pitch option, so its schema differs from its first listing at index 2.
  EXPECT_NE(json::Canonical(*second[1].Find("inputSchema")), json::Canonical(*first[2].Find("inputSchema")));
  // Two fetches: one per listing window, with same()'s reads served from the cache.
  EXPECT_EQ(f.media->catalogCalls, 2);
}

TEST(MediaTools, GenerationChecks) {
  struct tc {
    std::string name;
    std::string tool;
    std::string arguments;
    std::string want;  // "rpc …", a media error code, or "job" for a created job
    std::string sentArguments = "";
    std::string sentKey = "";
  };
  // Cases in check order. A numeric or blank fundingMode counts as missing; null arguments pass
  // parsing and then lack a funding mode; "{} {}" does not parse as one value; the validation case
  // lacks the required prompt; the disabled tier is still found by id and gets a job; "prepaid"
  // passes the server and is refused only by the provider.
  const std::vector<tc> cases = {
      {"funding mode missing", "speech.hd", R"({"prompt":"hi"})", "media_funding_mode_required"},
      {"funding mode numeric", "speech.hd", R"({"fundingMode":7,"prompt":"hi"})", "media_funding_mode_required"},
      {"funding mode blank", "speech.hd", R"({"fundingMode":"  ","prompt":"hi"})", "media_funding_mode_required"},
      {"user connection", "speech.hd", R"({"fundingMode":"user_connection","prompt":"hi"})",
       "media_funding_mode_not_served_by_platform_plane"},
      {"credential member", "speech.hd", R"({"fundingMode":"platform_points","prompt":"hi","apiKey":"sk"})",
       "media_platform_path_rejects_user_credentials"},
      {"list arguments", "speech.hd", "[1]", "rpc -32602 Invalid media generation arguments"},
      {"two values", "speech.hd", "{} {}", "rpc -32602 Invalid media generation arguments"},
      {"null arguments", "speech.hd", "null", "media_funding_mode_required"},
      {"unknown tier", "nope", R"({"fundingMode":"platform_points"})", "rpc -32602 Unknown tool"},
      {"validation", "speech.hd", R"({"fundingMode":"platform_points"})", "<validation>"},
      {"sent without the two", "speech.hd",
       R"({"idempotencyKey":"key-12345678","fundingMode":"platform_points","prompt":"hi"})", "job",
       R"({"prompt":"hi"})", "key-12345678"},
      {"non-string key removed", "speech.hd", R"({"idempotencyKey":5,"fundingMode":"platform_points","prompt":"hi"})",
       "job", R"({"prompt":"hi"})", ""},
      {"disabled tier sent", "music.off", R"({"fundingMode":"platform_points"})", "job", "{}", ""},
      {"other mode reaches CreateJob", "image.basic", R"({"fundingMode":"prepaid"})", "media_funding_mode_invalid",
       "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so created holds only this case's request.
    fixture f;
    auto a = f.server().CallTool(bg(), "media.generate." + c.tool, c.arguments);
    // Protocol errors must happen before any job is requested.
    if (c.want.starts_with("rpc ")) {
      EXPECT_EQ(rpc(a), c.want.substr(4));
      EXPECT_TRUE(f.media->created.empty());
      continue;
    }
    auto r = result(a);
    // The fake CreateJob returns a queued job, which is neither terminal nor an error.
    if (c.want == "job") {
      EXPECT_FALSE(r.isError);
      EXPECT_EQ(member(r.structuredContent, "terminal"), "false");
    } else if (c.want == "<validation>") {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(member(r.structuredContent, "outcome"), "invalid");
    } else {
      EXPECT_TRUE(r.isError);
      EXPECT_EQ(member(r.structuredContent, "code"), c.want);
    }
    // No expected arguments means the call must have stopped before CreateJob.
    if (c.sentArguments.empty()) {
      EXPECT_TRUE(f.media->created.empty());
    } else {
      ASSERT_EQ(f.media->created.size(), 1u);
      // Sorted writing gives a stable text to compare, showing fundingMode and idempotencyKey were
      // removed from the forwarded arguments.
      json::Writer w;
      WriteSorted(w, f.media->created[0].arguments);
      EXPECT_EQ(w.Take(), c.sentArguments);
      EXPECT_EQ(f.media->created[0].idempotencyKey, c.sentKey);
      EXPECT_EQ(f.media->created[0].tier, c.tool);
    }
  }
}

TEST(MediaTools, JobDocumentsByState) {
  struct tc {
    std::string state;
    bool terminal;
    bool isError;
  };
  // Only "failed" sets isError; succeeded, failed and cancelled are terminal, while reconciling
  // and running are not.
  for (const auto& c : {tc{"succeeded", true, false}, tc{"failed", true, true}, tc{"cancelled", true, false},
                        tc{"reconciling", false, false}, tc{"running", false, false}}) {
    SCOPED_TRACE(c.state);
    fixture f;
    f.media->jobState = c.state;
    Server s = f.server();
    // Status and cancel share jobResult, so both give the same document for a state.
    for (const char* tool : {"media.job.status", "media.job.cancel"}) {
      auto r = result(s.CallTool(bg(), tool, R"({"jobId":"j1"})"));
      EXPECT_EQ(r.isError, c.isError);
      EXPECT_EQ(member(r.structuredContent, "terminal"), c.terminal ? "true" : "false");
      EXPECT_EQ(r.text, r.structuredContent);
    }
  }
}

TEST(MediaTools, JobArgumentsAndDocuments) {
  fixture f;
  Server s = f.server();
  // Missing, blank and numeric jobIds, an extra member and an array are each rejected by all four
  // job tools.
  for (const char* args : {"{}", R"({"jobId":"  "})", R"({"jobId":"j","x":1})", R"({"jobId":5})", "[]"}) {
    for (const char* tool : {"media.job.status", "media.job.cancel", "media.job.receipt", "media.job.artifact"}) {
      EXPECT_EQ(rpc(s.CallTool(bg(), tool, args)), "-32602 Invalid media job arguments") << tool << " " << args;
    }
  }
  // Every rejection happened before the provider was asked.
  EXPECT_EQ(f.media->calls, 0);
  auto err = result(s.CallTool(bg(), "media.job.status", R"({"jobId":"gone"})"));
  EXPECT_TRUE(err.isError);
  EXPECT_EQ(err.structuredContent, R"({"code":"media_job_not_found","message":"没有这个任务","outcome":"invalid"})");
  // media.reconciling returns before reading its arguments, so an unknown member is accepted.
  auto rec = result(s.CallTool(bg(), "media.reconciling", R"({"anything":true})"));
  EXPECT_FALSE(rec.isError);
  EXPECT_EQ(member(rec.structuredContent, "note"),
            "These jobs are neither charged nor refunded. Do not resubmit the same work; poll until the platform "
            "settles them.");
  auto receipt = result(s.CallTool(bg(), "media.job.receipt", R"({"jobId":"j1"})"));
  EXPECT_FALSE(receipt.isError);
  EXPECT_TRUE(receipt.structuredContent.starts_with(R"({"receipt":{)")) << receipt.structuredContent;
  auto art = result(s.CallTool(bg(), "media.job.artifact", R"({"jobId":"j1"})"));
  EXPECT_FALSE(art.isError);
  EXPECT_EQ(art.structuredContent,
            R"({"artifact":{"mime":"audio/mpeg","path":"/tmp/artifacts/j1.mp3","sha256":"ab","sizeBytes":3}})");
  // media.capabilities also ignores its arguments.
  auto cat = result(s.CallTool(bg(), "media.capabilities", R"({"extra":1})"));
  EXPECT_FALSE(cat.isError);
  auto doc = json::Parse(cat.structuredContent);
  ASSERT_TRUE(doc);
  EXPECT_EQ(member(cat.structuredContent, "version"), "v7");
  // The catalogue document keeps the disabled music.off tier, unlike the listing.
  ASSERT_EQ(doc->Find("tiers")->items.size(), 3u);  // disabled tiers included
  std::vector<std::string> keys;
  // All nine keys appear in sorted order, including feature and product, which the fixture never
  // sets.
  for (const auto& m : doc->Find("tiers")->items[0].members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disabledCode", "enabled", "feature", "fundingModes", "id", "inputSchema",
                                            "options", "product", "title"}));
}

TEST(MediaTools, BlankArtifactDirectoryAsksNoProvider) {
  fixture f;
  // A directory of only spaces counts as blank.
  Server s = f.server("  ");
  auto r = result(s.CallTool(bg(), "media.job.artifact", R"({"jobId":"j1"})"));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.structuredContent,
            R"({"code":"media_artifact_directory_unavailable","message":"no local artifact directory is configured","outcome":"blocked"})");
  EXPECT_EQ(f.media->calls, 0);
  // The jobId check runs before the directory check, so empty arguments still get the protocol
  // error.
  EXPECT_EQ(rpc(s.CallTool(bg(), "media.job.artifact", "{}")), "-32602 Invalid media job arguments");
}

// Uses the real platform client against the fake service, so the download follows the signed
// address the service returns.
TEST(MediaTools, ArtifactDownloadedThroughTheClient) {
  testsupport::FakeMedia fake;
  testsupport::TempDir tmp;
  // An empty first argument and the fake's URL as the second.
  auto endpoints = platform::ResolveEndpoints("", fake.URL());
  ASSERT_TRUE(endpoints);
  auto client = platform::NewClient(*endpoints, nullptr, std::make_shared<platform::testing::FixedTokenSource>());
  ASSERT_TRUE(client);
  fake.Set("GET", "/v1/media/jobs/job-1/artifact",
           R"({"url":")" + fake.URL("/zeros/10?sig=abc") +
               R"(","size":10,"sha256":"sha256:01D448AFD928065458CF670B60F5A594D735AF0172C8D67F22A81680132681CA"})");
  auto v = localaction::NewEngine({.tool = kTool, .interface = "mcp", .artifactDir = ""});
  ASSERT_TRUE(v);
  auto s = NewServer({.tool = kTool,
                      .verification = *v,
                      .workspace = UnavailableWorkspaceEngine(kTool, "mcp"),
                      .runbook = UnavailableRunbookEngine(kTool, "mcp"),
                      .artifactDir = tmp.Path().string(),
                      .media = ClientMediaProvider(std::move(*client))});
  ASSERT_TRUE(s);
  auto r = result(s->CallTool(bg(), "media.job.artifact", R"({"jobId":"job-1"})"));
  EXPECT_FALSE(r.isError) << r.structuredContent;
  auto doc = json::Parse(r.structuredContent);
  ASSERT_TRUE(doc && doc->Find("artifact"));
  const json::Value& a = *doc->Find("artifact");
  EXPECT_EQ(a.Find("sizeBytes")->text, "10");
  // Compares the saved file's checksum with the checksum the result reports.
  EXPECT_EQ(testsupport::Sha256sum(a.Find("path")->text), a.Find("sha256")->text);
  // The signed address's query must not appear anywhere in the result.
  EXPECT_EQ(r.structuredContent.find("sig=abc"), std::string::npos);  // the signed address is never returned
}

}  // namespace
}  // namespace tarvinex::mcp
