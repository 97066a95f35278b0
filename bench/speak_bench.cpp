// `tarvinex media speak` beside what a user would otherwise type: curl with the same body and
// headers, piped through `jq -r .data.audio | xxd -r -p` into the file. Both reach the same speech
// fake on 127.0.0.1:443 by the provider's host name, inside a network and mount namespace of the
// benchmark's own (src/cli/testdata/speak-netns.sh: a hosts file bound over /etc/hosts there, and
// a private keyring session holding the key). For 1 KiB and 3 MiB of audio it prints the medians,
// their ratio (goals: at most 2.0 at 1 KiB, 1.3 at 3 MiB), and our fixed cost split into the
// program's start, pack verification, signing, the secret lookup and the rest (guard, audit,
// exchange, mapping, copy) measured in this process. Needs root, curl, jq, xxd, secret-tool.
//
//   speak_bench [--runs R]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/process.h"
#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "cli/runtime.h"
#include "grant/issue.h"
#include "grant/key.h"
#include "provider/credential.h"
#include "testsupport/fake_speech.h"
#include "testsupport/reexec.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvinex;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

const std::string kProgram = TARVINEX_PROGRAM;
constexpr const char* kKey = "k-bench-speak-1";

fs::path dir;
std::vector<std::string> env;

base::ProcessResult run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec{.path = argv[0], .argv = argv, .env = env, .stdinData = std::move(input)};
  spec.timeout = std::chrono::seconds(120);
  auto r = base::RunProcess(base::Context::Background(), spec);
  if (!r || r->FailureText() != "") {
    std::fprintf(stderr, "%s failed: %s %s\n", argv[0].c_str(), r ? r->FailureText().c_str() : r.error().Message().c_str(),
                 r ? r->stderrData.c_str() : "");
    std::exit(1);
  }
  return *r;
}

