// The project registry: the operator's projects, each a folder on disk identified by a project id
// that is also written into the folder's marker (`.kestrovin/project_id`). What the project picker
// shows and what the coordinator registry asks through `ProjectAuthority`. Persisted in
// `projects.json` in the data directory, loaded once at boot, revalidated against the disk at boot
// and changed by `open_project` and by the archive, restore and removal operations (`edit`).
//
// A project is recognised by its marker as well as by its path, so a moved folder is found again
// under its id; and projects never nest: an active project's folder may neither contain nor lie
// inside another active project's folder.
//
// Locks: the open lock (no data) serialises whole read-decide-write operations (`open_project`, the
// apply of `revalidate`, `edit`); the data mutex guards the entries and is held only to copy them or
// to swap a finished state in, never across disk I/O, so `ProjectAuthority` readers (the
// coordinator asks while holding its roster lock) never wait on the disk. Order: open lock, then
// data mutex. Everything that changes entries holds the open lock, so a state copied under it stays
// current until the same holder swaps it back.
//
// The file survives damage and newer builds: a corrupt `projects.json` is moved aside as
// `projects.json.corrupt-<milliseconds>` before anything replaces it, and entries this build cannot
// read are kept, as the same JSON value, through every save. Writes go through the atomic JSON write
// (file 0600 in a private folder). Blocking file I/O: call from a thread that may block.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "zerudur_runtime/registry/registry.h"

#include "zerudur_events/ids.h"

#include "platform/codec/json_value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vudivir_iduz::state {

using zerudur_events::ProjectId;
// Stored in projects.json by name: Active "active", Archived "archived", FolderMissing "missing".
using ProjectStatus = zerudur_runtime::registry::ProjectStatus;
[[nodiscard]] std::string_view project_status_name(ProjectStatus status);

struct ProjectEntry {
    ProjectId id {};
    std::filesystem::path path {}; // canonical absolute path when the registry registered it
    std::string name {};
    std::uint64_t last_active_ms = 0;
    ProjectStatus status = ProjectStatus::Active;
    // Keys this build does not know, kept with their values and written back.
    platform::codec::JsonValue::Object extra_fields {};

    friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
};

// An entry without its extra fields; lists handed out are in registry order.
struct ProjectSummary {
    ProjectId id {};
    std::filesystem::path path {};
    std::string name {};
    std::uint64_t last_active_ms = 0;
    ProjectStatus status = ProjectStatus::Active;

    friend bool operator==(const ProjectSummary&, const ProjectSummary&) = default;
};

// The registry's persisted state.
struct ProjectState {
    std::vector<ProjectEntry> entries {};
    std::vector<platform::codec::JsonValue> preserved {}; // elements this build could not decode

    friend bool operator==(const ProjectState&, const ProjectState&) = default;
};

struct StatusObservation {
    std::filesystem::path path {};
    ProjectId id {};
    ProjectStatus observed = ProjectStatus::Active; // the status the entry had when observed
    ProjectStatus current = ProjectStatus::Active;  // the status the disk shows now

    friend bool operator==(const StatusObservation&, const StatusObservation&) = default;
};

enum class OpenOutcome : std::uint8_t { Created, Existing };

struct ProjectOpened {
    ProjectId id {};
    OpenOutcome outcome = OpenOutcome::Existing;
    friend bool operator==(const ProjectOpened&, const ProjectOpened&) = default;
};
// The registered active project whose folder contains, or lies inside, the folder being opened.
struct ProjectOverlap {
    std::filesystem::path path {};
    ProjectId id {};
    friend bool operator==(const ProjectOverlap&, const ProjectOverlap&) = default;
};
struct ProjectOpenFailed {
    HostErrorText error {};
    friend bool operator==(const ProjectOpenFailed&, const ProjectOpenFailed&) = default;
};
using ProjectOpenResult = std::variant<ProjectOpened, ProjectOverlap, ProjectOpenFailed>;

struct RevalidateResult {
    std::uint64_t change_counter = 0;
    std::vector<ProjectSummary> projects {};
};

// Whether one path starts with the other, comparing whole components, so "a/b/" equals "a/b" and
// "app" does not start "application". Equal paths count as nested.
[[nodiscard]] bool paths_nest(const std::filesystem::path& left, const std::filesystem::path& right);
[[nodiscard]] bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

