// Whole-file reads and writes for test set-up and checks. Bytes are taken as they are; a file that
// cannot be read reads as empty, so the test's own assertion on the content says what went wrong.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform_test {

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
// Creates the missing parent folders, then replaces the file's content.
void write_file(const std::filesystem::path& path, std::string_view content);

} // namespace platform_test
