// The errors the project, pause and conversation commands answer with, and the host steps those
// commands share before they touch anything: the folder and id arguments are checked here, so an id
// is parsed before it names a log or a folder, and a failure to route work to a project or session
// becomes the error the interface shows.
//
// Both error records follow the interface's command-error form: an object with `code` (a name of
// the family's code set) and `message`; the project error also carries `conflicting_project_id`
// (UUID text) when a folder nests with another project, and leaves the key out otherwise. Keys are
// written in byte order (`code`, `conflicting_project_id`, `message`), as every command error is.
// The codes are sent by name: never rename one.
//
// Pure functions; `project_runtime_error` also logs the failed step. Any thread.
#pragma once

#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/state/project_registry.h"

#include "zerudur_events/ids.h"
#include "zerudur_runtime/registry/errors.h"

#include "platform/codec/error.h"
#include "platform/uuid.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace vudivir_iduz::project_commands {

// "nested", "unknown", "missing", "archived", "index", "runtime", "bad_id", "bad_path", "stale",
// "settling", "selection_required" (the last three belong to commands beyond the project family's own).
enum class ProjectIpcCode : std::uint8_t { Nested, Unknown, Missing, Archived, Index, Runtime, BadId, BadPath, Stale, Settling, SelectionRequired };
[[nodiscard]] std::string_view code_name(ProjectIpcCode code);

struct ProjectIpcError {
    ProjectIpcCode code = ProjectIpcCode::Runtime;
    std::string message {};
    std::optional<platform::Uuid> conflicting_project_id {}; // "conflicting_project_id", left out when absent
    friend bool operator==(const ProjectIpcError&, const ProjectIpcError&) = default;
};

// "bad_id", "invalid", "refused", "runtime".
enum class ConversationIpcCode : std::uint8_t { BadId, Invalid, Refused, Runtime };
[[nodiscard]] std::string_view code_name(ConversationIpcCode code);

struct ConversationIpcError {
    ConversationIpcCode code = ConversationIpcCode::Runtime;
    std::string message {};
    friend bool operator==(const ConversationIpcError&, const ConversationIpcError&) = default;
};

// The records as the interface gets them, and read back (unknown keys skipped).
[[nodiscard]] std::string encode_ipc_error(const ProjectIpcError& error);
[[nodiscard]] std::string encode_ipc_error(const ConversationIpcError& error);
[[nodiscard]] std::expected<ProjectIpcError, platform::codec::CodecError> decode_project_ipc_error(std::string_view json);
[[nodiscard]] std::expected<ConversationIpcError, platform::codec::CodecError> decode_conversation_ipc_error(std::string_view json);

// ---- Argument checks.

// "bad_id": "'<text>' is not a valid project id".
[[nodiscard]] ProjectIpcError invalid_project_id_error(std::string_view text);
// The project id argument of the project commands, or the "bad_id" error above.
[[nodiscard]] std::expected<zerudur_events::ProjectId, ProjectIpcError> parse_project_id(std::string_view text);
// A non-empty text whose first character is a slash, unchanged; else "bad_path": "'<text>' is not
// an absolute folder path".
[[nodiscard]] std::expected<std::filesystem::path, ProjectIpcError> parse_absolute_folder_path(std::string_view text);
// A conversation id in any of the UUID text forms; else "bad_id": "'<text>' is not a valid
// conversation id".
[[nodiscard]] std::expected<zerudur_events::TaskId, ConversationIpcError> parse_conversation_id(std::string_view text);

// "runtime" with the failure's one-line cause chain, after the failed step was logged
// ("operation failed" with the step label and the error).
[[nodiscard]] ProjectIpcError project_runtime_error(std::string_view step_label, std::string_view message, const platform::Cause& cause = nullptr);
template <state::ChainedError E>
[[nodiscard]] ProjectIpcError project_runtime_error(std::string_view step_label, const E& error)
{
    return project_runtime_error(step_label, error.to_string(), error.cause);
}

// ---- Routing failures.

// The project index's own failures: two folders that nest, or the index file's I/O.
struct ProjectIndexError {
    struct Nested {
        zerudur_events::ProjectId conflicting_id {};
        std::filesystem::path conflicting_root {};
        friend bool operator==(const Nested&, const Nested&) = default;
    };
    struct Io {
        std::error_code error {};
        friend bool operator==(const Io&, const Io&) = default;
    };
    std::variant<Nested, Io> value;
    friend bool operator==(const ProjectIndexError&, const ProjectIndexError&) = default;
};

// The developers' form: `Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })`,
// `Nested { conflicting_id: <uuid>, conflicting_root: "<path>" }`.
[[nodiscard]] std::string diagnostic_text(const ProjectIndexError& error);
// The registry's answer that the folder nests with a registered project.
[[nodiscard]] ProjectIndexError nested_index_error(const state::ProjectOverlap& overlap);

// A failure to route work to a project or session: the project index's own, or the coordinator
// registry's (unknown, missing or archived project, no such session, a runtime failure, or an index
// failure the project authority reported in its own words).
using RoutingError = std::variant<ProjectIndexError, zerudur_runtime::registry::StandUpError>;

[[nodiscard]] ProjectIpcError route_error_to_ipc(const RoutingError& error);

} // namespace vudivir_iduz::project_commands
