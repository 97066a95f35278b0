/*
 * Measures single elements and whole pages for browser checks over a Tab. EvaluateCheck maps a
 * check kind to one of four measurements and wraps the whole number it gets with the kind's
 * registered algorithm name. The accessible-name length comes from DOM and Accessibility protocol
 * calls. Hit area and contrast come from page scripts that embed the selector as a JavaScript
 * literal, and the node count from a single expression. Every value is parsed as an exact integer,
 * and each selector-based measurement fails with kNotOneNode unless the selector matches exactly
 * one element.
 */
#include "browser/check.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "browser/scripts.h"
#include "json/reader.h"
#include "localaction/browser_check.h"

namespace tarvinex::browser {
namespace {

using localaction::NewBrowserRuntimeError;

// A whole number the page or the protocol gave as a JSON number literal.
base::Expected<int64_t> wholeNumber(const json::Value* v, std::string_view what) {
  // Accepts only a JSON number whose entire literal parses as int64. "12" gives 12, while "12.5"
  // or "1e3" stop parsing early and fail the end check. A missing value, a non-number or an
  // out-of-range literal also fails.
  int64_t n = 0;
  if (v != nullptr && v->IsNumber()) {
    auto [end, ec] = std::from_chars(v->text.data(), v->text.data() + v->text.size(), n);
    if (ec == std::errc() && end == v->text.data() + v->text.size()) return n;
  }
  return base::Fail(fmt::format("{} is not a whole number", what));
}

// True only for an object whose key holds a JSON boolean true; a missing key, a non-object or a
// truthy non-boolean value all give false.
bool isTrue(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Find(key) : nullptr;
  return m != nullptr && m->IsBool() && m->boolean;
}

// Counts one per DecodeRune call over the trimmed name, so the result is in runes rather than
// bytes. The loop relies on DecodeRune advancing pos on every call.
int64_t nameLength(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  int64_t n = 0;
  for (size_t pos = 0; pos < trimmed.size(); ++n) base::DecodeRune(trimmed, pos);
  return n;
}

// The first node of a partial accessibility tree reply: its name, or "" when it is missing,
// ignored or has no name value.
base::Expected<std::string> axName(const json::Value& reply) {
  // A missing or null node list is not an error and yields an empty name, but any other non-list
  // value is an error.
  const json::Value* nodes = reply.IsObject() ? reply.Find("nodes") : nullptr;
  if (nodes != nullptr && !nodes->IsNull() && !nodes->IsArray()) return base::Fail("accessibility nodes are not a list");
  if (nodes == nullptr || !nodes->IsArray() || nodes->items.empty()) return std::string();
  const json::Value& node = nodes->items[0];
  if (!node.IsObject()) return base::Fail("accessibility node is not an object");
  // A node the tree marks as ignored counts as having no name, so its length is 0.
  if (isTrue(node, "ignored")) return std::string();
  const json::Value* name = node.Find("name");
  if (name == nullptr || name->IsNull()) return std::string();
  if (!name->IsObject()) return base::Fail("accessible name is not an object");
  const json::Value* value = name->Find("value");
  if (value == nullptr || value->IsNull()) return std::string();
  if (!value->IsString()) return base::Fail("accessible name is not a string");
  return value->text;
}

std::string hitAreaScript(std::string_view selector) {
  return fmt::format(
      R"js(/*tx:hit-area*/(() => {{
  const found = document.querySelectorAll({sel});
  if (found.length !== 1) return {{ ok: false, area: 0 }};
  const target = found[0];
  const candidates = [];
  const add = (el) => {{ if (el && !candidates.includes(el)) candidates.push(el); }};
  add(target);
  if (target.labels) for (const label of target.labels) add(label);
  if (target instanceof HTMLLabelElement) add(target.control);
  const rects = [];
  for (const el of candidates) {{
    const s = getComputedStyle(el);
    if (s.display === "none" || s.visibility !== "visible" || s.pointerEvents === "none") continue;
    for (const r of el.getClientRects()) {{
      if (r.width > 0 && r.height > 0) rects.push({{ left: r.left, right: r.right, top: r.top, bottom: r.bottom }});
    }}
  }}
  const xs = Array.from(new Set(rects.flatMap((r) => [r.left, r.right]))).sort((a, b) => a - b);
  let area = 0;
  for (let i = 0; i + 1 < xs.length; i++) {{
    const left = xs[i], right = xs[i + 1];
    if (!(right > left)) continue;
    const spans = rects.filter((r) => r.left < right && r.right > left).map((r) => [r.top, r.bottom]);
    spans.sort((a, b) => a[0] - b[0]);
    let covered = 0, run = null;
    for (const [top, bottom] of spans) {{
      if (run !== null && top <= run[1]) {{ run[1] = Math.max(run[1], bottom); continue; }}
      if (run !== null) covered += run[1] - run[0];
      run = [top, bottom];
    }}
    if (run !== null) covered += run[1] - run[0];
    area += (right - left) * covered;
  }}
  return {{ ok: true, area: Math.round(area) }};
}})())js",
      fmt::arg("sel", JSLiteral(selector)));
}

