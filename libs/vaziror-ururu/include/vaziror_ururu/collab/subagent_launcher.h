// What the `Agent` tool needs of the agent factory: the launcher that stands a background subagent
// up, the catalog of operator-defined custom agents, and the path that later carries the child's
// result back to the spawning session.
//
// All three are implemented by the agent runtime above this crate and shared with the tool when the
// factory assembles a session's tools; implementations must be callable from any thread.
#pragma once

#include "vaziror_ururu/collab/roles.h"

#include "platform/cancellation.h"
#include "platform/uuid.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu::collab {

// One custom agent resolved from its definition file.
struct CustomAgent {
    std::string name {};
    std::string description {};
    std::string instructions {};                     // the definition's trimmed body
    std::optional<std::vector<std::string>> tools {}; // absent unless the file lists some
    std::optional<std::vector<std::string>> roles {}; // the parent roles that may use it, when listed
    bool operator==(const CustomAgent&) const = default;
};

// A custom agent offered to a parent role, as listed in the `Agent` tool's description.
struct CustomAgentSummary {
    std::string name {};
    std::string description {};
    bool operator==(const CustomAgentSummary&) const = default;
};

// The two ways a lookup finds no definition; the `Agent` tool treats them alike.
enum class CustomAgentMiss : std::uint8_t { NotFound, NotOffered };

// A definition that exists but could not be read; `error` is the file-system error's text.
struct CustomAgentLoadFailure {
    std::string error {};
};

using CustomAgentLookup = std::variant<CustomAgent, CustomAgentMiss, CustomAgentLoadFailure>;

class CustomAgentCatalog {
public:
    virtual ~CustomAgentCatalog() = default;
    [[nodiscard]] virtual CustomAgentLookup lookup(std::string_view agent_type, std::string_view parent_role) const = 0;
    // In the catalog's order.
    [[nodiscard]] virtual std::vector<CustomAgentSummary> list_for(std::string_view parent_role) const = 0;
};

// The child's role: a built-in role or a custom agent.
using ChildRole = std::variant<AgentRole, CustomAgent>;

// A built-in role's slug, or the custom agent's own name.
[[nodiscard]] std::string_view role_name(const ChildRole& role);

struct SpawnRequest {
    ChildRole role {};
    std::string mission {};
};

// The spawning session's way of receiving the child's final answer. The runtime that builds it is
// the runtime that launches children, so the launcher knows the concrete type; the tool only hands
// it on, and refuses to spawn when a session has none.
class SubagentCompletionPath {
public:
    virtual ~SubagentCompletionPath() = default;
};

// A spawn failure as the model reads it, e.g. "delegation depth limit reached (3 of 3): …" or
// "spawn mechanism failed: …".
struct SpawnFailure {
    std::string text {};
};

class SubagentLauncher {
public:
    virtual ~SubagentLauncher() = default;
    // Blocks until the child is assembled, registered under its live parent and its mission seeded
    // (never for the child's run); yields the child's task id. `cancel` is a child of the call's token.
    [[nodiscard]] virtual std::expected<platform::Uuid, SpawnFailure>
    spawn(SpawnRequest request, std::optional<std::string> label, std::shared_ptr<SubagentCompletionPath> completion,
          const platform::CancellationToken& cancel)
        = 0;
};

} // namespace vaziror_ururu::collab
