// Records what the logging facade writes while a test runs: file logging into a temporary folder
// at debug level, read back once the test asks for the lines (which ends the capture).
#pragma once

#include "platform/log.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace platform_test {

class LogCapture {
public:
    LogCapture()
    {
        auto installed = platform::log::install_file_logging(m_dir.path(), {.filter = "debug", .color = platform::log::ColorMode::Never});
        EXPECT_TRUE(installed.has_value());
    }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record written so far; ends the capture.
    [[nodiscard]] std::vector<std::string> lines()
    {
        stop();
        std::vector<std::string> lines;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);)
                lines.push_back(line);
        }
        return lines;
    }

    // The records that hold every one of the fragments.
    [[nodiscard]] std::vector<std::string> matching(std::initializer_list<std::string_view> fragments)
    {
        std::vector<std::string> found;
        for (auto& line : lines())
            if (std::all_of(fragments.begin(), fragments.end(), [&](std::string_view f) { return line.find(f) != std::string::npos; }))
                found.push_back(line);
        return found;
    }

private:
    void stop()
    {
        if (!m_stopped)
            platform::log::shutdown_logging();
        m_stopped = true;
    }

    platform_test::TempDir m_dir {};
    bool m_stopped = false;
};

} // namespace platform_test
