#pragma once
// One attached page of the browser: script evaluation, navigation with load wait, element waits
// and element screenshots over the run's DevTools connection.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/devtools.h"
#include "json/value.h"

namespace tarvinex::browser {

// The code of an evaluation whose script threw or whose promise rejected (as opposed to one the
// protocol could not carry out, such as a document replaced under it).
inline constexpr std::string_view kPageExceptionCode = "page_exception";

class Tab {
 public:
  Tab(Connection& conn, std::string sessionId) : conn_(conn), session_(std::move(sessionId)) {}

  base::Expected<json::Value> Call(const base::Context& ctx, std::string_view method, std::string_view params = "") {
    return conn_.Call(ctx, session_, method, params);
  }
  // Runtime.evaluate with the result returned by value (a promise awaited when asked).
  base::Expected<json::Value> Evaluate(const base::Context& ctx, std::string_view expression,
                                       bool awaitPromise = false);
  // Page.navigate, then the load wait: the main document request is noted by its loader, and the
  // wait ends at the first load event after that document's "init" (or at once on a
  // same-document navigation or a cancelled main request). Fails "page load error <text>".
  base::Status Navigate(const base::Context& ctx, std::string_view url);
  // Until the first element matching the selector exists (and, when visible, has a layout box).
  // A selector that does not parse fails at once; a replaced document is queried again.
  base::Status WaitFor(const base::Context& ctx, std::string_view selector, bool visible);
  // PNG of the first matching element after waiting until it is visible: its rectangle in
  // document coordinates, rounded, captured at scale 1 beyond the viewport where needed.
  base::Expected<std::string> Screenshot(const base::Context& ctx, std::string_view selector);

 private:
  Connection& conn_;
  std::string session_;
};

// The text of a string member of a protocol object, or "".
inline std::string StringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = v.IsObject() ? v.Find(key) : nullptr;
  return m != nullptr && m->IsString() ? m->text : std::string();
}

// A JSON object built member by member, for protocol parameters.
class Params {
 public:
  Params();
  Params& Str(std::string_view key, std::string_view value);
  Params& Int(std::string_view key, int64_t value);
  Params& Bool(std::string_view key, bool value);
  Params& Raw(std::string_view key, std::string_view json);
  std::string Done();

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace tarvinex::browser
