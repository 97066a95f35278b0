// A stand-in browser for the runtime's tests: speaks the DevTools pipe on fds 3 and 4 and answers
// with replies recorded from the real browser, arranged the way the scenario in
// STANDIN_SCENARIO asks (split messages, events before replies, failed loads, end of file,
// silence, a process that ignores SIGTERM and keeps the pipe).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "json/reader.h"

namespace {

std::string scenario;
std::string pending;  // messages of one answer, written together

void queue(const std::string& message) { pending += message + std::string(1, '\0'); }

void flush() {
  std::string_view rest = pending;
  // "split": a few bytes per write, so that messages arrive across many reads.
  const size_t chunk = scenario == "split" ? 7 : rest.size();
  while (!rest.empty()) {
    ssize_t n = ::write(4, rest.data(), std::min(chunk, rest.size()));
    if (n <= 0) std::exit(1);
    rest.remove_prefix(static_cast<size_t>(n));
    if (scenario == "split") std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  pending.clear();
}

std::string reply(const std::string& id, const std::string& result) {
  return R"({"id":)" + id + R"(,"result":)" + result + "}";
}

std::string event(const std::string& method, const std::string& params) {
  return R"({"method":")" + method + R"(","sessionId":"S1","params":)" + params + "}";
}

void answer(const std::string& id, const std::string& method, const std::string& expression) {
  if (method == "Browser.getVersion") {
    // Chrome writes lone surrogates in strings as they are.
    queue(reply(id, R"({"product":"  StandIn/1.0 \ud800  ","protocolVersion":"1.3"})"));
  } else if (method == "Target.createTarget") {
    queue(reply(id, R"({"targetId":"T1"})"));
  } else if (method == "Target.attachToTarget") {
    queue(reply(id, R"({"sessionId":"S1"})"));
  } else if (method == "Page.navigate") {
    if (scenario == "silence" || scenario == "hold") return;
    if (scenario == "errortext") {
      queue(reply(id, R"({"frameId":"T1","loaderId":"L1","errorText":"net::ERR_NAME_NOT_RESOLVED"})"));
      return;
    }
    // The document request comes before the reply, and the first blank page's own load events
    // are still in flight.
    queue(event("Network.requestWillBeSent", R"({"requestId":"R1","loaderId":"L1","type":"Document"})"));
    queue(event("Page.lifecycleEvent", R"({"frameId":"T1","loaderId":"L0","name":"init"})"));
    queue(event("Page.loadEventFired", R"({"timestamp":1})"));
    queue(reply(id, R"({"frameId":"T1","loaderId":"L1"})"));
    if (scenario == "canceled") {
      queue(event("Network.loadingFailed", R"({"requestId":"R1","errorText":"net::ERR_ABORTED","canceled":true})"));
      return;
    }
    if (scenario == "failed") {
      queue(event("Network.loadingFailed", R"({"requestId":"R1","errorText":"net::ERR_FAILED"})"));
      queue(event("Page.frameStoppedLoading", R"({"frameId":"T1"})"));
      return;
    }
    queue(event("Page.lifecycleEvent", R"({"frameId":"T1","loaderId":"L1","name":"init"})"));
    queue(event("Page.frameStoppedLoading", R"({"frameId":"OTHER"})"));
    queue(event("Page.loadEventFired", R"({"timestamp":2})"));
  } else if (method == "DOM.getDocument") {
    queue(reply(id, R"({"root":{"nodeId":1}})"));
  } else if (method == "DOM.querySelectorAll") {
    queue(reply(id, R"({"nodeIds":[7]})"));
  } else if (method == "Accessibility.getPartialAXTree") {
    // Names as a browser should never send them: a number, a lone surrogate, bytes outside UTF-8.
    std::string name = R"(" ab ")";
    if (scenario == "ax-number") name = "5";
    if (scenario == "ax-surrogate") name = R"(" \ud83d\ude00\ud800x ")";
    if (scenario == "ax-invalid") name = "\" a\xff\xfe b\"";
    queue(reply(id, R"({"nodes":[{"nodeId":"7","ignored":false,"name":{"type":"computedString","value":)" + name + "}}]}"));
  } else if (method == "Runtime.evaluate") {
    if (scenario == "eof") std::exit(0);
    std::string value = "true";
    if (expression.starts_with("/*tx:location*/")) value = R"("http://127.0.0.1:1/")";
    if (expression.starts_with("/*tx:text*/")) value = R"("a\udc00b")";
    queue(reply(id, R"({"result":{"type":"x","value":)" + value + "}}"));
  } else {
    queue(reply(id, "{}"));
  }
}

}  // namespace

int main() {
  if (const char* s = std::getenv("STANDIN_SCENARIO")) scenario = s;
  if (scenario == "hold") {
    ::signal(SIGTERM, SIG_IGN);
    if (::fork() == 0) {
      // A helper that keeps the pipe open and outlives a polite stop.
      for (;;) ::pause();
    }
  }
  std::string inbox;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(3, buf, sizeof buf);
    if (n <= 0) return 0;
    inbox.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nul = inbox.find('\0'); nul != std::string::npos; nul = inbox.find('\0', start)) {
      auto v = tarvinex::json::Parse(std::string_view(inbox).substr(start, nul - start));
      start = nul + 1;
      if (!v) continue;
      const auto* id = v->Find("id");
      const auto* method = v->Find("method");
      const auto* params = v->Find("params");
      const auto* expression = params != nullptr ? params->Find("expression") : nullptr;
      answer(id != nullptr ? id->text : "0", method != nullptr ? method->text : "",
             expression != nullptr ? expression->text : "");
    }
    inbox.erase(0, start);
    // "batch": everything answered so far goes out in one write.
    flush();
  }
}
