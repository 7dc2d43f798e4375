#include "platform_test/source_paths.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform_test {

namespace {

constexpr std::string_view kCacheFile = "CMakeCache.txt";

std::filesystem::path find_binary_dir()
{
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
    for (auto folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (std::filesystem::exists(folder / kCacheFile))
            return folder;
        if (folder == folder.root_path())
            break;
    }
    throw std::runtime_error("no CMakeCache.txt above " + executable.string() + ": run the tests from their build folder");
}

// A cache entry reads "NAME:TYPE=value".
std::filesystem::path cache_value(std::string_view name)
{
    std::ifstream cache(binary_dir() / kCacheFile);
    std::string line;
    while (std::getline(cache, line)) {
        const auto colon = line.find(':');
        const auto equals = line.find('=');
        if (colon == std::string::npos || equals == std::string::npos || colon > equals)
            continue;
        if (std::string_view(line).substr(0, colon) == name)
            return line.substr(equals + 1);
    }
    throw std::runtime_error(std::string(name) + " is missing from " + (binary_dir() / kCacheFile).string());
}

} // namespace

std::filesystem::path binary_dir()
{
    static const std::filesystem::path folder = find_binary_dir();
    return folder;
}

std::filesystem::path source_dir()
{
    return cache_value("CMAKE_HOME_DIRECTORY");
}

std::filesystem::path deps_dir()
{
    return cache_value("KESTROVIN_DEPS_DIR");
}

} // namespace platform_test
