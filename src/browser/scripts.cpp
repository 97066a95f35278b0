#include "browser/scripts.h"

#include <fmt/format.h>

#include "json/writer.h"

namespace tarvinex::browser {
namespace {

// The first element matching `sel` in document order, and the layout-box test of a visible wait.
constexpr std::string_view kHelpers =
    "const first = (sel) => document.querySelector(sel);"
    "const hasBox = (el) => !!(el.offsetWidth || el.offsetHeight || el.getClientRects().length);";

}  // namespace

// Quotes a string as a literal for embedding in the scripts below; all the templates depend on it
// rather than on raw interpolation.
std::string JSLiteral(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, true);
  return out;
}

// In every template, doubled braces are fmt escapes that become the single braces of the
// JavaScript.
std::string DeterministicEnvironmentScript(const localaction::BrowserEnvironmentSpec& env) {
  // Date called without new returns the fixed time as text; new Date() with no arguments uses the
  // fixed time, while explicit arguments pass through. Sharing the native prototype keeps
  // instanceof working.
  return fmt::format(
      R"js(/*tx:determinism*/(() => {{
  const fixed = {clock};
  const locale = {locale};
  const NativeDate = Date;
  function FixedDate(...args) {{
    if (!new.target) return new NativeDate(fixed).toString();
    return Reflect.construct(NativeDate, args.length === 0 ? [fixed] : args, new.target);
  }}
  Object.setPrototypeOf(FixedDate, NativeDate);
  FixedDate.prototype = NativeDate.prototype;
  FixedDate.now = () => fixed;
  Object.defineProperty(globalThis, "Date", {{ value: FixedDate, writable: true, configurable: true }});
  Math.random = () => 0.5;
  if (typeof Crypto !== "undefined") {{
    Crypto.prototype.getRandomValues = function (array) {{
      new Uint8Array(array.buffer, array.byteOffset, array.byteLength).fill(90);
      return array;
    }};
    Crypto.prototype.randomUUID = function () {{ return {uuid}; }};
  }}
  Object.defineProperty(Navigator.prototype, "language", {{ get: () => locale, configurable: true }});
  Object.defineProperty(Navigator.prototype, "languages", {{ get: () => [locale], configurable: true }});
}})();)js",
      fmt::arg("clock", kFixedClockMillis), fmt::arg("locale", JSLiteral(env.locale)),
      fmt::arg("uuid", JSLiteral(kFixedUUID)));
}

// Reuses an existing style element with the same id, so running it again on a document rewrites
// the text instead of adding a second element.
std::string InstallDeterministicCSS() {
  return fmt::format(
      R"js(/*tx:css*/(() => {{
  let style = document.getElementById({id});
  if (!style) {{
    style = document.createElement("style");
    style.id = {id};
    document.documentElement.appendChild(style);
  }}
  style.textContent = {css};
  return true;
}})())js",
      fmt::arg("id", JSLiteral(kStyleElementID)), fmt::arg("css", JSLiteral(kVerificationStyle)));
}

// Async: it waits for fonts, and switches lazy images and iframes to eager before checking that
// none are left lazy. Locale comparisons ignore case.
std::string StabilizationProbe(const localaction::BrowserEnvironmentSpec& env) {
  // The byte check expects 90 because the environment script fills every random byte with that
  // value.
  return fmt::format(
      R"js(/*tx:probe*/(async () => {{
  const lazy = () => Array.from(document.querySelectorAll("img, iframe")).filter((e) => e.getAttribute("loading") === "lazy");
  for (const e of lazy()) e.loading = "eager";
  if (document.fonts && document.fonts.ready) await document.fonts.ready;
  const locale = {locale}.toLowerCase();
  const byte = new Uint8Array(1);
  crypto.getRandomValues(byte);
  const options = new Intl.DateTimeFormat().resolvedOptions();
  const style = document.getElementById({id});
  return Date.now() === {clock} && Math.random() === 0.5 && byte[0] === 90 && crypto.randomUUID() === {uuid} &&
    options.timeZone === {tz} && options.locale.toLowerCase() === locale && navigator.language.toLowerCase() === locale &&
    window.innerWidth === {width} && window.innerHeight === {height} &&
    style !== null && style.textContent === {css} && lazy().length === 0;
}})())js",
      fmt::arg("locale", JSLiteral(env.locale)), fmt::arg("id", JSLiteral(kStyleElementID)),
      fmt::arg("clock", kFixedClockMillis), fmt::arg("uuid", JSLiteral(kFixedUUID)),
      fmt::arg("tz", JSLiteral(env.timezone)), fmt::arg("width", env.viewport.width),
      fmt::arg("height", env.viewport.height), fmt::arg("css", JSLiteral(kVerificationStyle)));
}

