// The input/output error of the store's file work: staging files, the offload store, log folders.
//
// An error from the operating system keeps its errno and says which operation on which path failed;
// the store's own refusals (a blob past the ceiling, a malformed offload reference) carry a kind and
// their fixed text. The kind lets callers tell a missing file from the rest without parsing texts.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zerudur_events {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    DirectoryNotEmpty,
    InvalidInput,
    InvalidData,
    Interrupted,
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    // The errno behind the error; 0 for the store's own refusals.
    int os_error = 0;
    std::string message;
    platform::Cause cause;

    // "<operation> <path>: <system text>", kind derived from the errno.
    [[nodiscard]] static IoError from_errno(int os_error, std::string_view operation, const std::filesystem::path& path);
    [[nodiscard]] static IoError from_error_code(const std::error_code& code, std::string_view operation, const std::filesystem::path& path);
    [[nodiscard]] static IoError custom(IoErrorKind kind, std::string message);

    [[nodiscard]] std::string to_string() const { return message; }
};

} // namespace zerudur_events
