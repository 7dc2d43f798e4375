#include "platform/cause.h"
#include "platform/try.h"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace {

TEST(CauseChain, RendersOnOneLineAndSkipsRepeatedText)
{
    struct Case {
        const char* name;
        std::string message;
        platform::Cause cause;
        std::string expected;
    };
    const Case cases[] = {
        {"no cause", "append failed", nullptr, "append failed"},
        {"one cause", "append failed", platform::make_cause("disk full"), "append failed: disk full"},
        {"two causes", "boot failed", platform::make_cause("open log", platform::make_cause("locked")),
         "boot failed: open log: locked"},
        {"cause already in message", "append failed: disk full", platform::make_cause("disk full"),
         "append failed: disk full"},
        {"empty cause text", "x", platform::make_cause("", platform::make_cause("y")), "x: y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::render_chain(c.message, c.cause), c.expected);
    }
}

std::expected<int, std::string> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return std::unexpected(std::string("not a digit"));
    return c - '0';
}

std::expected<int, std::string> sum_digits(char a, char b)
{
    int x = KV_TRY(parse_digit(a));
    int y = KV_TRY_MAP(parse_digit(b), [](std::string e) { return "second: " + e; });
    return x + y;
}

TEST(Try, ReturnsEarlyAndMapsErrors)
{
    EXPECT_EQ(sum_digits('2', '3'), 5);
    EXPECT_EQ(sum_digits('x', '3').error(), "not a digit");
    EXPECT_EQ(sum_digits('2', 'x').error(), "second: not a digit");
    EXPECT_THROW(platform::must(parse_digit('x')), std::logic_error);
    EXPECT_EQ(platform::must(parse_digit('7')), 7);
}

} // namespace
