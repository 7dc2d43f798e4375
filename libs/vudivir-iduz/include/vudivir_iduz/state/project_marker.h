// The project marker: the data folder `.kestrovin` at the root of every registered project, whose
// file `project_id` holds the folder's project id and whose `.gitignore` ("*\n") keeps git out of it.
//
// The project registry reads the marker when a folder is registered or opened again, so a moved
// project is found again under its id. The marker is an id pointer of kind `Project` (same
// atomic write and step labels); the folder keeps ordinary permissions because it lives in the
// operator's own tree. An id is minted only when `project_id` does not exist: a marker that exists
// but cannot be read or parsed is an error and is never replaced, so a passing fault can never
// re-key a project. Blocking file I/O.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "zerudur_events/ids.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vudivir_iduz::state {

inline constexpr std::string_view kProjectDataFolder = ".kestrovin";
inline constexpr std::string_view kProjectMarkerFile = "project_id";

// The id in the root's marker; none for any failure (no folder, no file, unreadable, not an id).
// Logs nothing and creates nothing.
[[nodiscard]] std::optional<zerudur_events::ProjectId> read_project_marker(const std::filesystem::path& project_root);

// Replaces the root's marker with `id`, then makes sure the `.gitignore` is there.
[[nodiscard]] HostResult<void> write_project_marker(const std::filesystem::path& project_root, const zerudur_events::ProjectId& id);

// The id in the root's marker, or a fresh one written there when `project_id` does not exist; then
// makes sure the `.gitignore` is there.
[[nodiscard]] HostResult<zerudur_events::ProjectId> ensure_project_marker(const std::filesystem::path& project_root);

// Writes "*\n" to the data folder's `.gitignore` when it does not exist; an existing file is never
// changed, and a failed write is ignored.
void ensure_marker_gitignore(const std::filesystem::path& data_folder);

} // namespace vudivir_iduz::state
