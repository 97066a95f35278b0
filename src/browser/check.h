#pragma once
// The page-quality measurements of a run, taken on the stabilised page after the last step: the
// length of an element's accessible name, a control's hit area, the contrast of an element's text
// against what lies behind it, and the number of elements in the document. They only measure;
// the check action judges the values against the spec's thresholds.

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/tab.h"
#include "localaction/browser_runtime.h"

namespace tarvinex::browser {

inline constexpr std::string_view kNotOneNode = "registered browser check selector must resolve to exactly one node";

// The measured value of one check with its kind and algorithm id. Fails "unregistered browser
// check" for a kind outside the suite; the only runtime error it raises is
// browser_check_undecidable (a contrast that compositing or an unknown colour hides), every other
// failure is left for the run to classify.
base::Expected<localaction::BrowserRuntimeCheckResult> EvaluateCheck(const base::Context& ctx, Tab& tab,
                                                                     const localaction::BrowserCheck& check);

// The document node id of the one element matching the selector, waiting until at least one does;
// two or more fail with kNotOneNode.
base::Expected<int64_t> UniqueDOMNode(const base::Context& ctx, Tab& tab, std::string_view selector);

// Code points of the element's accessible name after trimming Unicode white space (a byte outside
// any valid UTF-8 sequence counts as one); 0 for an ignored or nameless element.
base::Expected<int64_t> AccessibleNameLength(const base::Context& ctx, Tab& tab, std::string_view selector);
// Square CSS pixels of the union of the visible client rectangles of the element, its labels and,
// for a label, its control; rounded, halves up.
base::Expected<int64_t> HitArea(const base::Context& ctx, Tab& tab, std::string_view selector);
// The contrast ratio of the element's text colour over its background composited over white,
// times 1000, rounded (1000 to 21000).
base::Expected<int64_t> ContrastMilliRatio(const base::Context& ctx, Tab& tab, std::string_view selector);
// document.querySelectorAll('*').length.
base::Expected<int64_t> DOMNodeCount(const base::Context& ctx, Tab& tab);

}  // namespace tarvinex::browser