// Querying an empty fragment makes the engine parse the selector, throwing on bad syntax, without
// matching anything in the page.
std::string SelectorCheck(std::string_view selector) {
  return fmt::format("/*tx:selector*/(() => {{ document.createDocumentFragment().querySelector({}); return true; }})()",
                     JSLiteral(selector));
}

// Polls every 16 ms and has no deadline of its own, so it ends only on a match or a selector
// error, which rejects; the caller's context has to bound the wait.
std::string WaitForElement(std::string_view selector, bool visible) {
  return fmt::format(
      R"js(/*tx:wait*/new Promise((resolve, reject) => {{
  {helpers}
  const sel = {sel};
  const check = () => {{
    let el;
    try {{ el = first(sel); }} catch (e) {{ reject(e); return; }}
    if (el && ({visible} ? hasBox(el) : true)) {{ resolve(true); return; }}
    setTimeout(check, 16);
  }};
  check();
}}))js",
      fmt::arg("helpers", kHelpers), fmt::arg("sel", JSLiteral(selector)), fmt::arg("visible", visible));
}

// The href is the attribute as written, not the resolved URL, and null when there is no attribute.
std::string LinkFacts(std::string_view selector) {
  return fmt::format(
      R"js(/*tx:link*/(() => {{
  const el = document.querySelector({sel});
  let href = null;
  for (const a of el.attributes) {{ if (a.name === "href") {{ href = a.value; break; }} }}
  return {{ nodeName: el.nodeName, href, location: document.location.toString() }};
}})())js",
      fmt::arg("sel", JSLiteral(selector)));
}

std::string DocumentLocation() { return "/*tx:location*/document.location.toString()"; }

// An element with no layout box yields "" instead of its innerText.
std::string ElementText(std::string_view selector) {
  return fmt::format("/*tx:text*/(() => {{ {} const el = first({}); return hasBox(el) ? el.innerText : \"\"; }})()",
                     kHelpers, JSLiteral(selector));
}

// Reports has separately, so an absent attribute is not mistaken for one that is present but
// empty.
std::string ElementAttribute(std::string_view selector, std::string_view attribute) {
  return fmt::format(
      "/*tx:attribute*/(() => {{ const el = document.querySelector({}); const name = {};"
      " return el.hasAttribute(name) ? {{ has: true, value: el.getAttribute(name) }} : {{ has: false, value: \"\" }}; }})()",
      JSLiteral(selector), JSLiteral(attribute));
}

// Measured against the document element, so the result does not depend on scrolling: scrolled 500
// down with an element 10 below the viewport top, d.top is -500 and y is 510.
std::string ElementRect(std::string_view selector) {
  return fmt::format(
      "/*tx:rect*/(() => {{ const r = document.querySelector({}).getBoundingClientRect();"
      " const d = document.documentElement.getBoundingClientRect();"
      " return {{ x: r.left - d.left, y: r.top - d.top, width: r.width, height: r.height }}; }})()",
      JSLiteral(selector));
}

// Waits only for body to exist, not for it to have a layout box.
std::string BodyExists() { return WaitForElement("body", false); }

}  // namespace tarvinex::browser
