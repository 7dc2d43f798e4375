// Where a test finds the tree's files: its sources (fixtures beside the tests), the build folder
// (helper programs built with the tests) and the npm sources that scripts/setup unpacked.
//
// The folders are read from the build folder's CMakeCache.txt, found above the running test binary,
// rather than compiled into the tests: the compile cache then serves a clone of the tree in any other
// folder, and a test binary run by hand finds them as CTest does.
#pragma once

#include <filesystem>

namespace platform_test {

[[nodiscard]] std::filesystem::path source_dir();
[[nodiscard]] std::filesystem::path binary_dir();
[[nodiscard]] std::filesystem::path deps_dir();

} // namespace platform_test
