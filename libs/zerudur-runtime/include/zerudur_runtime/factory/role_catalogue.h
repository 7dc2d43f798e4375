// The role catalogue: every agent session is built from one `RoleSpec`, which says which role the
// session plays, the system prompt it runs under (before placeholders are filled), the model role
// whose binding it uses, the sender role it speaks as on the bus, and its session handle.
//
// The 31 built-in roles have fixed numbers (`AgentRole`; the number is what records store); 31 in a
// `RoleSpec` marks a session outside the catalogue: the root assistant and custom agents. The
// constructors never fail. Prompt texts come from the embedded prompt store through `RolePrompts`,
// which owns their wording and treats a missing role file as a build defect.
#pragma once

#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::factory {

using redozuv_ivadidad::ModelRole;
using zerudur_events::schema::AgentRole;
using zerudur_events::schema::SenderRole;

// The role number of sessions that play no built-in role.
inline constexpr std::uint8_t kNoBuiltInRole = 31;
// At this nesting depth a session may not start subagents.
inline constexpr std::uint8_t kDelegationDepthLimit = 3;

struct RoleEntry {
    AgentRole role;
    std::string_view label; // kebab-case; names the prompt file and starts the handle
    ModelRole model_role;
    SenderRole sender_role;
};

// The built-in roles in number order.
[[nodiscard]] const std::array<RoleEntry, zerudur_events::schema::kAgentRoleCount>& role_catalogue();
[[nodiscard]] const RoleEntry& role_entry(AgentRole role);

// The embedded prompt store as the catalogue reads it.
class RolePrompts {
public:
    virtual ~RolePrompts() = default;
    // The lifecycle preamble (one-shot, or persistent except for a persistent `observer`, which has
    // none) followed by "agents/<label>.md".
    [[nodiscard]] virtual std::string compose_role_prompt(std::string_view label, bool one_shot) const = 0;
    // "tav.md", with no lifecycle preamble.
    [[nodiscard]] virtual std::string tav_system_prompt() const = 0;
    // "lifecycle/one-shot.md" followed by the given role text.
    [[nodiscard]] virtual std::string one_shot_system_prompt(std::string_view role_text) const = 0;
};

// What the catalogue reads of a custom agent definition file.
struct CustomAgentDefinition {
    std::string name {};
    std::optional<std::vector<std::string>> tools {}; // absent when the definition lists none
    std::string body {};                               // the Markdown instructions
};

// The four things `role_spec_for_session` reads of a stand-up or resume request.
struct SessionRoleFields {
    AgentRole agent_role = AgentRole::Implementer;
    bool one_shot = false;
    std::optional<std::string> observation_group {};
    std::optional<std::string> parent_handle {};
};

struct RoleSpec {
    std::string system_prompt {};
    std::optional<std::vector<std::string>> tool_allowlist {}; // custom agents only
    SessionHandle handle {};
    std::optional<std::string> custom_name {};
    std::optional<std::string> observation_group {};
    std::optional<std::string> parent_handle {};
    std::optional<std::string> workflow {};
    bool one_shot = false;
    SenderRole sender_role = SenderRole::Worker;
    ModelRole model_role = ModelRole::CustomAgent;
    std::uint8_t agent_role = kNoBuiltInRole;
    std::uint8_t delegation_depth = 0;

    // The table's label for a built-in role; for 31 the custom name when present, else "tav".
    [[nodiscard]] std::string label() const;
    bool operator==(const RoleSpec&) const = default;
};

[[nodiscard]] RoleSpec role_prompt_and_label(const RolePrompts& prompts, AgentRole role, const platform::Uuid& session_id,
                                             bool one_shot);
[[nodiscard]] RoleSpec tav_role_spec(const RolePrompts& prompts, const platform::Uuid& session_id);
[[nodiscard]] RoleSpec custom_agent_role_spec(const RolePrompts& prompts, const CustomAgentDefinition& definition,
                                              const platform::Uuid& session_id);
[[nodiscard]] RoleSpec role_spec_for_session(const RolePrompts& prompts, const SessionRoleFields& spec,
                                             const platform::Uuid& session_id);

} // namespace zerudur_runtime::factory
