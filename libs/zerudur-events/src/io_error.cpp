#include "zerudur_events/io_error.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zerudur_events {

namespace {

IoErrorKind kind_of_errno(int os_error)
{
    switch (os_error) {
    case ENOENT:
        return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
        return IoErrorKind::PermissionDenied;
    case EEXIST:
        return IoErrorKind::AlreadyExists;
    case ENOTEMPTY:
        return IoErrorKind::DirectoryNotEmpty;
    case EINVAL:
        return IoErrorKind::InvalidInput;
    case EINTR:
        return IoErrorKind::Interrupted;
    default:
        return IoErrorKind::Other;
    }
}

} // namespace

IoError IoError::from_errno(int os_error, std::string_view operation, const std::filesystem::path& path)
{
    std::string message(operation);
    if (!path.empty()) {
        message += ' ';
        message += path.string();
    }
    message += ": ";
    message += std::generic_category().message(os_error);
    return IoError {kind_of_errno(os_error), os_error, std::move(message), nullptr};
}

IoError IoError::from_error_code(const std::error_code& code, std::string_view operation, const std::filesystem::path& path)
{
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return from_errno(code.value(), operation, path);
    std::string message(operation);
    message += ' ';
    message += path.string();
    message += ": ";
    message += code.message();
    return IoError {IoErrorKind::Other, 0, std::move(message), nullptr};
}

IoError IoError::custom(IoErrorKind kind, std::string message)
{
    return IoError {kind, 0, std::move(message), nullptr};
}

} // namespace zerudur_events
