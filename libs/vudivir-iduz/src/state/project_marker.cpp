#include "vudivir_iduz/state/project_marker.h"

#include "vudivir_iduz/state/id_pointer.h"

#include "state/file_io.h"

#include "platform/atomic_file.h"

namespace vudivir_iduz::state {

std::optional<zerudur_events::ProjectId> read_project_marker(const std::filesystem::path& project_root)
{
    auto text = read_text_file(project_root / kProjectDataFolder / kProjectMarkerFile);
    if (!text)
        return std::nullopt;
    auto id = parse_pointer_text(*text);
    if (!id)
        return std::nullopt;
    return zerudur_events::ProjectId {*id};
}

HostResult<void> write_project_marker(const std::filesystem::path& project_root, const zerudur_events::ProjectId& id)
{
    const auto folder = project_root / kProjectDataFolder;
    KV_TRY(write_id_pointer(folder, kProjectMarkerFile, id.value, PointerKind::Project));
    ensure_marker_gitignore(folder);
    return {};
}

HostResult<zerudur_events::ProjectId> ensure_project_marker(const std::filesystem::path& project_root)
{
    const auto folder = project_root / kProjectDataFolder;
    const auto id = KV_TRY(read_or_mint_id_pointer(folder, kProjectMarkerFile, PointerKind::Project));
    ensure_marker_gitignore(folder);
    return zerudur_events::ProjectId {id};
}

void ensure_marker_gitignore(const std::filesystem::path& data_folder)
{
    const auto path = data_folder / ".gitignore";
    // Only a file that is plainly not there is written: anything else (even one we cannot inspect)
    // belongs to the operator.
    if (auto presence = probe_path(path); !presence || *presence != Presence::Absent)
        return;
    (void)platform::write_file_atomically(path, std::string_view("*\n"), 0644);
}

} // namespace vudivir_iduz::state
