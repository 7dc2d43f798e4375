#include "zerudur_snapshot/error.h"

#include <array>
#include <utility>

namespace zerudur_snapshot {
namespace {

struct KindText {
    SnapshotErrorKind kind;
    std::string_view text;
};

constexpr std::array kKindTexts {
    KindText {SnapshotErrorKind::Git, "git failed: "},
    KindText {SnapshotErrorKind::Io, "snapshot io error: "},
    KindText {SnapshotErrorKind::ClaimConflict, " is being edited by "},
    KindText {SnapshotErrorKind::NoSuchSnapshot, "no such snapshot: "},
    KindText {SnapshotErrorKind::OutsideWorkspace, "path is outside the project workspace: "},
    KindText {SnapshotErrorKind::NotTracked, "not a snapshot-tracked project"},
    KindText {SnapshotErrorKind::Cancelled, "snapshot cancelled"},
};

} // namespace

std::string_view display_text(SnapshotErrorKind kind)
{
    for (const auto& entry : kKindTexts) {
        if (entry.kind == kind)
            return entry.text;
    }
    return "snapshot error";
}

SnapshotError SnapshotError::git(std::string detail)
{
    return {.kind = SnapshotErrorKind::Git, .detail = std::move(detail)};
}

SnapshotError SnapshotError::io(std::error_code code)
{
    // The operating system's message with its error number, so a log line shows both.
    std::string text = code.message();
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        text += " (os error " + std::to_string(code.value()) + ")";
    return {.kind = SnapshotErrorKind::Io, .detail = std::move(text), .io_code = code};
}

SnapshotError SnapshotError::io_text(std::string detail, std::error_code code)
{
    return {.kind = SnapshotErrorKind::Io, .detail = std::move(detail), .io_code = code};
}

SnapshotError SnapshotError::claim_conflict(std::string path, std::string holder)
{
    return {.kind = SnapshotErrorKind::ClaimConflict, .path = std::move(path), .holder = std::move(holder)};
}

SnapshotError SnapshotError::no_such_snapshot(std::string id)
{
    return {.kind = SnapshotErrorKind::NoSuchSnapshot, .detail = std::move(id)};
}

SnapshotError SnapshotError::outside_workspace(std::string path)
{
    return {.kind = SnapshotErrorKind::OutsideWorkspace, .detail = std::move(path)};
}

SnapshotError SnapshotError::not_tracked()
{
    return {.kind = SnapshotErrorKind::NotTracked};
}

SnapshotError SnapshotError::cancelled()
{
    return {.kind = SnapshotErrorKind::Cancelled};
}

std::string SnapshotError::to_string() const
{
    switch (kind) {
    case SnapshotErrorKind::ClaimConflict:
        return "`" + path + "`" + std::string(display_text(kind)) + "`" + holder + "`";
    case SnapshotErrorKind::NotTracked:
    case SnapshotErrorKind::Cancelled:
        return std::string(display_text(kind));
    default:
        return std::string(display_text(kind)) + detail;
    }
}

} // namespace zerudur_snapshot
