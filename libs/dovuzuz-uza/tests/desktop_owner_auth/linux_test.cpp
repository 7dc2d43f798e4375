// The process identity parsers over the kernel's texts, edge cases as rows, and one read of this
// process's own files.
#include "dovuzuz_uza/desktop_owner_auth/linux.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace dovuzuz_uza::desktop_owner_auth::on_linux {
namespace {

// A stat line whose fields after the command name are 3..21 as "f3".."f21" and field 22 as given.
std::string stat_line(std::string_view name, std::string_view field22, std::string_view separator = " ")
{
    std::string line = "4242 (" + std::string(name) + ")";
    for (int field = 3; field <= 21; ++field)
        line += std::string(separator) + "f" + std::to_string(field);
    if (!field22.empty())
        line += std::string(separator) + std::string(field22);
    return line + " 0 0 0\n";
}

TEST(ProcessIdentity, StartTimeIsField22AfterTheLastParenthesis)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"odd command name", stat_line("my (odd) name", "98765"), 98765},
        {"tabs", stat_line("x", "5", "\t"), 5},
        {"runs of spaces", stat_line("x", "6", "   "), 6},
        {"plus sign", stat_line("x", "+17"), 17},
        {"minus sign", stat_line("x", "-17"), std::nullopt},
        {"lone plus", stat_line("x", "+"), std::nullopt},
        {"largest", stat_line("x", "18446744073709551615"), 18446744073709551615ULL},
        {"one past the largest", stat_line("x", "18446744073709551616"), std::nullopt},
        {"letters", stat_line("x", "12a"), std::nullopt},
        {"ends after field 21", "1 (x) 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21", std::nullopt},
        {"no parenthesis", "1 x 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22", std::nullopt},
        {"parenthesis last", "1 (x)", std::nullopt},
        {"empty", "", std::nullopt},
        {"vertical tab is no separator", "1 (x) 3\v4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(process_start_time_from_stat(c.text), c.expected);
    }
}

TEST(ProcessIdentity, RealUidIsTheFirstFieldOfTheFirstUidLine)
{
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<std::int32_t> expected;
    };
    const Case cases[] = {
        {"tabs", "Name:\tx\nUid:\t1000\t1000\t1000\t1000\nGid:\t1\n", 1000},
        {"no space after the colon", "Uid:1000\n", 1000},
        {"runs of spaces", "Uid:   0    0   0  0", 0},
        {"lower case", "uid:\t5\n", std::nullopt},
        {"space before", " Uid:\t5\n", std::nullopt},
        {"first line empty, later one set", "Uid:\nUid:\t7\n", std::nullopt},
        {"too large", "Uid:\t2147483648\n", std::nullopt},
        {"smallest", "Uid:\t-2147483648\n", -2147483648},
        {"negative", "Uid:\t-5\n", -5},
        {"lone sign", "Uid:\t-\n", std::nullopt},
        {"carriage return", "Uid:\t1001\r\nGid:\t1\r\n", 1001},
        {"no line", "Name:\tx\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(real_uid_from_status(c.text), c.expected);
    }
}

TEST(ProcessIdentity, ReadsThisProcess)
{
    auto identity = read_process_identity();
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(identity->uid, static_cast<std::int32_t>(::getuid()));
    EXPECT_GT(identity->start_time, 0u);
}

} // namespace
} // namespace dovuzuz_uza::desktop_owner_auth::on_linux