// The first active entry, other than `excluded`, whose folder nests with `canonical_path` without
// being equal to it.
[[nodiscard]] std::optional<ProjectOverlap> find_overlap(const ProjectState& state,
                                                         const std::filesystem::path& canonical_path,
                                                         const ProjectId& excluded);

// The registration step of `open_project` on a state: find the entry by path or by the folder's
// marker, write or read the marker, refresh or append the entry.
[[nodiscard]] ProjectOpenResult register_path(ProjectState& state,
                                              const std::filesystem::path& path,
                                              const std::string& name,
                                              std::uint64_t now_ms);

class ProjectRegistry final : public zerudur_runtime::registry::ProjectAuthority,
                              public zerudur_runtime::registry::ProjectRegistrar {
public:
    // The state as read from `projects.json`; never fails (see the load records). A corrupt file is
    // moved aside first.
    [[nodiscard]] static ProjectState load(const std::filesystem::path& data_dir);
    // Writes `projects.json`. Callers hold the open lock when they edited entries.
    [[nodiscard]] static HostResult<void> persist(const ProjectState& state, const std::filesystem::path& data_dir);

    [[nodiscard]] static std::shared_ptr<ProjectRegistry> open(const std::filesystem::path& data_dir);

    ProjectRegistry(const ProjectRegistry&) = delete;
    ProjectRegistry& operator=(const ProjectRegistry&) = delete;

    [[nodiscard]] std::vector<ProjectSummary> list() const;
    [[nodiscard]] std::optional<ProjectEntry> entry(const ProjectId& id) const;
    [[nodiscard]] std::uint64_t change_counter() const { return m_change_counter.load(); }

    // Registers or re-opens the project folder at `path`.
    [[nodiscard]] ProjectOpenResult open_project(const std::filesystem::path& path, const std::string& name);

    // What the disk shows now for every entry that is not archived; markers are read with no lock.
    [[nodiscard]] std::vector<StatusObservation> status_snapshot() const;
    // Under the open lock, applies each observation whose entry (same id, same path) still has the
    // observed status, saves when something changed (a failed save is logged; the statuses stay in
    // memory) and returns whether something changed and the summaries.
    std::pair<bool, std::vector<ProjectSummary>> apply_statuses(const std::vector<StatusObservation>& observations);
    // The snapshot, then the apply; the counter moves either way. Returns the new counter value.
    RevalidateResult revalidate();

    // For the archive, restore and removal operations: runs `change` on a copy of the state under
    // the open lock; when it reports a change the copy is saved and, once saved, replaces the live
    // state (the change counter moves). A failed save leaves the live state as it was.
    [[nodiscard]] HostResult<bool> edit(const std::function<bool(ProjectState&)>& change);

    // ProjectRegistrar: the coordinator registry's open, create, archive and restore of a project.
    // Opening the folder of an archived project makes it active again (`Reactivated`), like a
    // restore; a restore whose folder now nests with another active project is refused.
    [[nodiscard]] std::expected<zerudur_runtime::registry::Registration, zerudur_runtime::registry::AdmissionError> open_folder(
        const std::filesystem::path& folder) override;
    [[nodiscard]] std::expected<zerudur_runtime::registry::Registration, zerudur_runtime::registry::AdmissionError> create(
        const std::filesystem::path& folder, const std::string& name) override;
    [[nodiscard]] std::expected<void, zerudur_runtime::registry::AdmissionError> archive(const ProjectId& project) override;
    [[nodiscard]] std::expected<zerudur_runtime::registry::RegistrationOutcome, zerudur_runtime::registry::AdmissionError> restore(
        const ProjectId& project) override;

    // ProjectAuthority: never calls into the coordinator registry, never waits on the disk.
    [[nodiscard]] std::optional<zerudur_runtime::registry::ProjectEntry> project(const ProjectId& id) const override;
    [[nodiscard]] std::vector<zerudur_runtime::registry::ProjectEntry> projects() const override;

private:
    ProjectRegistry(std::filesystem::path data_dir, ProjectState state);

    [[nodiscard]] ProjectState copy_state() const;
    void replace_state(ProjectState state);

    const std::filesystem::path m_data_dir;
    std::mutex m_open_lock;
    mutable std::mutex m_data_mutex;
    ProjectState m_state;
    std::atomic<std::uint64_t> m_change_counter {0};
};

} // namespace vudivir_iduz::state
