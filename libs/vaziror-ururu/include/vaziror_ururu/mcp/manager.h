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
#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <utility>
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

// The bound of every `tools/call`, `resources/list` and `resources/read` request.
inline constexpr std::chrono::seconds kMcpRequestTimeout {120};

// What a successful `tools/call` gave: its content rendered as text, and whether the server marked
// the result as an error.
struct McpCallOutput {
    std::string text {};
    bool is_error = false;

    bool operator==(const McpCallOutput&) const = default;
};

// Splits "mcp__{server}__{tool}" at the first "__" after the prefix; nothing when there is none.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> split_mcp_tool_name(std::string_view name);

// Content items as text, joined by "\n"; binary data is reported by size only.
[[nodiscard]] McpCallOutput render_mcp_call_result(const nlohmann::json& result);

// The error for `name` whose server this snapshot's scope configures but cannot serve: its recorded
// failure, an unknown tool of a connected server, or "still connecting".
[[nodiscard]] McpError unavailable_server_error(const McpManagerState& state, std::string_view server, std::string_view name);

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

    // ---- Tool lookups. Each asks this manager first, then the parent, except for a name whose server
    // this scope configures (in `names`): that server hides the parent's of the same name entirely,
    // even while it is failed or still connecting.

    // Whether a call of this exact qualified name can be routed.
    [[nodiscard]] bool has_tool(std::string_view name) const;
    // Whether the tool exists and its server lists `role` (exact) among its undeferred roles.
    [[nodiscard]] bool role_undeferred_tool(std::string_view role, std::string_view name) const;
    // Own entries in qualified-name order, then the parent's of servers not configured here.
    [[nodiscard]] std::vector<McpToolEntry> undeferred_tools(std::string_view role) const;
    [[nodiscard]] std::vector<McpToolEntry> all_tools() const;
    // Entries whose lower-cased "name description" holds every lower-cased term of the query (terms
    // split at Unicode white space); no terms match everything.
    [[nodiscard]] std::vector<McpToolEntry> search_tools(std::string_view query) const;

    // Sends `tools/call` to the owning server, holding the snapshot (and with it the session) until
    // the answer is in. `arguments` null sends none; anything but an object is refused unsent. The
    // stop token abandons the request (then the error is a `Request` of the client's cancellation).
    [[nodiscard]] std::expected<McpCallOutput, McpError> call_tool(std::string_view name, const nlohmann::json& arguments,
        std::stop_token stop, std::chrono::seconds timeout = kMcpRequestTimeout) const;

private:
    using Cell = std::atomic<std::shared_ptr<const McpManagerState>>;
    std::shared_ptr<Cell> m_state;
    std::shared_ptr<const McpManager> m_parent;
};

} // namespace vaziror_ururu::mcp
