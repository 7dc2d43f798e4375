// The reader behind `GetOperatorMessages`: what the operator actually said (its prompts and its
// answers to posed questions), across every task log in the caller's scope.
//
// Only rows whose stored source is the operator count; the wording of a text never does, so an
// agent's message quoting the operator is never returned. The scope is fixed at construction by the
// factory. Each call opens its own read connection per log and keeps nothing; any error of any log
// ends the whole read, because the tool promises the complete record of the window. Blocking: the
// tool runs it on the session's blocking pool.
#pragma once

#include "vaziror_ururu/collab/directory.h"
#include "zerudur_events/ids.h"

#include <filesystem>
#include <optional>

namespace zerudur_runtime::directory {

enum class OperatorScopeMode : std::uint8_t { AllLogs, ProjectlessOnly, ProjectOnly, ProjectOrProjectless };

// The mode of a session: the root assistant reads all logs; a session without a project the
// projectless ones; a project's session its project, and the projectless logs unless confined.
[[nodiscard]] OperatorScopeMode operator_scope_mode(bool root_assistant, bool confine_to_project,
                                                    const std::optional<zerudur_events::ProjectId>& project);

class OperatorMessageReader final : public vaziror_ururu::collab::OperatorRecordReader {
public:
    OperatorMessageReader(std::filesystem::path data_dir, bool root_assistant, bool confine_to_project,
                          std::optional<zerudur_events::ProjectId> project);

    [[nodiscard]] OperatorScopeMode mode() const { return m_mode; }
    [[nodiscard]] std::expected<std::vector<vaziror_ururu::collab::OperatorEntry>, std::string>
    read(const vaziror_ururu::collab::TimeWindow& window, std::uint64_t count) const override;

private:
    std::filesystem::path m_data_dir;
    OperatorScopeMode m_mode;
    std::optional<zerudur_events::ProjectId> m_project;
};

} // namespace zerudur_runtime::directory
