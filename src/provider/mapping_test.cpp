// The response mapping of "mapped" tools and the inline artifact files.

#include "provider/mapping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/digest.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::provider::internal {
namespace {

namespace fs = std::filesystem;
using capabilitypack::ProviderResponseMapping;

// Every case runs against this mapping. status must be the number 200, and two rules on
// /error/kind map to blocked and failed. Of the four typed fields only count is required. The cost
// comes from /usage/chars, and there is one artifact per encoding.
ProviderResponseMapping baseMapping() {
  ProviderResponseMapping m;
  // equals values are JSON literal text: "200" is a number, R"("quota")" a JSON string.
  m.successWhen = {{"/status", {"200"}}};
  m.failures = {{"/error/kind", {R"("quota")"}, "blocked", "provider_plan_balance_insufficient"},
                {"/error/kind", {R"("input")"}, "failed", "provider_request_rejected"}};
  m.fields = {{"zeta", "/out/z", "string", false},
              {"count", "/out/count", "integer", true},
              {"price", "/out/price", "number", false},
              {"flag", "/out/flag", "boolean", false}};
  m.modelPointer = "/model";
  m.cost = capabilitypack::ProviderCostMapping{"/usage/chars", "characters"};
  m.artifacts = {{"/audio/hex", "hex", "audio/mpeg", "speech.mp3"},
                 {"/audio/b64", "base64", "audio/wav", "speech.wav"},
                 {"/audio/url", "url", "audio/ogg", ""}};
  return m;
}

// Flattens a result into one line, so each case is a single string comparison. Inline content is
// shown in hex.
std::string describe(const base::Expected<MappedResponse>& r) {
  if (!r) return "error:" + r.error().Message();
  std::string out = r->response.state;
  if (!r->response.code.empty()) out += "/" + r->response.code;
  if (!r->response.data.bytes.empty()) out += " data=" + r->response.data.bytes;
  if (!r->response.modelVersion.empty()) out += " model=" + r->response.modelVersion;
  if (r->response.cost) out += " cost=" + r->response.cost->quantity + "/" + r->response.cost->units;
  for (const auto& a : r->response.artifacts) out += " url=" + a.url + "(" + a.mime + ")";
  for (const auto& a : r->inlines) out += " inline=" + a.filename + ":" + base::HexEncode(a.content);
  return out;
}

TEST(ResponseMapping, Cases) {
  struct Case {
    std::string name;
    std::string reply;
    bool isError = false;
    std::string want;
  };
  // The smallest body that satisfies the success condition, the required count and the cost; cases
  // append to it. The success case repeats "out" after it, and its expected data shows that the
  // later member is the one the pointer resolves.
  const std::string ok = R"("status":200,"out":{"count":3},"usage":{"chars":12})";
  // Among the cases: the numeric status 200.0 passes; an optional null, or a price given as the
  // string "5", is dropped; a required count of 3.0 fails as incomplete. The artifact case shows
  // hex trimmed and unpadded base64 with a line break decoded.
  const std::vector<Case> cases = {
      {"success", "{" + ok + R"(,"model":"m-2","out":{"count":3,"z":"zz","price":1.50,"flag":true}})", false,
       R"(succeeded data={"count":3,"flag":true,"price":1.50,"zeta":"zz"} model=m-2 cost=12/characters)"},
      {"failure rule wins over success", "{" + ok + R"(,"error":{"kind":"quota"}})", false,
       "blocked/provider_plan_balance_insufficient"},
      {"failure rule with failed state", R"({"error":{"kind":"input"}})", false, "failed/provider_request_rejected"},
      {"failure rule on an error reply", R"({"error":{"kind":"input"}})", true, "failed/provider_request_rejected"},
      {"error reply without a rule", "{" + ok + "}", true, "error:provider_response_unrecognized"},
      {"equals 200 holds for 200.0", R"({"status":200.0,"out":{"count":3},"usage":{"chars":1}})", false,
       R"(succeeded data={"count":3} cost=1/characters)"},
      {"equals 200 fails for the string", R"({"status":"200","out":{"count":3},"usage":{"chars":1}})", false,
       "error:provider_response_unrecognized"},
      {"not JSON", "<html>", false, "error:provider_response_invalid"},
      {"trailing bytes are not looked at", "{" + ok + "} trailing", false,
       R"(succeeded data={"count":3} cost=12/characters)"},
      {"optional null left out", R"({"status":200,"out":{"count":3,"z":null},"usage":{"chars":1}})", false,
       R"(succeeded data={"count":3} cost=1/characters)"},
      {"required null", R"({"status":200,"out":{"count":null},"usage":{"chars":1}})", false,
       "error:provider_response_incomplete"},
      {"integer 3.0", R"({"status":200,"out":{"count":3.0},"usage":{"chars":1}})", false,
       "error:provider_response_incomplete"},
      {"string is not a number", R"({"status":200,"out":{"count":3,"price":"5"},"usage":{"chars":1}})", false,
       R"(succeeded data={"count":3} cost=1/characters)"},
      {"cost missing", R"({"status":200,"out":{"count":3}})", false, "error:provider_cost_missing"},
      {"cost not a number", R"({"status":200,"out":{"count":3},"usage":{"chars":"12"}})", false,
       "error:provider_cost_missing"},
      {"model not a string", "{" + ok + R"(,"model":7})", false, R"(succeeded data={"count":3} cost=12/characters)"},
      {"artifacts", "{" + ok + R"(,"audio":{"hex":" 49443303 ","b64":"AAEC\nAw","url":"https://cdn.acme.test/a.ogg"}})",
       false,
       R"(succeeded data={"count":3} cost=12/characters url=https://cdn.acme.test/a.ogg(audio/ogg) inline=speech.mp3:49443303 inline=speech.wav:00010203)"},
      {"artifact a number", "{" + ok + R"(,"audio":{"hex":7}})", false, "error:provider_artifact_invalid"},
      {"artifact empty", "{" + ok + R"(,"audio":{"hex":""}})", false, "error:provider_artifact_invalid"},
      {"artifact odd hex", "{" + ok + R"(,"audio":{"hex":"abc"}})", false, "error:provider_artifact_invalid"},
      {"artifact bad base64", "{" + ok + R"(,"audio":{"b64":"A=B="}})", false, "error:provider_artifact_invalid"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(ApplyResponseMapping(c.reply, c.isError, baseMapping())), c.want);
  }
}

TEST(InlineArtifacts, WrittenExclusively) {
  testsupport::TempDir dir;
  const std::string d = dir.Path().string();
  // The expected producer action below shows this helper's tool has version 1.0.0.
  const auto tool = testing::Tool("media.voice.synthesize", "mapped");
  const localaction::Tool identity{"tarvinex", "0.9.0", ""};
  auto written = WriteInlineArtifacts(identity, d, {{"speech.mp3", "audio/mpeg", "ID3"}}, tool);
  ASSERT_TRUE(written) << written.error().Message();
  ASSERT_EQ(written->size(), 1u);
  const auto& a = (*written)[0];
  // The id derives from the filename and sha256 from the content. Since a.sha256 equals
  // DigestBytes("ID3"), DigestBytes yields the "sha256:" prefix, and substr(7) strips those 7
  // characters for the storageRef.
  EXPECT_EQ(a.artifactId, base::DigestBytes("speech.mp3"));
  EXPECT_EQ(a.sha256, base::DigestBytes("ID3"));
  EXPECT_EQ(a.storageRef, "provider-output:" + a.sha256.substr(7));
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(a.producer.action, "media.voice.synthesize@1.0.0");
  EXPECT_EQ(a.LocalPath, d + "/speech.mp3");
  struct stat st {};
  ASSERT_EQ(::stat(a.LocalPath.c_str(), &st), 0);
  // Masks to the permission bits; the file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same name twice: the second fails and the first file stays; a link is never followed.
  auto twice = WriteInlineArtifacts(identity, d, {{"a.bin", "application/octet-stream", "1"}, {"a.bin", "x/y", "2"}}, tool);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "provider_artifact_write_failed");
  // The first write's content "1" survives the failed second attempt.
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / "a.bin"), "1");
  // link.bin points to a target that does not exist yet. If the target is still absent afterwards,
  // nothing was created or written through the link.
  fs::create_symlink(dir.Path() / "target", dir.Path() / "link.bin");
  EXPECT_FALSE(WriteInlineArtifacts(identity, d, {{"link.bin", "x/y", "3"}}, tool));
  EXPECT_FALSE(fs::exists(dir.Path() / "target"));
}

}  // namespace
}  // namespace tarvinex::provider::internal
