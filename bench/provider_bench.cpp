// The provider runtime beside curl on loopback TLS:
//   - an artifact download through the runtime (one 256 MiB file from nginx, streamed to disk and
//     hashed) against `curl -o FILE URL && sha256sum FILE` (goal: ratio <= 0.6);
//   - one REST start of the built-in pack's mapped tool (admission, secret, exchange, mapping,
//     inline artifact) against curl's own time_total for the same POST, curl's start-up left out
//     (goal: ratio <= 1.3);
//   - one MCP start (initialize, the initialized notification, tools/call: a fresh session)
//     against the SDK's own server, beside the SDK client's connect, callTool and close in a warm
//     node process (goal: ratio <= 1.0). Needs the npm packages of src/provider/testdata.
// Both reach their servers by host name through the client's connect-to list. Prints the mean of
// several runs of each and the ratio.
//
//   provider_bench [--runs R]

#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "provider/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvinex;
using Clock = std::chrono::steady_clock;

// One fixed digest string, passed as RequestDigest by every ExecutionRequest in the three
// benchmarks below.
constexpr const char* kRequestDigest = "sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Converts a steady_clock duration to fractional milliseconds, so sub-millisecond REST and MCP
// starts keep their precision.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// Arithmetic mean; an empty vector yields 0 instead of dividing by zero.
double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Binds a throwaway httplib server to a kernel-chosen loopback port, stops it and returns that
// port number for nginx to listen on.
int freePort() {
  httplib::Server probe;
  int port = probe.bind_to_any_port("127.0.0.1");
  probe.stop();
  return port;
}

// Runs cmd through /bin/sh -c with a 120 second limit; callers check both the Expected and the
// exit code, since a command that runs but fails still returns a value.
base::Expected<base::ProcessResult> shell(const std::string& cmd) {
  return base::RunProcess(base::Context::Background(),
                          {.path = "/bin/sh", .argv = {"sh", "-c", cmd}, .timeout = std::chrono::seconds(120)});
}

// A transport that answers every start with one remote artifact.
class artifactReply : public provider::Transport {
 public:
  // Holds the URL that every Call reply names as its single artifact.
  explicit artifactReply(std::string url) : url_(std::move(url)) {}
  // Ignores every argument and answers at once with an empty data object and one artifact pointing
  // at url_, so Execute never contacts a provider and its time is the artifact download.
  base::Expected<provider::CallReply> Call(const base::Context&, const capabilitypack::Resolved&,
                                           const capabilitypack::ProviderTool&, const capabilitypack::ProviderOperation&,
                                           std::string_view, const provider::Secrets&, const provider::CallMetadata&,
                                           std::string_view) const override {
    return provider::CallReply{R"({"data":{},"artifacts":[{"url":")" + url_ + R"("}]})", false};
  }
  // Discovery finds no remote tools; only Call is exercised by the download benchmark.
  base::Expected<std::vector<provider::RemoteTool>> Discover(const base::Context&, const capabilitypack::Resolved&,
                                                             const provider::Secrets&, std::string_view) const override {
    return std::vector<provider::RemoteTool>{};
  }

 private:
  std::string url_;
};