// Composites background colours from the element up to the root, then over opaque white, then puts
// the text colour over that result. It returns round(1000 × (Lmax+0.05)/(Lmin+0.05)) of the
// relative luminances, so black on white gives (1+0.05)/(0+0.05) = 21, returned as 21000. Any
// ancestor with a background image, blend mode, filter or opacity below 1 gives reason
// "compositing". A colour not in rgb()/rgba() form gives "color".
std::string contrastScript(std::string_view selector) {
  return fmt::format(
      R"js(/*tx:contrast*/(() => {{
  const found = document.querySelectorAll({sel});
  if (found.length !== 1) return {{ ok: false, reason: "selector", milliRatio: 0 }};
  const target = found[0];
  const parse = (text) => {{
    const m = /^rgba?\(\s*([0-9.]+)[,\s]+([0-9.]+)[,\s]+([0-9.]+)(?:[,\s/]+([0-9.]+%?))?\s*\)$/i.exec(text);
    if (m === null) return null;
    const c = [Number(m[1]), Number(m[2]), Number(m[3])];
    let alpha = 1;
    if (m[4] !== undefined) alpha = m[4].endsWith("%") ? Number(m[4].slice(0, -1)) / 100 : Number(m[4]);
    c.push(alpha);
    return c.every(Number.isFinite) ? c : null;
  }};
  const over = (t, b) => {{
    const alpha = t[3] + b[3] * (1 - t[3]);
    if (alpha === 0) return [0, 0, 0, 0];
    const ch = (i) => (t[i] * t[3] + b[i] * b[3] * (1 - t[3])) / alpha;
    return [ch(0), ch(1), ch(2), alpha];
  }};
  let background = [0, 0, 0, 0];
  for (let el = target; el !== null; el = el.parentElement) {{
    const s = getComputedStyle(el);
    if (s.backgroundImage !== "none" || s.mixBlendMode !== "normal" || s.filter !== "none" || Number(s.opacity) !== 1) {{
      return {{ ok: false, reason: "compositing", milliRatio: 0 }};
    }}
    const c = parse(s.backgroundColor);
    if (c === null) return {{ ok: false, reason: "color", milliRatio: 0 }};
    background = over(background, c);
  }}
  background = over(background, [255, 255, 255, 1]);
  const text = parse(getComputedStyle(target).color);
  if (text === null) return {{ ok: false, reason: "color", milliRatio: 0 }};
  const foreground = over(text, background);
  const channel = (v) => {{ v /= 255; return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }};
  const luminance = (c) => 0.2126 * channel(c[0]) + 0.7152 * channel(c[1]) + 0.0722 * channel(c[2]);
  const a = luminance(foreground), b = luminance(background);
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  return {{ ok: true, reason: "", milliRatio: Math.round(ratio * 1000) }};
}})())js",
      fmt::arg("sel", JSLiteral(selector)));
}

// Counts elements only; text and comment nodes do not match '*'.
constexpr std::string_view kDOMNodeCountScript = "/*tx:dom-nodes*/document.querySelectorAll('*').length";

}  // namespace

