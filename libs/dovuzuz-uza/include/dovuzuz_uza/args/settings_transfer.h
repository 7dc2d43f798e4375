// A box's answer to a settings transfer (`SettingsTransferResultV1`), tagged by `type`: either the
// transfer was applied, or some role changes need the operator's decision first. Both variants name
// the MCP servers the box left out because they carry secrets, and refuse keys they do not name;
// `transferId` must be a canonical UUID. `RoleChangeDecision` ignores other keys.
//
// Pure decoders of one parsed value; a reply that does not decode yields no record.
#pragma once

#include "dovuzuz_uza/args/binding_arguments.h"

#include <platform/uuid.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace dovuzuz_uza::args {

// One role change a box reports as needing the operator.
struct RoleChangeDecision {
    ModelRole role = ModelRole::Tav;
    ModelBinding current_binding {};
    ModelBinding new_binding {};
    std::uint64_t live_agents = 0;
    std::uint64_t parked_agents = 0;
    friend bool operator==(const RoleChangeDecision&, const RoleChangeDecision&) = default;
};

struct OmittedMcpScopeGlobal {
    friend bool operator==(const OmittedMcpScopeGlobal&, const OmittedMcpScopeGlobal&) = default;
};
struct OmittedMcpScopeProject {
    std::string project_id {};
    friend bool operator==(const OmittedMcpScopeProject&, const OmittedMcpScopeProject&) = default;
};
// Where a left-out server was configured: "global" (other keys ignored) or "project" with
// `projectId` (other keys refused).
using OmittedMcpScopeV1 = std::variant<OmittedMcpScopeGlobal, OmittedMcpScopeProject>;

struct OmittedMcpServerV1 {
    OmittedMcpScopeV1 scope {};
    std::string name {};
    friend bool operator==(const OmittedMcpServerV1&, const OmittedMcpServerV1&) = default;
};

struct TransferDecisionNeeded {
    platform::Uuid transfer_id {};
    std::vector<RoleChangeDecision> decisions {};
    std::vector<OmittedMcpServerV1> omitted_secret_bearing_mcp_servers {};
    friend bool operator==(const TransferDecisionNeeded&, const TransferDecisionNeeded&) = default;
};
struct TransferApplied {
    platform::Uuid transfer_id {};
    std::vector<OmittedMcpServerV1> omitted_secret_bearing_mcp_servers {};
    friend bool operator==(const TransferApplied&, const TransferApplied&) = default;
};
using SettingsTransferResultV1 = std::variant<TransferDecisionNeeded, TransferApplied>;

[[nodiscard]] std::expected<SettingsTransferResultV1, platform::codec::CodecError> decode_settings_transfer_result(const JsonValue& value);

} // namespace dovuzuz_uza::args
