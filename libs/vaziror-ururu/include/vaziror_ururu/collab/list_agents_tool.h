// `ListAgents`: lists the agent sessions the caller can see, with their state and whether a message
// from the caller would reach them.
//
// The tool owns the argument vocabulary, its defaults and limits, and the row layout; who is visible,
// who is messageable and where a page ends are the directory's. The listing reads logs from disk, so
// it runs on the blocking pool the session uses (inline when the tool was built without one).
// Stateless beyond its shared handles; any thread.
#pragma once

#include "vaziror_ururu/collab/directory.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace platform {
class BlockingPool;
}

namespace vaziror_ururu::collab {

// One row as the tool shows it: name · handle · type · state [· project] [· workflow] [· last active]
// · messageable.
[[nodiscard]] std::string render_agent_row(const AgentListRow& row);
// The whole result text of a page.
[[nodiscard]] std::string render_agent_page(const AgentListPage& page);
// The query the arguments ask for, or the refusal text.
[[nodiscard]] std::expected<AgentListQuery, std::string> read_list_agents_arguments(const nlohmann::json& arguments);

class ListAgentsTool final : public Tool {
public:
    // `directory` may be empty: every call then says that no directory is wired.
    [[nodiscard]] static std::shared_ptr<const ListAgentsTool> create(std::shared_ptr<const AgentDirectory> directory,
                                                                      std::shared_ptr<platform::BlockingPool> pool);
    ListAgentsTool(std::shared_ptr<const AgentDirectory> directory, std::shared_ptr<platform::BlockingPool> pool);
    ~ListAgentsTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<const AgentDirectory> m_directory;
    std::shared_ptr<platform::BlockingPool> m_pool;
};

} // namespace vaziror_ururu::collab