std::vector<std::string> speakArgs(const fs::path& out) {
  return {kProgram, "media", "speak", "--text", "你好，这是一段用来比较的文字。", "--using", "main", "--out",
          out.string(), "--read-root", dir.string()};
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("TARVINEX_SPEECH_HOST", testsupport::kSpeechHost, 1);
  testsupport::ReexecUnder("TARVINEX_SPEAK_NETNS", {"/usr/bin/unshare", "-n", "-m", "--", "/bin/sh",
                                                    std::string(TARVINEX_SOURCE_DIR) + "/src/cli/testdata/speak-netns.sh"});
  int runs = 11;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/speak-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  dir = tmpl;
  const std::string cert = (dir / "speech.crt").string(), certKey = (dir / "speech.key").string();
  const std::string mk = std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2") +
                         " -subj /CN=" + testsupport::kSpeechHost + " -addext subjectAltName=DNS:" +
                         testsupport::kSpeechHost + " -keyout " + certKey + " -out " + cert + " 2>/dev/null";
  if (std::system(mk.c_str()) != 0) return 1;
  testsupport::FakeSpeech fake(cert, certKey, 443);
  if (fake.Port() != 443) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:443\n");
    return 1;
  }
  fs::create_directories(dir / "home");
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
         "XDG_CACHE_HOME=" + (dir / "cache").string(), "SSL_CERT_FILE=" + cert, "DBUS_SESSION_BUS_ADDRESS=" + bus};
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  auto store = capabilitypack::NewManager((dir / "config/tarvinex/capability-packs").string());
  if (!store || !builtinpack::InstallMiniMax(&*store)) return 1;
  run({kProgram, "grant", "keygen", "--read-root", dir.string()});
  run({"/usr/bin/secret-tool", "store", "--label=bench", "service", "tarvinex-cli-provider", "username",
       "connection-" + base::HexEncode(base::Sha256("main"))},
      kKey);

  std::printf("media speak beside curl | jq -r .data.audio | xxd -r -p (medians of %d alternating runs, ms)\n", runs);
  for (size_t size : {size_t(1) << 10, size_t(3) << 20}) {
    std::string audio(size, '\0');
    for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>((i * 131 + 7) & 0xff);
    fake.Set(testsupport::SynthesisReply(audio));
    const fs::path ours = dir / "ours.mp3", theirs = dir / "theirs.mp3";
    // One call first, whose request gives curl the same body and headers.
    fake.Clear();
    run(speakArgs(ours));
    const testsupport::SpeechRequest sent = fake.Seen().at(0);
    std::ofstream(dir / "body.json", std::ios::binary) << sent.body;
    std::ofstream(dir / "headers.txt") << "Authorization: Bearer " << kKey << "\nContent-Type: application/json\n"
                                       << "Idempotency-Key: " << sent.Header("idempotency-key") << "\n";
    const std::string pipeline = "curl -sS --fail --cacert " + cert + " -X POST -H @" + (dir / "headers.txt").string() +
                                 " --data-binary @" + (dir / "body.json").string() + " https://" +
                                 testsupport::kSpeechHost + testsupport::kSpeechPath +
                                 " | jq -r .data.audio | xxd -r -p > " + theirs.string();
    std::vector<double> a, b;
    for (int i = 0; i < runs; ++i) {
      a.push_back(timed([&] { run(speakArgs(ours)); }));
      b.push_back(timed([&] { run({"/bin/sh", "-c", pipeline}); }));
    }
    std::ifstream oursIn(ours, std::ios::binary), theirsIn(theirs, std::ios::binary);
    std::stringstream o, t;
    o << oursIn.rdbuf();
    t << theirsIn.rdbuf();
    if (o.str() != audio || t.str() != audio) {
      std::fprintf(stderr, "the audio files differ from what the fake sent\n");
      return 1;
    }
    const double goal = size < (1 << 20) ? 2.0 : 1.3;
    std::printf("  %7zu bytes: media speak %7.1f   curl|jq|xxd %7.1f   ratio %.2f (goal <= %.1f)\n", size, median(a),
                median(b), median(a) / median(b), goal);
  }

  // Our fixed cost, in pieces. The program's start alone:
  std::vector<double> start;
  for (int i = 0; i < runs; ++i) start.push_back(timed([&] { run({kProgram, "version"}); }));
  // Pack verification: the listing and the re-verification of the stored pack.
  std::vector<double> verify;
  capabilitypack::Resolved pack;
  for (int i = 0; i < runs; ++i) {
    verify.push_back(timed([&] {
      auto records = store->List();
      auto r = store->ResolveEnabled(records->front().PackRef());
      pack = std::move(*r);
    }));
  }
  // Signing: loading the key and issuing the speech grant.
  const std::string keyPath = (dir / "config/tarvinex/signing-key.json").string();
  std::vector<double> sign;
  for (int i = 0; i < runs; ++i) {
    sign.push_back(timed([&] {
      auto key = grant::LoadKey(keyPath);
      grant::Request req{.apiVersion = "tarvinex.grant-request/v1",
                         .kind = "ExecutionGrantRequest",
                         .actorId = "self",
                         .projectId = "personal",
                         .machineId = "bench",
                         .tools = {"workspace.provider.call"},
                         .capabilities = {pack.record.PackRef()},
                         .scopes = {"files.read", "files.output.create", "media.generate"},
                         .readRoots = {dir.string()},
                         .authorities = pack.provider->targetDomains,
                         .credentialHandles = {"main"},
                         .grantId = *grant::NewIdentifier("grant-"),
                         .revocationId = *grant::NewIdentifier("revoke-"),
                         .ttlSeconds = 300,
                         .limits = {.maxTimeoutMillis = 120000, .maxOutputBytes = 64 << 20}};
      auto issued = grant::Issue(req, *key, base::Time::Now());
      if (!issued) std::fprintf(stderr, "issue: %s\n", issued.error().Message().c_str());
    }));
  }
  // The secret lookup: the first in a process loads libsecret and opens the D-Bus session, as
  // every run of the program does; later ones are warm.
  provider::SystemCredentialStore secrets;
  const double firstLookup = timed([&] { (void)secrets.Resolve(base::Context::Background(), "main"); });
  std::vector<double> lookup;
  for (int i = 0; i < runs; ++i) {
    lookup.push_back(timed([&] { (void)secrets.Resolve(base::Context::Background(), "main"); }));
  }
  // The whole command in this process, 1 KiB of audio: what remains after the pieces above is
  // the guard, the audit and replay records, the exchange, the mapping and the copy.
  fake.Set(testsupport::SynthesisReply(std::string(1024, 'a')));
  std::vector<double> whole;
  for (int i = 0; i < runs; ++i) {
    std::istringstream in;
    std::ostringstream out, err;
    cli::CommandRuntime rt;
    rt.stdinStream = &in;
    rt.stdoutStream = &out;
    rt.stderrStream = &err;
    auto args = speakArgs(dir / "inproc.mp3");
    args.erase(args.begin());
    whole.push_back(timed([&] { (void)cli::ExecuteArgs(base::Context::Background(), rt, args); }));
  }
  const double rest = median(whole) - median(verify) - median(sign) - median(lookup);
  std::printf("our fixed cost: program start %.1f, pack verification %.2f, signing %.2f, secret lookup %.1f first "
              "(%.2f warm), whole command in process %.1f of which the rest (guard, audit, exchange, copy) %.1f\n",
              median(start), median(verify), median(sign), firstLookup, median(lookup), median(whole), rest);
  fs::remove_all(dir);
  return 0;
}
