// Where a test finds the tree's files: its sources (fixtures beside the tests), the build folder
// (helper programs built with the tests) and the npm sources that scripts/setup unpacked.
//
// CTest hands the folders to every test in the environment rather than compiling them into the test
// binaries, so the compile cache serves a clone of the tree in any other folder. A test run by hand
// outside CTest needs KESTROVIN_SOURCE_DIR, KESTROVIN_BINARY_DIR and KESTROVIN_DEPS_DIR set; a missing
// one fails the test that asks for it with a message naming the variable.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform_test {

[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path binary_dir();
[[nodiscard]] std::filesystem::path deps_dir();

// The folder of a test source file, from its `__FILE__` (relative to the source folder in our builds).
[[nodiscard]] std::filesystem::path source_file_dir(std::string_view file);

} // namespace platform_test
