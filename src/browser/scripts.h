#pragma once
// The page scripts of a run. Values from the request (selectors, the locale, attribute names)
// enter them only as JSON string literals written by the JSON writer, which JavaScript reads
// back as the same text. Each script starts with a /*tx:name*/ tag that names it.

#include <cstdint>
#include <string>
#include <string_view>

#include "localaction/browser_runtime.h"

namespace tarvinex::browser {

inline constexpr int64_t kFixedClockMillis = 1704067200000;
inline constexpr std::string_view kFixedUUID = "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a";
inline constexpr std::string_view kStyleElementID = "tarvinex-verification-style";
inline constexpr std::string_view kVerificationStyle =
    "*, *::before, *::after { animation: none !important; caret-color: transparent !important; "
    "font-family: monospace !important; scroll-behavior: auto !important; transition: none !important; }";

// A JavaScript string literal holding exactly `s`.
std::string JSLiteral(std::string_view s);

// Runs in every new document before the page's own scripts: fixed clock, random values, UUID and
// navigator language.
std::string DeterministicEnvironmentScript(const localaction::BrowserEnvironmentSpec& env);
// Installs (or rewrites) the verification style element.
std::string InstallDeterministicCSS();
// Switches lazy images and frames to eager, awaits the fonts, then yields whether the whole
// environment holds.
std::string StabilizationProbe(const localaction::BrowserEnvironmentSpec& env);

// Throws a SyntaxError at once for a selector that does not parse.
std::string SelectorCheck(std::string_view selector);
// A promise that settles once the first element matching the selector exists (visible: and has
// a layout box); it rejects at once when the selector does not parse.
std::string WaitForElement(std::string_view selector, bool visible);
// The first matching element's node name, its first attribute named exactly "href" (null when
// there is none) and the document's location.
std::string LinkFacts(std::string_view selector);
std::string DocumentLocation();
// The rendered text of the first match: innerText when it has a layout box, else "".
std::string ElementText(std::string_view selector);
// {"has":bool,"value":text} for a named attribute of the first match.
std::string ElementAttribute(std::string_view selector, std::string_view attribute);
// The first match's bounding rectangle in document coordinates: {"x","y","width","height"}.
std::string ElementRect(std::string_view selector);
std::string BodyExists();

}  // namespace tarvinex::browser
