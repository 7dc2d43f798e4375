// The scope of a pause, a hold or a rescan: the whole system, a project, a workflow of a project, or
// one session. Scopes order by variant in that order, then by project id (16 bytes), workflow id and
// session handle, an absent identifier first and texts byte-wise; every scope-keyed list the
// registry shows is sorted that way.
#pragma once

#include "zerudur_events/ids.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_runtime::registry {

struct PauseScope {
    enum class Kind : std::uint8_t { Global, Project, Workflow, Session };
    Kind kind = Kind::Global;
    std::optional<zerudur_events::ProjectId> project {}; // Project and Workflow
    std::optional<std::string> workflow {};              // Workflow
    std::optional<std::string> session {};               // Session

    [[nodiscard]] static PauseScope global() { return {}; }
    [[nodiscard]] static PauseScope of_project(const zerudur_events::ProjectId& project) { return {Kind::Project, project}; }
    [[nodiscard]] static PauseScope of_workflow(std::string workflow, const zerudur_events::ProjectId& project)
    {
        return {Kind::Workflow, project, std::move(workflow)};
    }
    [[nodiscard]] static PauseScope of_session(std::string handle) { return {Kind::Session, {}, {}, std::move(handle)}; }

    friend auto operator<=>(const PauseScope&, const PauseScope&) = default;
    friend bool operator==(const PauseScope&, const PauseScope&) = default;
};

// The scopes above a non-session scope, narrowest first: a workflow, its project, global.
[[nodiscard]] std::vector<PauseScope> base_chain(const PauseScope& scope);

} // namespace zerudur_runtime::registry
