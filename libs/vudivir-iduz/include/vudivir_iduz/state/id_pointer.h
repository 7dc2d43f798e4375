// Id pointer files: tiny files that each hold one id and say "which one" across restarts.
//
// A pointer is a regular file alone in its own folder whose whole content is one UUID as 36
// lower-case hyphenated characters, no line break. The host keeps three: `current-task/task_id` and
// `canonical-tav/task_id` in the data directory (kind `Task`) and `.kestrovin/project_id` in every
// registered project (kind `Project`). The kind picks the step labels and the folder's permissions:
// task pointers live in private folders (0700, file 0600); the project marker lives in the
// operator's own tree and keeps ordinary permissions.
//
// Writes go through the platform's atomic write (a staging name per writer, file and folder
// flushed), so a crash never leaves a torn or empty pointer that would stop every later boot. A
// pointer is minted only when the file does not exist; a pointer that cannot be inspected, read or
// parsed is the step's error and is left as it is, so a canonical conversation is never orphaned and
// a project never re-keyed by a passing fault.
//
// Blocking file I/O; no locks. Writers of one pointer must be serialised by their owner.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "platform/uuid.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vudivir_iduz::state {

enum class PointerKind : std::uint8_t { Task, Project };

// The step labels of one pointer kind.
struct PointerSteps {
    std::string_view create_folder; // "create current-task dir" / "create project marker dir"
    std::string_view write;         // "write task id" / "write project id"
    std::string_view commit;        // "commit task id" / "commit project id"
    std::string_view read;          // "read task id" / "read project id"
    std::string_view parse;         // "parse task id" / "parse project id"
};
[[nodiscard]] const PointerSteps& pointer_steps(PointerKind kind);

// Replaces the pointer `folder/file_name` with `id`, creating the folder and its parents.
[[nodiscard]] HostResult<void> write_id_pointer(const std::filesystem::path& folder,
                                                std::string_view file_name,
                                                const platform::Uuid& id,
                                                PointerKind kind);

// The id the pointer holds (white space around it tolerated), or a fresh version-7 id written to
// it when the file does not exist.
[[nodiscard]] HostResult<platform::Uuid> read_or_mint_id_pointer(const std::filesystem::path& folder,
                                                                 std::string_view file_name,
                                                                 PointerKind kind);

// Trims ASCII white space at both ends and parses the rest as a UUID.
[[nodiscard]] std::expected<platform::Uuid, platform::UuidParseError> parse_pointer_text(std::string_view text);

// The ids named by `texts`, when every text is a UUID, a key of `known` and not repeated; nothing
// otherwise. An empty list gives an empty set.
[[nodiscard]] std::optional<std::set<platform::Uuid>> select_known_uuids(
    std::span<const std::string> texts, const std::function<bool(const platform::Uuid&)>& is_known);

template <typename Id, typename Value, typename Compare, typename Allocator>
[[nodiscard]] std::optional<std::set<Id>> select_known_ids(std::span<const std::string> texts,
                                                           const std::map<Id, Value, Compare, Allocator>& known)
{
    auto uuids = select_known_uuids(texts, [&](const platform::Uuid& uuid) { return known.contains(Id {uuid}); });
    if (!uuids)
        return std::nullopt;
    std::set<Id> ids;
    for (const auto& uuid : *uuids)
        ids.insert(Id {uuid});
    return ids;
}

} // namespace vudivir_iduz::state
