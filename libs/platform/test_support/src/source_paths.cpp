#include "platform_test/source_paths.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace platform_test {

namespace {

std::filesystem::path folder_from_environment(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string(variable) + " is not set: run the test through CTest (scripts/test)");
    return value;
}

} // namespace

std::filesystem::path source_dir()
{
    return folder_from_environment("KESTROVIN_SOURCE_DIR");
}

std::filesystem::path binary_dir()
{
    return folder_from_environment("KESTROVIN_BINARY_DIR");
}

std::filesystem::path deps_dir()
{
    return folder_from_environment("KESTROVIN_DEPS_DIR");
}

std::filesystem::path source_file_dir(std::string_view file)
{
    const std::filesystem::path path(file);
    if (path.is_absolute())
        return path.parent_path();
    return source_dir() / path.parent_path();
}

} // namespace platform_test
