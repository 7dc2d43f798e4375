#include "vaziror_ururu/mcp/manager.h"

#include <fmt/format.h>

namespace vaziror_ururu::mcp {

McpServerFailure failure_from_error(std::string server, const McpError& error)
{
    return McpServerFailure {
        .server = std::move(server), .error = error.to_string(), .needs_auth = error.kind == McpErrorKind::RequiresAuthorization};
}

std::string mcp_server_key(const McpScope& scope, std::string_view name)
{
    if (const auto* project = std::get_if<McpScopeProject>(&scope))
        return fmt::format("proj:{}:{}", project->project_id.to_string(), name);
    return std::string(name);
}

McpManager::McpManager()
    : m_state(std::make_shared<Cell>(std::make_shared<const McpManagerState>()))
{
}

McpManager McpManager::with_parent(std::shared_ptr<const McpManager> parent) &&
{
    McpManager manager = std::move(*this);
    manager.m_parent = std::move(parent);
    return manager;
}

std::shared_ptr<const McpManagerState> McpManager::snapshot() const { return m_state->load(std::memory_order_acquire); }

void McpManager::publish(std::shared_ptr<const McpManagerState> state) const
{
    // The old snapshot is released here, outside any lock; its connections close when the last
    // reader that still holds it lets go.
    auto previous = m_state->exchange(std::move(state), std::memory_order_acq_rel);
    previous.reset();
}

std::vector<McpServerFailure> McpManager::collect_failures() const
{
    auto state = snapshot();
    std::vector<McpServerFailure> failures = state->failures;
    if (m_parent) {
        for (auto& failure : m_parent->collect_failures())
            if (!state->names.contains(failure.server))
                failures.push_back(std::move(failure));
    }
    return failures;
}

} // namespace vaziror_ururu::mcp
