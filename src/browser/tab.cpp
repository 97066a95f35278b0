/*
 * Implements Tab over one DevTools session of a shared Connection, with Params building each
 * call's parameters as JSON text. Evaluate wraps Runtime.evaluate, and WaitFor and Screenshot are
 * built on it. Navigate clears queued events, sends Page.navigate, then reads events with a
 * predicate that tracks the document's loader, its request id and its "init" until the load ends.
 * Screenshot waits for the element, reads its rectangle by script, rounds it into a clip and
 * decodes the returned PNG.
 */
#include "browser/tab.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include "base/digest.h"
#include "browser/scripts.h"
#include "json/writer.h"

namespace tarvinex::browser {
namespace {

// Accepts only a number member whose whole text parses and is finite, e.g. "12.5" gives 12.5 while
// "1e999" overflows and gives nullopt.
std::optional<double> numberMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Find(key) : nullptr;
  if (m == nullptr || !m->IsNumber()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(m->text.data(), m->text.data() + m->text.size(), d);
  if (ec != std::errc() || end != m->text.data() + m->text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

// Starting with "{" and closing in Done makes Params().Done() yield "{}".
Params::Params() : out_("{") {}

Params& Params::Str(std::string_view key, std::string_view value) {
  std::string v;
  json::AppendQuoted(v, value, false);
  return Raw(key, v);
}

Params& Params::Int(std::string_view key, int64_t value) { return Raw(key, std::to_string(value)); }

Params& Params::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }

// The value is inserted as is, so it must already be JSON, as the clip object built by another
// Params is in Screenshot.
Params& Params::Raw(std::string_view key, std::string_view json) {
  if (!first_) out_ += ',';
  first_ = false;
  json::AppendQuoted(out_, key, false);
  out_ += ':';
  out_ += json;
  return *this;
}

std::string Params::Done() { return out_ + "}"; }

base::Expected<json::Value> Tab::Evaluate(const base::Context& ctx, std::string_view expression, bool awaitPromise) {
  TX_TRY(auto reply, Call(ctx, "Runtime.evaluate",
                     Params().Str("expression", expression).Bool("returnByValue", true).Bool("awaitPromise", awaitPromise).Done()));
  // Any non-null exceptionDetails, whether from a throw or a rejected promise, becomes
  // kPageExceptionCode. A failing Call returns its own error instead, which WaitFor tells apart.
  if (const json::Value* ex = reply.Find("exceptionDetails"); ex != nullptr && !ex->IsNull()) {
    // The page's own text stays out of the error.
    return base::Fail(base::Error("page script failed").WithCode(std::string(kPageExceptionCode)));
  }
  const json::Value* result = reply.Find("result");
  const json::Value* value = result != nullptr && result->IsObject() ? result->Find("value") : nullptr;
  // A result with no value member, such as undefined, comes back as Null rather than an error.
  return value != nullptr ? *value : json::Value::Null();
}

base::Status Tab::Navigate(const base::Context& ctx, std::string_view url) {
  // Dropped before the call, not after, so events that arrive ahead of the reply, like the
  // document's requestWillBeSent, are kept for the wait.
  conn_.DropEvents();
  TX_TRY(auto reply, Call(ctx, "Page.navigate", Params().Str("url", url).Done()));
  if (std::string text = StringMember(reply, "errorText"); !text.empty()) {
    return base::Fail("page load error " + text);
  }
  const std::string loader = StringMember(reply, "loaderId");
  const std::string frame = StringMember(reply, "frameId");
  // An empty loaderId means a same-document navigation, so there is no load to wait for.
  if (loader.empty()) return {};  // a navigation within the document: nothing to load
  std::string request;
  bool sawInit = false;
  std::optional<std::string> failure;
  // Returning true ends the wait. With the events queued before the reply, load events of the old
  // document (loader L0) are skipped because sawInit is false. Init on the new loader L1 sets
  // sawInit, a frameStoppedLoading for another frame is skipped, and the next loadEventFired ends
  // it.
  TX_TRY_STATUS(conn_.WaitEvent(ctx, [&](const Event& e) {
    if (e.sessionId != session_) return false;
    const json::Value& p = e.params;
    if (e.method == "Network.requestWillBeSent") {
      if (StringMember(p, "type") == "Document" && StringMember(p, "loaderId") == loader) {
        request = StringMember(p, "requestId");
      }
    } else if (e.method == "Page.lifecycleEvent") {
      if (StringMember(p, "name") == "init" && StringMember(p, "loaderId") == loader) sawInit = true;
    } else if (e.method == "Network.loadingFailed") {
      // A failure is recorded, but only a cancelled request ends the wait at once; otherwise a
      // later load or stop event does.
      if (!request.empty() && StringMember(p, "requestId") == request) {
        failure = "page load error " + StringMember(p, "errorText");
        const json::Value* canceled = p.Find("canceled");
        if (canceled != nullptr && canceled->IsBool() && canceled->boolean) return true;
      }
    } else if (e.method == "Page.navigatedWithinDocument") {
      return frame.empty() || StringMember(p, "frameId") == frame;
    } else if (e.method == "Page.loadEventFired") {
      return sawInit || failure.has_value();
    } else if (e.method == "Page.frameStoppedLoading") {
      return (sawInit || failure.has_value()) && (frame.empty() || StringMember(p, "frameId") == frame);
    }
    return false;
  }));
  // The recorded failure is reported even if a load event ended the wait.
  if (failure) return base::Fail(*failure);
  return {};
}

base::Status Tab::WaitFor(const base::Context& ctx, std::string_view selector, bool visible) {
  // The parse check runs first, so a bad selector fails with a page exception instead of looping.
  TX_TRY_STATUS(Evaluate(ctx, SelectorCheck(selector)));
  const std::string wait = WaitForElement(selector, visible);
  while (true) {
    auto done = Evaluate(ctx, wait, true);
    if (done) return {};
    // Only reply errors, where the protocol could not carry out the call, are retried; a page
    // exception or an ended context stops the wait.
    if (!done.error().HasCode(kReplyErrorCode) || ctx.Done()) return base::Fail(done.error());
    // The document went away under the wait (a navigation): ask the next one, after a breath so
    // that a document being replaced is not asked in a tight loop.
    if (!ctx.Sleep(std::chrono::milliseconds(20))) return base::Fail(*ctx.Err());
  }
}

base::Expected<std::string> Tab::Screenshot(const base::Context& ctx, std::string_view selector) {
  TX_TRY_STATUS(WaitFor(ctx, selector, true));
  TX_TRY(auto rect, Evaluate(ctx, ElementRect(selector)));
  auto x = numberMember(rect, "x"), y = numberMember(rect, "y");
  auto w = numberMember(rect, "width"), h = numberMember(rect, "height");
  if (!x || !y || !w || !h) return base::Fail("element rectangle is unavailable");
  // Halves away from zero; the far edges are rounded the same way as the near ones.
  const double rx = std::round(*x), ry = std::round(*y);
  // Far edges are rounded on their own: x 10.4 and width 20.3 give rx 10 and rw round(30.7 - 10) =
  // 21, so the clip reaches the rounded edge at 31.
  const double rw = std::round(*x + *w - rx), rh = std::round(*y + *h - ry);
  std::string clip = Params()
                         .Int("x", static_cast<int64_t>(rx))
                         .Int("y", static_cast<int64_t>(ry))
                         .Int("width", static_cast<int64_t>(rw))
                         .Int("height", static_cast<int64_t>(rh))
                         .Int("scale", 1)
                         .Done();
  TX_TRY(auto shot, Call(ctx, "Page.captureScreenshot",
                    Params().Str("format", "png").Raw("clip", clip).Bool("fromSurface", true)
                        .Bool("captureBeyondViewport", true).Done()));
  TX_TRY(auto png, base::Base64Decode(StringMember(shot, "data")));
  // A decode failure propagates above; an empty decoded image is also refused.
  if (png.empty()) return base::Fail("empty screenshot");
  return png;
}

}  // namespace tarvinex::browser
