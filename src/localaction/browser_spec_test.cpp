#include "localaction/browser_spec.h"

#include <gtest/gtest.h>

#include "localaction/registry.h"

namespace tarvinex::localaction {
namespace {

std::string specJSON(const std::string& action, const std::string& inputs) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},"action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":"https://e.test/"},"inputs":)" + inputs + "}";
}

const std::string kBrowse =
    R"({"environment":{"viewport":{"width":800,"height":600},"locale":"en","timezone":"UTC","animations":"disabled","lazyLoad":"eager","fonts":"monospace","randomness":"fixed"},"steps":[]})";

// A table that brings its own browser entry (as the browser package may) still gets the fixed
// rules first, then its own check; a table without browser entries refuses the id as unknown.
TEST(BrowserSpec, RulesRunBeforeTheTablesOwnCheck) {
  ActionRegistry table;
  int checked = 0;
  ASSERT_TRUE(table.Add(ActionEntry{.id = "browser.browse",
                                    .domain = "browser",
                                    .checkInputs =
                                        [&checked](const Spec&) -> base::Status {
                                          ++checked;
                                          return base::Fail("the table's own check");
                                        },
                                    .run = [](const ActionCall&) { return ActionResult{}; },
                                    .availability = {}}));
  auto refused = DecodeSpec(specJSON("browser.browse", "{}"), table);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "browser action requires non-null environment");
  EXPECT_EQ(checked, 0);

  auto valid = DecodeSpec(specJSON("browser.browse", kBrowse), table);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().Message(), "the table's own check");
  EXPECT_EQ(checked, 1);

  auto unknown = DecodeSpec(specJSON("browser.check", "{}"), table);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unregistered action \"browser.check\"");

  // The same spec through the default table, and what encoding it gives back, pass again.
  auto decoded = DecodeSpec(specJSON("browser.browse", kBrowse));
  ASSERT_TRUE(decoded) << decoded.error().Message();
  auto encoded = EncodeSpec(*decoded);
  ASSERT_TRUE(encoded) << encoded.error().Message();
}

}  // namespace
}  // namespace tarvinex::localaction