// Waits for the selector, then resolves it through the protocol from a depth-0 document root. Zero
// or several matches fail with kNotOneNode, the same error the script-based measurements use.
base::Expected<int64_t> UniqueDOMNode(const base::Context& ctx, Tab& tab, std::string_view selector) {
  TX_TRY_STATUS(tab.WaitFor(ctx, selector, false));
  TX_TRY(auto doc, tab.Call(ctx, "DOM.getDocument", Params().Int("depth", 0).Done()));
  const json::Value* root = doc.Find("root");
  TX_TRY(int64_t rootId, wholeNumber(root != nullptr && root->IsObject() ? root->Find("nodeId") : nullptr, "document node id"));
  TX_TRY(auto found, tab.Call(ctx, "DOM.querySelectorAll", Params().Int("nodeId", rootId).Str("selector", selector).Done()));
  const json::Value* ids = found.Find("nodeIds");
  if (ids == nullptr || !ids->IsArray()) return base::Fail("no node ids for the selector");
  if (ids->items.size() != 1) return base::Fail(std::string(kNotOneNode));
  return wholeNumber(&ids->items[0], "node id");
}

base::Expected<int64_t> AccessibleNameLength(const base::Context& ctx, Tab& tab, std::string_view selector) {
  // The node is resolved first, so a selector that is not unique fails before the Accessibility
  // domain is switched on.
  TX_TRY(int64_t node, UniqueDOMNode(ctx, tab, selector));
  TX_TRY_STATUS(tab.Call(ctx, "Accessibility.enable"));
  auto name = [&]() -> base::Expected<std::string> {
    TX_TRY(auto reply, tab.Call(ctx, "Accessibility.getPartialAXTree",
                                Params().Int("nodeId", node).Bool("fetchRelatives", false).Done()));
    return axName(reply);
  }();
  // The domain stays on only for one measurement; a failure to turn it off changes no value.
  static_cast<void>(tab.Call(ctx, "Accessibility.disable"));
  TX_TRY(std::string text, std::move(name));
  return nameLength(text);
}

// The script's selector mismatch and any reply without a boolean true ok both become kNotOneNode.
base::Expected<int64_t> HitArea(const base::Context& ctx, Tab& tab, std::string_view selector) {
  TX_TRY(auto got, tab.Evaluate(ctx, hitAreaScript(selector)));
  if (!isTrue(got, "ok")) return base::Fail(std::string(kNotOneNode));
  return wholeNumber(got.Find("area"), "hit area");
}

base::Expected<int64_t> ContrastMilliRatio(const base::Context& ctx, Tab& tab, std::string_view selector) {
  TX_TRY(auto got, tab.Evaluate(ctx, contrastScript(selector)));
  if (!got.IsObject()) return base::Fail("contrast result is not an object");
  // Only the compositing and color reasons become a non-retryable browser_check_undecidable. A
  // selector mismatch or any unknown reason maps to kNotOneNode.
  if (!isTrue(got, "ok")) {
    const std::string reason = StringMember(got, "reason");
    if (reason == "compositing" || reason == "color") return base::Fail(NewBrowserRuntimeError("browser_check_undecidable", false));
    return base::Fail(std::string(kNotOneNode));
  }
  return wholeNumber(got.Find("milliRatio"), "contrast ratio");
}

base::Expected<int64_t> DOMNodeCount(const base::Context& ctx, Tab& tab) {
  TX_TRY(auto got, tab.Evaluate(ctx, kDOMNodeCountScript));
  return wholeNumber(&got, "document size");
}

base::Expected<localaction::BrowserRuntimeCheckResult> EvaluateCheck(const base::Context& ctx, Tab& tab,
                                                                     const localaction::BrowserCheck& check) {
  // Unregistered kinds fail before the page is touched.
  const std::string_view algorithm = localaction::BrowserCheckAlgorithm(check.kind);
  if (algorithm.empty()) return base::Fail("unregistered browser check");
  base::Expected<int64_t> value = [&]() -> base::Expected<int64_t> {
    if (check.kind == "a11y.name") return AccessibleNameLength(ctx, tab, check.selector);
    if (check.kind == "a11y.hit-area") return HitArea(ctx, tab, check.selector);
    if (check.kind == "contrast.text") return ContrastMilliRatio(ctx, tab, check.selector);
    // Every registered kind other than the three named above falls through to the document node
    // count.
    return DOMNodeCount(ctx, tab);
  }();
  // The measurement's error is passed on unchanged, so codes such as browser_check_undecidable
  // reach the caller intact.
  if (!value) return base::Fail(std::move(value).error());
  return localaction::BrowserRuntimeCheckResult{.Kind = check.kind, .Algorithm = std::string(algorithm), .Actual = *value};
}

}  // namespace tarvinex::browser