// Builds an in-memory pack with no store behind it: one tool taking and returning an empty object,
// with a single POST "start" operation.
capabilitypack::Resolved artifactPack() {
  capabilitypack::ProviderTool t;
  t.id = "media.image.generate";
  t.version = "1.0.0";
  t.responseMode = "normalized";
  t.inputSchema.bytes = R"({"type":"object","properties":{},"additionalProperties":false})";
  t.outputSchema.bytes = t.inputSchema.bytes;
  t.operations = {{.name = "start", .method = "POST", .path = "/v1/x"}};
  capabilitypack::Resolved r;
  r.manifest.id = "bench.images";
  r.manifest.version = "1.0.0";
  // The provider manifest is created empty and then filled field by field; the MCP benchmark later
  // reuses this pack and overwrites transport, targetDomains and tools.
  r.provider = capabilitypack::ProviderManifest{};
  r.provider->transport.kind = "rest-https";
  r.provider->transport.endpoint = "https://api.bench.test";
  r.provider->targetDomains = {"cdn.bench.test"};
  r.provider->tools = {t};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  // Only the exact form "--runs R" is read; any other argument count keeps 5, and a non-numeric R
  // (atoi gives 0) is raised to 1.
  if (argc == 3 && std::string_view(argv[1]) == "--runs") runs = std::max(1, std::atoi(argv[2]));
  char tmpl[] = "/tmp/provider-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench "
                   "-addext subjectAltName=DNS:cdn.bench.test,DNS:api.minimax.io,DNS:mcp.bench.test,IP:127.0.0.1 -keyout " + key + " -out " + cert +
                   " 2>/dev/null")
                      .c_str()) != 0) {
    // Comma operator: print the message, then return 1 from main.
    return std::puts("openssl failed"), 1;
  }
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);

  // nginx serving the 256 MiB file.
  const int nginxPort = freePort();
  // The file is written as 256 copies of one 1 MiB chunk, 256 MiB in all.
  fs::create_directories(dir / "www");
  {
    std::ofstream big(dir / "www" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    // Fills the chunk with a deterministic, non-constant byte pattern rather than zeros, so the
    // transfer is not all identical bytes.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int i = 0; i < 256; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "") << "daemon off; master_process off; pid "
                                    << d << "/nginx.pid; error_log " << d << "/error.log;\nevents {}\n"
                                    << "http { access_log off; client_body_temp_path " << d << "/body;\n"
                                    << "  server { listen 127.0.0.1:" << nginxPort << " ssl; ssl_certificate " << cert
                                    << "; ssl_certificate_key " << key << "; root " << d << "/www; } }\n";
  auto nginx = base::StartProcess(base::Context::Background(),
                                  {.path = "/usr/sbin/nginx",
                                   .argv = {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                                   .stdoutTo = base::Output::kDiscard,
                                   .stderrTo = base::Output::kDiscard,
                                   .parentDeathSignal = SIGKILL});
  if (!nginx) return std::puts("nginx failed to start"), 1;
  // A fixed pause stands in for a readiness check before the first download.
  std::this_thread::sleep_for(300ms);

  const std::string connectNginx = "cdn.bench.test:443:127.0.0.1:" + std::to_string(nginxPort);
  const std::string bigURL = "https://cdn.bench.test/big.bin";
  auto resolver = std::make_shared<provider::EnvironmentCredentialResolver>();
  ::setenv(provider::CredentialEnvironmentVariable("bench").c_str(), "k-bench-secret", 1);

  std::vector<double> runtimeMs, curlMs;
  {
    // A fresh runtime per benchmark; here artifactReply replaces the transport, so the only
    // network traffic is the artifact download.
    auto rt = provider::NewRuntime({.Transport = std::make_shared<artifactReply>(bigURL),
                                    .CredentialResolver = resolver,
                                    .HTTPClient = httpclient::Client({.connectTo = {connectNginx}}),
                                    .Tool = {"tarvinex", "bench", ""}});
    if (!rt) return 1;
    // Runtime and curl alternate within each iteration so both see similar cache and system
    // conditions.
    for (int i = 0; i < runs; ++i) {
      const fs::path out = dir / ("out-" + std::to_string(i));
      fs::create_directories(out);
      provider::ExecutionRequest req{.Capability = artifactPack(),
                                     .Operation = "start",
                                     .Tool = "media.image.generate",
                                     .Arguments = "{}",
                                     .OutputDirectory = out.string(),
                                     .RequestDigest = kRequestDigest,
                                     .NetworkConnect = {"cdn.bench.test"}};
      // The timing spans the whole Execute call, admission and artifact handling included, not
      // just the transfer.
      auto t0 = Clock::now();
      auto r = rt->Execute(base::Context::Background(), req);
      runtimeMs.push_back(ms(Clock::now() - t0));
      if (!r) return std::printf("runtime download failed: %s\n", r.error().Message().c_str()), 1;
      fs::remove_all(out);
      const std::string file = (dir / "curl.bin").string();
      t0 = Clock::now();
      // The curl side is timed from outside, so it includes starting sh, curl and sha256sum, and
      // it too writes the file and hashes it.
      auto c = shell("curl -s --cacert " + cert + " --connect-to " + connectNginx + " -o " + file + " " + bigURL +
                     " && sha256sum " + file + " >/dev/null");
      curlMs.push_back(ms(Clock::now() - t0));
      if (!c || c->exitCode != 0) return std::puts("curl download failed"), 1;
      fs::remove(file);
    }
  }
  std::printf("%-58s %10s %8s\n", "256 MiB artifact over TLS", "mean ms", "ratio");
  std::printf("%-58s %10.1f %8s\n", "curl -o FILE URL && sha256sum FILE", mean(curlMs), "1.00");
  // The ratio is runtime mean over curl mean; curl's row is the 1.00 baseline, so below 0.6 means
  // the runtime takes at most 60% of curl's time.
  std::printf("%-58s %10.1f %8.2f  (goal <= 0.6)\n", "runtime download (streamed, hashed)", mean(runtimeMs),
              mean(runtimeMs) / mean(curlMs));

  // The REST fake answering the built-in tool in its provider's form, with an inline audio file.
  std::string audioHex;
  for (int i = 0; i < 32768; ++i) audioHex += "4944";
  const std::string reply =
      R"({"data":{"audio":")" + audioHex +
      R"(","status":2},"extra_info":{"usage_characters":5,"audio_length":1200,"audio_format":"mp3"},"trace_id":"t","base_resp":{"status_code":0,"status_msg":"ok"}})";
  // An HTTPS fake on a kernel-chosen loopback port, using the same certificate, which names
  // api.minimax.io.
  httplib::SSLServer api(cert.c_str(), key.c_str());
  api.Post("/v1/t2a_v2", [&](const httplib::Request&, httplib::Response& res) { res.set_content(reply, "application/json"); });
  const int apiPort = api.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks, so it runs on its own thread; the following loop spins until the
  // server reports it is running.
  std::thread apiThread([&] { api.listen_after_bind(); });
  while (!api.is_running()) std::this_thread::sleep_for(1ms);
  const std::string connectAPI = "api.minimax.io:443:127.0.0.1:" + std::to_string(apiPort);

  // A real store under the temporary directory; the built-in pack is installed into it and
  // resolved as enabled, unlike the hand-built packs of the other two benchmarks.
  auto manager = capabilitypack::NewManager((dir / "store").string());
  if (!manager) return 1;
  auto rec = builtinpack::InstallMiniMax(&*manager);
  if (!rec) return std::printf("install: %s\n", rec.error().Message().c_str()), 1;
  auto pack = manager->ResolveEnabled(rec->PackRef());
  if (!pack) return 1;
  const std::string args =
      R"({"model":"speech-2.8-hd","text":"Hello","voice_setting":{"voice_id":"v1"},"audio_setting":{"format":"mp3","sample_rate":32000,"bitrate":128000,"channel":1}})";
  std::vector<double> startMs, curlTotalMs;
  {
    auto rt = provider::NewRuntime({.CredentialResolver = resolver,
                                    .HTTPClient = httpclient::Client({.connectTo = {connectAPI}}),
                                    .Tool = {"tarvinex", "bench", ""}});
    if (!rt) return 1;
    // Four times as many iterations as the download, since each start is short and its mean is
    // noisier.
    for (int i = 0; i < runs * 4; ++i) {
      const fs::path out = dir / ("rest-" + std::to_string(i));
      fs::create_directories(out);
      // Every admission input is supplied: the "apiKey" slot maps to the allowed handle "bench",
      // and confirmation "c-1" repeats the pack, tool, operation, scope and this iteration's
      // idempotency key, expiring five minutes later.
      provider::ExecutionRequest req{.Capability = *pack,
                                     .Operation = "start",
                                     .Tool = "media.voice.synthesize",
                                     .Arguments = args,
                                     .CredentialHandles = {{"apiKey", "bench"}},
                                     .OutputDirectory = out.string(),
                                     .RequestDigest = kRequestDigest,
                                     .ConfirmationID = "c-1",
                                     .IdempotencyKey = "idem-key-bench-" + std::to_string(i),
                                     .Scopes = {"media.generate"},
                                     .NetworkConnect = {"api.minimax.io"},
                                     .AllowedCredentialHandles = {"bench"},
                                     .Confirmations = {{.ID = "c-1",
                                                        .Capability = rec->PackRef(),
                                                        .Tool = "media.voice.synthesize",
                                                        .Operation = "start",
                                                        .Scope = "media.generate",
                                                        .IdempotencyKey = "idem-key-bench-" + std::to_string(i),
                                                        .ExpiresAt = base::Time::Now().Add(std::chrono::minutes(5))}}};
      auto t0 = Clock::now();
      auto r = rt->Execute(base::Context::Background(), req);
      startMs.push_back(ms(Clock::now() - t0));
      // Both a failed Expected and a non-succeeded state end the benchmark, printing the state
      // when there is one, otherwise the error.
      if (!r || r->State != "succeeded") {
        return std::printf("REST start failed: %s\n", r ? r->State.c_str() : r.error().Message().c_str()), 1;
      }
      fs::remove_all(out);
      // curl's -w time_total reports only the request itself, so its process start-up is left out;
      // args can be placed inside single quotes because it contains no single quote.
      auto c = shell("curl -s -o /dev/null -w '%{time_total}' --cacert " + cert + " --connect-to " + connectAPI +
                     " -H 'Content-Type: application/json' -H 'Authorization: Bearer k-bench-secret' --data-binary '" +
                     args + "' https://api.minimax.io/v1/t2a_v2");
      if (!c || c->exitCode != 0) return std::puts("curl POST failed"), 1;
      // time_total is printed in seconds; it is multiplied by 1000 to compare with the runtime's
      // milliseconds.
      curlTotalMs.push_back(std::atof(c->stdoutData.c_str()) * 1000);
    }
  }
  // Stopping makes listen_after_bind return so the join does not block.
  api.stop();
  apiThread.join();
  std::printf("\n%-58s %10s %8s\n", "one REST start of the built-in tool (128 KiB inline audio)", "mean ms", "ratio");
  std::printf("%-58s %10.2f %8s\n", "curl time_total for the same POST", mean(curlTotalMs), "1.00");
  std::printf("%-58s %10.2f %8.2f  (goal <= 1.3)\n", "runtime start (admission, exchange, mapping, file)",
              mean(startMs), mean(startMs) / mean(curlTotalMs));

  // The SDK's server (stateless, JSON answers) and its client in one warm node process.
  const std::string testdata = std::string(TARVINEX_SOURCE_DIR) + "/src/provider/testdata";
  // The node peer is expected to print "listening <port>" on stdout once ready; its stdout is
  // piped so that line can be read below.
  auto peer = base::StartProcess(base::Context::Background(),
                                 {.path = "/usr/bin/node",
                                  .argv = {"node", testdata + "/mcp-peer.mjs", "stateless", cert, key, d + "/mcp.jsonl"},
                                  .stdoutTo = base::Output::kPipe,
                                  .stderrTo = base::Output::kDiscard,
                                  .parentDeathSignal = SIGKILL});
  if (!peer) return std::puts("node failed to start"), 1;
  base::UniqueFd peerOut = peer->TakeStdout();
  char line[64] = {};
  // A single read of at most 63 bytes, leaving the final byte as the terminator for the
  // string_view and atoi below.
  const ssize_t got = ::read(peerOut.Get(), line, sizeof line - 1);
  if (got <= 10 || std::string_view(line).substr(0, 10) != "listening ") {
    return std::puts("the MCP peer did not start (run scripts/install-deps)"), 1;
  }
  // atoi stops at the first non-digit, so "listening 40123\n" yields 40123.
  const int mcpPort = std::atoi(line + 10);
  capabilitypack::ProviderTool ping;
  ping.id = "media.ping";
  ping.version = "1.0.0";
  // A native response mode and a remoteTool "ping" operation, in place of the REST method and path
  // of artifactPack's tool.
  ping.responseMode = "native";
  ping.inputSchema.bytes = R"({"type":"object","properties":{},"additionalProperties":false})";
  ping.outputSchema.bytes = R"({"type":"object","properties":{"done":{"type":"boolean"}},"additionalProperties":false})";
  ping.operations = {{.name = "start", .remoteTool = "ping"}};
  capabilitypack::Resolved mcpPack = artifactPack();
  // The transport is swapped to MCP over HTTPS with a protocol version, and the allowed domain
  // moves to the MCP host.
  mcpPack.provider->transport = {.kind = "mcp-https", .protocolVersion = "2025-06-18", .endpoint = "https://mcp.bench.test/mcp"};
  mcpPack.provider->targetDomains = {"mcp.bench.test"};
  mcpPack.provider->tools = {ping};
  std::vector<double> mcpMs;
  {
    auto rt = provider::NewRuntime(
        {.CredentialResolver = resolver,
         .HTTPClient = httpclient::Client({.connectTo = {"mcp.bench.test:443:127.0.0.1:" + std::to_string(mcpPort)}}),
         .Tool = {"tarvinex", "bench", ""}});
    if (!rt) return 1;
    for (int i = 0; i < runs * 4 + 1; ++i) {
      provider::ExecutionRequest req{.Capability = mcpPack,
                                     .Operation = "start",
                                     .Tool = "media.ping",
                                     .Arguments = "{}",
                                     .OutputDirectory = d,
                                     .RequestDigest = kRequestDigest,
                                     .NetworkConnect = {"mcp.bench.test"}};
      auto t0 = Clock::now();
      auto r = rt->Execute(base::Context::Background(), req);
      if (i > 0) mcpMs.push_back(ms(Clock::now() - t0));  // the first warms the library up
      if (!r || r->State != "succeeded") {
        return std::printf("MCP start failed: %s\n", r ? r->State.c_str() : r.error().Message().c_str()), 1;
      }
    }
  }
  auto sdk = base::RunProcess(
      base::Context::Background(),
      {.path = "/usr/bin/node",
       .argv = {"node", testdata + "/mcp-client-bench.mjs", "https://127.0.0.1:" + std::to_string(mcpPort) + "/mcp",
                std::to_string(runs * 4)},
       .env = std::vector<std::string>{"NODE_EXTRA_CA_CERTS=" + cert, "PATH=/usr/bin:/bin"},
       .timeout = std::chrono::seconds(120)});
  if (!sdk || sdk->exitCode != 0) return std::puts("the SDK client failed"), 1;
  const double sdkMs = std::atof(sdk->stdoutData.c_str());
  std::printf("\n%-58s %10s %8s\n", "one MCP start (three exchanges, fresh session)", "mean ms", "ratio");
  std::printf("%-58s %10.2f %8s\n", "SDK client connect, callTool, close (warm node)", sdkMs, "1.00");
  std::printf("%-58s %10.2f %8.2f  (goal <= 1.0)\n", "runtime start over MCP", mean(mcpMs), mean(mcpMs) / sdkMs);
  // Cleanup runs only on this success path; the early returns rely on parentDeathSignal and leave
  // the temporary directory behind.
  peer->Kill();
  nginx->Kill();
  fs::remove_all(dir);
  return 0;
}
