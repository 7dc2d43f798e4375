// Why the project list refused a folder, and the changes of that list the coordinator registry wraps.
//
// The host's project registry owns the list of projects; the coordinator registry asks it to open,
// create, archive or restore one through `ProjectRegistrar` and wraps each change with a lifecycle
// row, the project's services and its Orchestrator. A refusal of the list reaches the operator inside
// the registry's own error (`StandUpError::index`) with the display text of `AdmissionError`.
#pragma once

#include "zerudur_events/ids.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace zerudur_runtime::registry {

// How the project list answered an open, create or restore. Decides the lifecycle row written.
enum class RegistrationOutcome : std::uint8_t { NewProject, Reactivated, AlreadyActive };

struct AdmissionError {
    enum class Kind : std::uint8_t { NestedProject, IndexIo };
    Kind kind = Kind::IndexIo;
    std::filesystem::path root {}; // NestedProject: the already-tracked project's folder
    zerudur_events::ProjectId id {}; // NestedProject: its id
    std::string detail {};          // IndexIo

    [[nodiscard]] static AdmissionError nested_project(std::filesystem::path root, const zerudur_events::ProjectId& id);
    [[nodiscard]] static AdmissionError index_io(std::string detail);

    // "folder nests with an already-tracked project (root <path>, id <uuid>)" or
    // "project index I/O error: <detail>".
    [[nodiscard]] std::string display() const;
    bool operator==(const AdmissionError&) const = default;
};

struct Registration {
    zerudur_events::ProjectId id {};
    RegistrationOutcome outcome {};
};

// The project list's changes. Each blocks on the disk: call it from a thread that may block, holding
// no lock of the coordinator registry's. It never calls back into the coordinator registry.
class ProjectRegistrar {
public:
    virtual ~ProjectRegistrar() = default;
    // Registers the folder under its own name, or re-activates the archived project it holds.
    [[nodiscard]] virtual std::expected<Registration, AdmissionError> open_folder(const std::filesystem::path& folder) = 0;
    [[nodiscard]] virtual std::expected<Registration, AdmissionError> create(const std::filesystem::path& folder,
                                                                             const std::string& name)
        = 0;
    [[nodiscard]] virtual std::expected<void, AdmissionError> archive(const zerudur_events::ProjectId& project) = 0;
    // An archived project becomes active again; answers how it stood before.
    [[nodiscard]] virtual std::expected<RegistrationOutcome, AdmissionError> restore(const zerudur_events::ProjectId& project) = 0;
};

} // namespace zerudur_runtime::registry
