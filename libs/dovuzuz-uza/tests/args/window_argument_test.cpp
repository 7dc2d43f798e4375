#include "dovuzuz_uza/args/window_argument.h"

#include <gtest/gtest.h>

namespace dovuzuz_uza::args {
namespace {

using vudivir_iduz::views::AnalyticsWindow;
using vudivir_iduz::views::SpanUnit;

TEST(WindowArgument, Cases)
{
    struct Case {
        std::string_view name, arguments, error;
    };
    const Case cases[] = {
        {"today with an extra unit", R"({"window":{"kind":"today","unit":"day"}})", ""},
        {"span", R"({"window":{"count":0,"unit":"hour","kind":"span"}})", ""},
        {"type instead of kind", R"({"window":{"type":"today"}})", "invalid args `window` for command `analytics_get`: missing field `kind`"},
        {"unknown unit", R"({"window":{"kind":"span","unit":"week","count":1}})",
         "invalid args `window` for command `analytics_get`: unknown variant `week`, expected one of `hour`, `day`, `month`, `year`"},
        {"count too large", R"({"window":{"kind":"span","unit":"day","count":4294967296}})",
         "invalid args `window` for command `analytics_get`: invalid value: integer `4294967296`, expected u32"},
        {"a string", R"({"window":"today"})",
         "invalid args `window` for command `analytics_get`: invalid type: string \"today\", expected internally tagged enum AnalyticsWindow"},
        {"missing", R"({})", "invalid args `window` for command `analytics_get`: command analytics_get missing required key window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = platform::codec::parse_json_value(c.arguments);
        ASSERT_TRUE(value);
        auto window = read_analytics_window(CommandArguments(Road::Desktop, "analytics_get", *value));
        EXPECT_EQ(window ? std::string() : window.error().message(), c.error);
    }
    auto value = platform::codec::parse_json_value(R"({"window":{"kind":"span","unit":"month","count":3}})");
    EXPECT_EQ(read_analytics_window(CommandArguments(Road::Phone, "session_spend_get", *value)),
        (AnalyticsWindow {AnalyticsWindow::Span {.unit = SpanUnit::Month, .count = 3}}));
}

} // namespace
} // namespace dovuzuz_uza::args
