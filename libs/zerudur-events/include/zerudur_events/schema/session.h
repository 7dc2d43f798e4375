// Standing facts of a session: its scope and identity (written when its log is created), its own
// model binding, a prepared role binding, its context usage, and the operator's decisions about it
// (permission posture, title, archiving), which live in the global decision log.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_events::schema {

// "session.model_binding.changed". `kind` is left out when OpenRouter; a missing key reads as it.
struct SessionModelBindingChanged {
    std::optional<std::string> model;
    std::optional<std::string> upstream;
    std::optional<std::string> effort;
    EndpointKind kind = EndpointKind::OpenRouter;

    friend bool operator==(const SessionModelBindingChanged&, const SessionModelBindingChanged&) = default;
};

// "session.role_binding.prepared"
struct SessionRoleBindingPrepared {
    std::string transaction_id;
    std::string model;
    std::string upstream;
    std::optional<std::string> effort;

    friend bool operator==(const SessionRoleBindingPrepared&, const SessionRoleBindingPrepared&) = default;
};

// "session.context_usage.updated"
struct SessionContextUsageUpdated {
    std::uint32_t tokens = 0;
    friend bool operator==(const SessionContextUsageUpdated&, const SessionContextUsageUpdated&) = default;
};

// "session.permission_mode.set"; a null mode clears the chat's posture.
struct SessionPermissionModeSet {
    std::string session;
    std::optional<PermissionMode> mode;
    bool subtree = false;
    std::string origin;

    friend bool operator==(const SessionPermissionModeSet&, const SessionPermissionModeSet&) = default;
};

// "session.title.set"; a null title removes the rename.
struct SessionTitleSet {
    std::string session;
    std::optional<std::string> title;
    friend bool operator==(const SessionTitleSet&, const SessionTitleSet&) = default;
};

// "session.archived"
struct SessionArchived {
    std::string session;
    bool archived = false;
    friend bool operator==(const SessionArchived&, const SessionArchived&) = default;
};

// "session.scope"; every key may be missing.
struct SessionScope {
    std::optional<ProjectId> project_id;
    std::optional<AgentRole> agent_type;
    std::optional<std::string> workflow;

    friend bool operator==(const SessionScope&, const SessionScope&) = default;
};

// "custom_subagent.identity"; no tool list differs from an empty one.
struct CustomSubagentIdentity {
    std::string name;
    std::string system_prompt;
    std::optional<std::vector<std::string>> tools;

    friend bool operator==(const CustomSubagentIdentity&, const CustomSubagentIdentity&) = default;
};

} // namespace zerudur_events::schema
