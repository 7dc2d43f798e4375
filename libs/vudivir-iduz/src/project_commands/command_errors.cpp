#include "vudivir_iduz/project_commands/command_errors.h"

#include "platform/codec/field_table.h"

#include <array>
#include <cerrno>
#include <fmt/format.h>

namespace vudivir_iduz::project_commands {

namespace {

namespace codec = platform::codec;
using zerudur_runtime::registry::StandUpError;
using zerudur_runtime::registry::StandUpErrorKind;

// Sent to the interface by name: never rename or reorder.
constexpr std::array<std::string_view, 11> kProjectCodeNames {"nested", "unknown", "missing", "archived", "index", "runtime", "bad_id", "bad_path",
    "stale", "settling", "selection_required"};
constexpr std::array<std::string_view, 4> kConversationCodeNames {"bad_id", "invalid", "refused", "runtime"};

constexpr auto kProjectIpcErrorTable = codec::record<ProjectIpcError>("struct ProjectIpcError",
    codec::required("code", &ProjectIpcError::code, codec::unit_enum<ProjectIpcCode>(kProjectCodeNames)),
    codec::omitted_when_absent(codec::optional("conflicting_project_id", &ProjectIpcError::conflicting_project_id, codec::kUuid)),
    codec::required("message", &ProjectIpcError::message, codec::kString));
constexpr codec::RecordCodec kProjectIpcError {&kProjectIpcErrorTable};

constexpr auto kConversationIpcErrorTable = codec::record<ConversationIpcError>("struct ConversationIpcError",
    codec::required("code", &ConversationIpcError::code, codec::unit_enum<ConversationIpcCode>(kConversationCodeNames)),
    codec::required("message", &ConversationIpcError::message, codec::kString));
constexpr codec::RecordCodec kConversationIpcError {&kConversationIpcErrorTable};

// The names of the I/O error kinds the diagnostic form uses; anything else is "Uncategorized".
std::string_view io_kind_name(const std::error_code& error)
{
    const auto condition = error.default_error_condition();
    if (condition.category() != std::generic_category())
        return "Uncategorized";
    switch (condition.value()) {
    case ENOENT:
        return "NotFound";
    case EACCES:
    case EPERM:
        return "PermissionDenied";
    case EEXIST:
        return "AlreadyExists";
    case EINTR:
        return "Interrupted";
    case EINVAL:
        return "InvalidInput";
    case ENOSPC:
        return "StorageFull";
    case EROFS:
        return "ReadOnlyFilesystem";
    case ENOTDIR:
        return "NotADirectory";
    case EISDIR:
        return "IsADirectory";
    case ENOTEMPTY:
        return "DirectoryNotEmpty";
    case EBUSY:
        return "ResourceBusy";
    case ENAMETOOLONG:
        return "InvalidFilename";
    case ELOOP:
        return "FilesystemLoop";
    case EIO:
        return "Other";
    default:
        return "Uncategorized";
    }
}

// Text inside a diagnostic: quoted, with quotation marks and backslashes escaped.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (char character : text) {
        if (character == '"' || character == '\\')
            out += '\\';
        out += character;
    }
    out += '"';
    return out;
}

} // namespace

std::string_view code_name(ProjectIpcCode code)
{
    return kProjectCodeNames.at(static_cast<std::size_t>(code));
}

std::string_view code_name(ConversationIpcCode code)
{
    return kConversationCodeNames.at(static_cast<std::size_t>(code));
}

std::string encode_ipc_error(const ProjectIpcError& error)
{
    return codec::encode_to_text(error, kProjectIpcError);
}

std::string encode_ipc_error(const ConversationIpcError& error)
{
    return codec::encode_to_text(error, kConversationIpcError);
}

std::expected<ProjectIpcError, codec::CodecError> decode_project_ipc_error(std::string_view json)
{
    return codec::decode_whole_text(json, kProjectIpcError);
}

std::expected<ConversationIpcError, codec::CodecError> decode_conversation_ipc_error(std::string_view json)
{
    return codec::decode_whole_text(json, kConversationIpcError);
}

