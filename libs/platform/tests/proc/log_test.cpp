#include "platform/log.h"
#include "platform/log_file_name.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using platform_test::read_file;

using namespace std::chrono_literals;
using platform::log::Level;

// The one dated file that logging wrote into `folder`.
std::filesystem::path only_log_file(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    EXPECT_EQ(files.size(), 1U);
    return files.empty() ? std::filesystem::path() : files.front();
}

TEST(LogFields, FormatsValues)
{
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    const std::filesystem::path path = "/data/logs";
    const Case cases[] = {
        {"no fields", platform::log::format_fields("log opened", {}), "log opened"},
        {"plain text and number", platform::log::format_fields("log opened", {{"path", path}, {"seq", 3}}),
         "log opened path=/data/logs seq=3"},
        {"spaces quoted", platform::log::format_fields("m", {{"error", "disk full"}}), "m error=\"disk full\""},
        {"quotes escaped", platform::log::format_fields("m", {{"v", "say \"hi\""}}), "m v=\"say \\\"hi\\\"\""},
        {"backslash escaped", platform::log::format_fields("m", {{"v", "a\\b"}}), "m v=\"a\\\\b\""},
        {"line break stays on one line", platform::log::format_fields("m", {{"v", "a\nb"}}), "m v=\"a\\nb\""},
        {"control byte", platform::log::format_fields("m", {{"v", std::string("a\x01", 2)}}), "m v=\"a\\x01\""},
        {"empty text", platform::log::format_fields("m", {{"v", ""}}), "m v=\"\""},
        {"bool, negative, unsigned, double",
         platform::log::format_fields("m", {{"ok", true}, {"n", -7}, {"u", std::uint64_t {18446744073709551615ULL}}, {"d", 2.5}}),
         "m ok=true n=-7 u=18446744073709551615 d=2.5"},
        {"std::string", platform::log::format_fields("m", {{"s", std::string("x=y")}}), "m s=x=y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(LogFilter, LongestTargetPrefixWins)
{
    struct Case {
        const char* name;
        std::string_view filter;
        Level level;
        std::string_view target;
        bool allowed;
    };
    const Case cases[] = {
        {"empty means info: info passes", "", Level::Info, "a::b", true},
        {"empty means info: debug filtered", "", Level::Debug, "a::b", false},
        {"bare level", "warn", Level::Warn, "a", true},
        {"bare level filters info", "warn", Level::Info, "a", false},
        {"target directive", "warn,zerudur_events=debug", Level::Debug, "zerudur_events::writer::worker", true},
        {"exact target", "warn,zerudur_events=debug", Level::Debug, "zerudur_events", true},
        {"other target keeps default", "warn,zerudur_events=debug", Level::Info, "zerudur_core", false},
        {"prefix only on a :: boundary", "warn,zerudur_events=debug", Level::Info, "zerudur_events_extra", false},
        {"longest prefix wins", "zerudur_events=debug,zerudur_events::writer=error", Level::Warn,
         "zerudur_events::writer::worker", false},
        {"shorter prefix elsewhere", "zerudur_events=debug,zerudur_events::writer=error", Level::Debug,
         "zerudur_events::reader", true},
        {"order does not matter", "zerudur_events::writer=error,zerudur_events=debug", Level::Warn,
         "zerudur_events::writer", false},
        {"case and spaces", " Debug , a = ERROR ", Level::Debug, "b", true},
        {"case and spaces on target", " Debug , a = ERROR ", Level::Warn, "a::x", false},
        {"hyphenated target", "error,dovuzuz-uza::credit-alert=info", Level::Info, "dovuzuz-uza::credit-alert", true},
        {"unreadable directives ignored", "loud,x=noisy,=info", Level::Info, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::log::parse_filter(c.filter).allows(c.level, c.target), c.allowed);
    }
    EXPECT_EQ(platform::log::parse_filter("loud,x=noisy,=info,info").rejected,
        (std::vector<std::string> {"loud", "x=noisy", "=info"}));
}

TEST(LogFile, RecordReachesTheDatedFileWithLevelTargetAndFields)
{
    platform_test::TempDir dir;
    const auto folder = dir.path() / "logs";
    auto installed = platform::log::install_file_logging(
        folder, {.filter = "info,platform_test::chatty=debug", .color = platform::log::ColorMode::Never});
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    platform::log::info("zerudur_events::writer", "log opened", {{"path", "/data/x y"}, {"seq", 3}});
    platform::log::debug("zerudur_events::writer", "hidden by the filter");
    platform::log::debug("platform_test::chatty", "shown by its directive");
    platform::log::warn("zerudur_events::writer", "braces {} stay literal");
    platform::log::shutdown_logging();

    const auto file = only_log_file(folder);
    // Today's file is the base name and the local date, the shape the retention sweep looks for.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    EXPECT_EQ(file.filename().string(), platform::log::dated_log_file_name(platform::log::kLogFileBaseName, local.tm_year + 1900,
                                                                           static_cast<unsigned>(local.tm_mon + 1),
                                                                           static_cast<unsigned>(local.tm_mday)));
    EXPECT_EQ(file.filename().string().size(), platform::log::kLogFileBaseName.size() + 11);
    const std::string text = read_file(file);
    EXPECT_NE(text.find(" INFO zerudur_events::writer: log opened path=\"/data/x y\" seq=3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden by the filter"), std::string::npos);
    EXPECT_NE(text.find(" DEBUG platform_test::chatty: shown by its directive\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN zerudur_events::writer: braces {} stay literal\n"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
}

TEST(LogFile, UnusableFolderIsAnError)
{
    platform_test::TempDir dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    auto installed = platform::log::install_file_logging(blocker / "logs");
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().kind, platform::log::LogErrorKind::CreateFolder);
}

TEST(LogFile, TextFilterSeesMessageAndFieldValues)
{
    platform_test::TempDir dir;
    platform::log::set_text_filter([](std::string_view text) {
        std::string out(text);
        for (auto at = out.find("sk-secret"); at != std::string::npos; at = out.find("sk-secret"))
            out.replace(at, 9, "[redacted]");
        return out;
    });
    auto installed = platform::log::install_file_logging(dir.path(), {.color = platform::log::ColorMode::Never});
    ASSERT_TRUE(installed.has_value());
    platform::log::error("redozuv_ivadidad::keychain", "token sk-secret rejected",
        {{"header", "Bearer sk-secret"}, {"count", 2}});
    platform::log::shutdown_logging();
    platform::log::set_text_filter({});

    const std::string text = read_file(only_log_file(dir.path()));
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("token [redacted] rejected header=\"Bearer [redacted]\" count=2"), std::string::npos) << text;
}

TEST(LogFile, WritersOnOtherThreadsSurviveReinstallation)
{
    platform_test::TempDir dir;
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 2000; ++i)
                    platform::log::info("platform_test::writers", "record", {{"thread", t}, {"i", i}});
            });
        }
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(platform::log::install_file_logging(dir.path(), {.color = platform::log::ColorMode::Never}));
            platform::log::shutdown_logging();
        }
    }
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(null_fd);
    EXPECT_FALSE(only_log_file(dir.path()).empty());
}

TEST(LogStderr, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    struct Case {
        const char* name;
        platform::log::ColorMode mode;
        bool expect_escape;
    };
    const Case cases[] = {
        {"terminal", platform::log::ColorMode::Auto, true},
        {"NO_COLOR", platform::log::ColorMode::Never, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        int master = -1;
        int replica = -1;
        ASSERT_EQ(::openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
        const int saved_stderr = ::dup(STDERR_FILENO);
        ::dup2(replica, STDERR_FILENO);
        auto installed = platform::log::install_file_logging(dir.path(), {.color = c.mode});
        platform::log::warn("platform_test::colour", "marker line");
        platform::log::shutdown_logging();
        ::dup2(saved_stderr, STDERR_FILENO);
        ::close(saved_stderr);
        ::close(replica);
        ASSERT_TRUE(installed.has_value());

        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (seen.find("marker line") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd entry {master, POLLIN, 0};
            if (::poll(&entry, 1, 100) <= 0)
                continue;
            char buffer[512];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(master);
        ASSERT_NE(seen.find("marker line"), std::string::npos);
        EXPECT_EQ(seen.find('\x1b') != std::string::npos, c.expect_escape) << seen;
    }
}

} // namespace
