// The manager of one set of MCP servers (the global set, or one project's), shared by reference count.
//
// It holds the snapshot of the last connect pass: live connections, their tools, role lists, the
// names the scope configures and the servers that could not be used. Readers (tool calls, searches,
// the status view) take the current snapshot without locking and keep it alive while they use it;
// a connect pass builds a whole new snapshot and publishes it in one atomic swap, and the old
// snapshot's connections close when its last reader lets go. Two overlapping publishers: the last
// one wins. A project's manager has the global manager as parent.
#pragma once

#include "vaziror_ururu/mcp/connection.h"

#include "platform/uuid.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu::mcp {

struct McpServerFailure {
    std::string server {};
    std::string error {};
    bool needs_auth = false;

    bool operator==(const McpServerFailure&) const = default;
};

// The failure entry of a server whose connect ended in `error`.
[[nodiscard]] McpServerFailure failure_from_error(std::string server, const McpError& error);

struct McpManagerState {
    std::vector<McpServerFailure> failures {};
    std::map<std::string, McpServerConnection> servers {};
    std::map<std::string, McpToolEntry> tools {};
    std::map<std::string, std::vector<std::string>> undeferred_roles {};
    std::set<std::string> names {};
};

struct McpScopeGlobal {
    bool operator==(const McpScopeGlobal&) const = default;
};
struct McpScopeProject {
    platform::Uuid project_id {};
    bool operator==(const McpScopeProject&) const = default;
};
using McpScope = std::variant<McpScopeGlobal, McpScopeProject>;

// The keychain identity of a server: the name for a global one, "proj:{id}:{name}" for a project's.
[[nodiscard]] std::string mcp_server_key(const McpScope& scope, std::string_view name);

class McpManager {
public:
    McpManager();
    McpManager(const McpManager&) = delete;
    McpManager& operator=(const McpManager&) = delete;
    McpManager(McpManager&&) noexcept = default;
    McpManager& operator=(McpManager&&) noexcept = default;
    ~McpManager() = default;

    // The same manager (same snapshot cell) with its parent replaced; the old parent is released.
    [[nodiscard]] McpManager with_parent(std::shared_ptr<const McpManager> parent) &&;

    [[nodiscard]] std::shared_ptr<const McpManagerState> snapshot() const;
    void publish(std::shared_ptr<const McpManagerState> state) const;

    [[nodiscard]] const std::shared_ptr<const McpManager>& parent() const { return m_parent; }

    // This manager's failures, then the parent's for servers this scope does not configure.
    [[nodiscard]] std::vector<McpServerFailure> collect_failures() const;

private:
    using Cell = std::atomic<std::shared_ptr<const McpManagerState>>;
    std::shared_ptr<Cell> m_state;
    std::shared_ptr<const McpManager> m_parent;
};

} // namespace vaziror_ururu::mcp