ProjectIpcError invalid_project_id_error(std::string_view text)
{
    return {.code = ProjectIpcCode::BadId, .message = fmt::format("'{}' is not a valid project id", text)};
}

std::expected<zerudur_events::ProjectId, ProjectIpcError> parse_project_id(std::string_view text)
{
    auto parsed = codec::parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(invalid_project_id_error(text));
    return zerudur_events::ProjectId {*parsed};
}

std::expected<std::filesystem::path, ProjectIpcError> parse_absolute_folder_path(std::string_view text)
{
    if (text.empty() || text.front() != '/')
        return std::unexpected(ProjectIpcError {.code = ProjectIpcCode::BadPath, .message = fmt::format("'{}' is not an absolute folder path", text)});
    return std::filesystem::path(std::string(text));
}

std::expected<zerudur_events::TaskId, ConversationIpcError> parse_conversation_id(std::string_view text)
{
    auto parsed = codec::parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(ConversationIpcError {.code = ConversationIpcCode::BadId, .message = fmt::format("'{}' is not a valid conversation id", text)});
    return zerudur_events::TaskId {*parsed};
}

ProjectIpcError project_runtime_error(std::string_view step_label, std::string_view message, const platform::Cause& cause)
{
    return {.code = ProjectIpcCode::Runtime, .message = state::step_failed(step_label, message, cause)};
}

std::string diagnostic_text(const ProjectIndexError& error)
{
    if (const auto* io = std::get_if<ProjectIndexError::Io>(&error.value)) {
        return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", io->error.value(), io_kind_name(io->error),
                           debug_quoted(io->error.message()));
    }
    const auto& nested = std::get<ProjectIndexError::Nested>(error.value);
    return fmt::format("Nested {{ conflicting_id: {}, conflicting_root: {} }}", nested.conflicting_id.to_string(),
                       debug_quoted(nested.conflicting_root.string()));
}

ProjectIndexError nested_index_error(const state::ProjectOverlap& overlap)
{
    return ProjectIndexError {ProjectIndexError::Nested {overlap.id, overlap.path}};
}

ProjectIpcError route_error_to_ipc(const RoutingError& error)
{
    if (const auto* index = std::get_if<ProjectIndexError>(&error)) {
        if (const auto* nested = std::get_if<ProjectIndexError::Nested>(&index->value)) {
            return {.code = ProjectIpcCode::Nested,
                    .message = fmt::format("folder nests with project {} at {}", nested->conflicting_id.to_string(), nested->conflicting_root.string()),
                    .conflicting_project_id = nested->conflicting_id.value};
        }
        return {.code = ProjectIpcCode::Index, .message = "project index error: " + diagnostic_text(*index)};
    }
    const auto& routing = std::get<StandUpError>(error);
    const std::string id = routing.project.to_string();
    switch (routing.kind) {
    case StandUpErrorKind::UnknownProject:
        return {.code = ProjectIpcCode::Unknown, .message = "no project tracked under " + id};
    case StandUpErrorKind::ProjectMissing:
        return {.code = ProjectIpcCode::Missing, .message = "project " + id + "'s folder no longer resolves; re-open it"};
    case StandUpErrorKind::ProjectArchived:
        return {.code = ProjectIpcCode::Archived, .message = "project " + id + " is archived; restore it before routing work there"};
    case StandUpErrorKind::NoSuchSession:
        return {.code = ProjectIpcCode::Unknown, .message = "no live or dormant session answers to '" + routing.handle + "'"};
    case StandUpErrorKind::Runtime:
        // The underlying error stays in the logs; the operator gets the message alone.
        return {.code = ProjectIpcCode::Runtime, .message = routing.message};
    case StandUpErrorKind::Index:
        // The project authority reported the failure in its own words.
        return {.code = ProjectIpcCode::Index, .message = "project index error: " + routing.message};
    }
    return {.code = ProjectIpcCode::Runtime, .message = routing.to_string()};
}

} // namespace vudivir_iduz::project_commands
