/*
 * Carries out a run's work in its page over a Tab and turns failures into the runtime error codes
 * callers expect. Following a link reads the anchor's href and the page location in one script. It
 * resolves the href against the location and refuses it unless it stays on the same scheme and
 * host with no user info, query or fragment. After loading, the landing page's location is checked
 * again. RecordingFrames holds the screenshots per capture id, gathered by repeated
 * CaptureRecordingFrames calls, and CaptureArtifact later turns one capture's frames into a GIF.
 */
#include "browser/steps.h"

#include "base/text.h"
#include "browser/scripts.h"
#include "imaging/gif.h"
#include "localaction/browser_runtime.h"

namespace tarvinex::browser {
namespace {

using localaction::NewBrowserRuntimeError;

// Built with false, where the codes ClassifyError builds pass true.
base::Error unsafeInteraction() { return NewBrowserRuntimeError("unsafe_interaction", false); }

// Success passes through untouched; a failure becomes a runtime error code, so RunStep's callers
// never see raw protocol or page text.
base::Status classified(const base::Context& ctx, base::Status s, const std::string& fallback) {
  if (s) return s;
  return base::Fail(ClassifyError(ctx, s.error(), fallback));
}

// Steps 1 to 5 of following a link: the address to go to, or the runtime error that refuses it.
base::Expected<std::string> linkAddress(const base::Context& ctx, Tab& tab, const std::string& selector) {
  // Wrapping the wait and the evaluation in one lambda sends a failure from either through the
  // same single ClassifyError call.
  auto facts = [&]() -> base::Expected<json::Value> {
    TX_TRY_STATUS(tab.WaitFor(ctx, selector, true));
    return tab.Evaluate(ctx, LinkFacts(selector));
  }();
  if (!facts) return base::Fail(ClassifyError(ctx, facts.error(), "browser_action_failed"));
  // A missing match or any element other than an anchor is refused the same way.
  if (StringMember(*facts, "nodeName") != "A") return base::Fail(unsafeInteraction());
  // StringMember gives "" for a null or absent href, so the check below also refuses links with no
  // address.
  const std::string href = StringMember(*facts, "href");
  // A backslash is a slash to the browser but not to the URL reader: such a link is refused
  // rather than read two ways.
  if (href.empty() || href.find('\\') != std::string::npos) return base::Fail(unsafeInteraction());
  auto location = base::ParseURL(StringMember(*facts, "location"));
  auto ref = base::ParseURL(href);
  if (!location || !ref) return base::Fail(unsafeInteraction());
  base::URL resolved = base::ResolveReference(*location, *ref);
  if (resolved.hasUser || !resolved.rawQuery.empty() || !resolved.fragment.empty() ||
      !SameOrigin(resolved, *location)) {
    return base::Fail(unsafeInteraction());
  }
  // The resolved, checked address is what is navigated to, not the raw href.
  return resolved.String();
}

}  // namespace

// The order matters: an error that is already a runtime error keeps its code. Otherwise
// cancellation wins over any message text, and only then are network markers looked for.
base::Error ClassifyError(const base::Context& ctx, const base::Error& err, const std::string& fallback) {
  if (err.Find<localaction::BrowserRuntimeError>() != nullptr) return err;
  bool ended = ctx.Done();
  // Walks the whole cause chain, so a deadline wrapped inside a protocol error still counts as
  // cancellation.
  for (const base::Error* e = &err; e != nullptr && !ended; e = e->Cause()) {
    ended = base::Context::IsCanceled(*e) || base::Context::IsDeadlineExceeded(*e);
  }
  if (ended) return NewBrowserRuntimeError("execution_canceled", true);
  // Lowercasing lets Navigate's "page load error net::ERR_NAME_NOT_RESOLVED" match "net::err_" and
  // become target_unreachable.
  const std::string text = base::ToLowerASCII(err.Message());
  for (std::string_view marker : {"err_connection_", "err_name_not_resolved", "net::err_"}) {
    if (text.find(marker) != std::string::npos) return NewBrowserRuntimeError("target_unreachable", true);
  }
  return NewBrowserRuntimeError(fallback, true);
}

bool SameOrigin(const base::URL& a, const base::URL& b) {
  return base::EqualFoldASCII(a.scheme, b.scheme) && base::EqualFoldASCII(a.host, b.host);
}

base::Status EnsureSafeLocation(const base::Context& ctx, Tab& tab, const std::string& target) {
  auto location = tab.Evaluate(ctx, DocumentLocation());
  if (!location) return base::Fail(ClassifyError(ctx, location.error(), "browser_action_failed"));
  // A non-string location is treated as an empty address and goes through the same parse and
  // checks.
  auto page = base::ParseURL(location->IsString() ? location->text : std::string());
  auto want = base::ParseURL(target);
  // Only the target's origin is compared; user info, query and fragment are checked on the page's
  // location, which catches a redirect that left the allowed address.
  if (!page || !want || page->hasUser || !page->rawQuery.empty() || !page->fragment.empty() ||
      !SameOrigin(*want, *page)) {
    return base::Fail(NewBrowserRuntimeError("unsafe_navigation", false));
  }
  return {};
}

base::Status StabilizeDocument(const base::Context& ctx, Tab& tab, const localaction::BrowserEnvironmentSpec& env) {
  // The style goes in first, so the probe judges the page with it applied.
  TX_TRY_STATUS(tab.Evaluate(ctx, InstallDeterministicCSS()));
  // Awaited because the probe waits for fonts and so yields a promise.
  TX_TRY(auto fixed, tab.Evaluate(ctx, StabilizationProbe(env), true));
  // A non-boolean is a plain failure, while false is a runtime code built with false.
  if (!fixed.IsBool()) return base::Fail("stabilization probe gave no boolean");
  if (!fixed.boolean) return base::Fail(NewBrowserRuntimeError("browser_environment_unfixed", false));
  return {};
}

base::Status RunStep(const base::Context& ctx, Tab& tab, const std::string& target,
                     const localaction::BrowserStep& step) {
  if (step.kind == "wait.visible") {
    return classified(ctx, tab.WaitFor(ctx, step.selector, true), "browser_action_failed");
  }
  // Only "wait.visible" and "navigate.link" are known; any other kind fails with a runtime error
  // built with false.
  if (step.kind != "navigate.link") return base::Fail(NewBrowserRuntimeError("browser_action_failed", false));
  TX_TRY(auto address, linkAddress(ctx, tab, step.selector));
  // Navigated, not clicked: no event of the page runs for it.
  base::Status went = tab.Navigate(ctx, address);
  // The body wait runs only if navigation succeeded; both outcomes are then classified once.
  if (went) went = tab.WaitFor(ctx, "body", false);
  TX_TRY_STATUS(classified(ctx, std::move(went), "browser_action_failed"));
  return EnsureSafeLocation(ctx, tab, target);
}

// Unlike RunStep, failures here are returned without classification.
base::Expected<std::string> Extract(const base::Context& ctx, Tab& tab, const localaction::BrowserExtraction& e) {
  if (e.kind == "text") {
    // Waits for existence only; an element without a layout box yields "" from ElementText rather
    // than a failure.
    TX_TRY_STATUS(tab.WaitFor(ctx, e.selector, false));
    TX_TRY(auto text, tab.Evaluate(ctx, ElementText(e.selector)));
    if (!text.IsString()) return base::Fail("element text is unavailable");
    return text.text;
  }
  if (e.kind == "attribute") {
    TX_TRY_STATUS(tab.WaitFor(ctx, e.selector, false));
    TX_TRY(auto attr, tab.Evaluate(ctx, ElementAttribute(e.selector, e.attribute)));
    const json::Value* has = attr.IsObject() ? attr.Find("has") : nullptr;
    // An absent attribute, or a reply that is not an object with has set to true, fails even if a
    // value is present.
    if (has == nullptr || !has->IsBool() || !has->boolean) return base::Fail("registered browser attribute is unavailable");
    return StringMember(attr, "value");
  }
  return base::Fail("unregistered browser extraction");
}

base::Status CaptureRecordingFrames(const base::Context& ctx, Tab& tab,
                                    const std::vector<localaction::BrowserCapture>& captures, RecordingFrames& frames) {
  // Captures of other kinds are skipped. The first failing screenshot stops the loop, and frames
  // already appended stay in the map.
  for (const auto& c : captures) {
    if (c.kind != "recording") continue;
    TX_TRY(auto png, tab.Screenshot(ctx, c.selector));
    frames[c.id].push_back(std::move(png));
  }
  return {};
}

base::Expected<localaction::BrowserRuntimeArtifact> CaptureArtifact(const base::Context& ctx, Tab& tab,
                                                                    const localaction::BrowserCapture& capture,
                                                                    const std::vector<std::string>& frames) {
  // Any kind other than "screenshot" is encoded as a GIF from the frames the caller passes, at the
  // capture's frame delay.
  if (capture.kind == "screenshot") {
    TX_TRY(auto png, tab.Screenshot(ctx, capture.selector));
    return localaction::BrowserRuntimeArtifact{
        .Kind = "screenshot", .MIME = "image/png", .Extension = ".png", .Bytes = std::move(png)};
  }
  TX_TRY(auto gif, imaging::EncodeGIF(frames, capture.frameDelayMillis));
  return localaction::BrowserRuntimeArtifact{
      .Kind = "recording", .MIME = "image/gif", .Extension = ".gif", .Bytes = std::move(gif)};
}

}  // namespace tarvinex::browser
