#include "dovuzuz_uza/args/settings_transfer.h"

#include <redozuv_ivadidad/settings_decode.h>

namespace dovuzuz_uza::args {

namespace {

using namespace platform::codec;
using redozuv_ivadidad::settings_decode::ModelBindingCodec;

constexpr auto kModelRole = unit_enum<ModelRole>(redozuv_ivadidad::settings_decode::kModelRoleNames);

constexpr auto kRoleChangeDecisionTable = record<RoleChangeDecision>("struct RoleChangeDecision",
    required("role", &RoleChangeDecision::role, kModelRole),
    required("currentBinding", &RoleChangeDecision::current_binding, ModelBindingCodec {}),
    required("newBinding", &RoleChangeDecision::new_binding, ModelBindingCodec {}),
    required("liveAgents", &RoleChangeDecision::live_agents, kUsize),
    required("parkedAgents", &RoleChangeDecision::parked_agents, kUsize));

constexpr auto kScopeGlobalTable = record<OmittedMcpScopeGlobal>("struct variant OmittedMcpScopeV1::Global");
constexpr auto kScopeProjectTable = record<OmittedMcpScopeProject>("struct variant OmittedMcpScopeV1::Project",
    required("projectId", &OmittedMcpScopeProject::project_id, kString));
constexpr auto kOmittedScope = internally_tagged<OmittedMcpScopeV1>("internally tagged enum OmittedMcpScopeV1", "type",
    tagged_body("global", &kScopeGlobalTable), tagged_body("project", &kScopeProjectTable, OtherKeys::Refuse));

constexpr auto kOmittedServerTable = record<OmittedMcpServerV1>("struct OmittedMcpServerV1",
    required("scope", &OmittedMcpServerV1::scope, kOmittedScope),
    required("name", &OmittedMcpServerV1::name, kString));
constexpr auto kOmittedServers = list(strict_record(&kOmittedServerTable));

constexpr auto kDecisionNeededTable = record<TransferDecisionNeeded>("struct variant SettingsTransferResultV1::DecisionNeeded",
    required("transferId", &TransferDecisionNeeded::transfer_id, kCanonicalUuid),
    required("decisions", &TransferDecisionNeeded::decisions, list(RecordCodec { &kRoleChangeDecisionTable })),
    required("omittedSecretBearingMcpServers", &TransferDecisionNeeded::omitted_secret_bearing_mcp_servers, kOmittedServers));
constexpr auto kAppliedTable = record<TransferApplied>("struct variant SettingsTransferResultV1::Applied",
    required("transferId", &TransferApplied::transfer_id, kCanonicalUuid),
    required("omittedSecretBearingMcpServers", &TransferApplied::omitted_secret_bearing_mcp_servers, kOmittedServers));
constexpr auto kTransferResult = internally_tagged<SettingsTransferResultV1>("internally tagged enum SettingsTransferResultV1", "type",
    tagged_body("decisionNeeded", &kDecisionNeededTable, OtherKeys::Refuse), tagged_body("applied", &kAppliedTable, OtherKeys::Refuse));

} // namespace

std::expected<SettingsTransferResultV1, CodecError> decode_settings_transfer_result(const JsonValue& value)
{
    return decode_value(value, kTransferResult);
}

} // namespace dovuzuz_uza::args
