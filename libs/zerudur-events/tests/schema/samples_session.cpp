#include "schema/samples.h"

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_session()
{
    ProjectId project { sample_uuid("0190f3a2-7b1c-7d4e-8f00-00000000beef") };
    return {
        SessionModelBindingChanged { "model/a", "upstream-a", "high", EndpointKind::KimiPlan },
        SessionModelBindingChanged { "model/b", "upstream-b", std::nullopt, EndpointKind::OpenRouter },
        SessionModelBindingChanged { std::nullopt, std::nullopt, std::nullopt, EndpointKind::OpenRouter },
        SessionRoleBindingPrepared { "tx-1", "model/a", "upstream-a", std::nullopt },
        SessionRoleBindingPrepared { "tx-2", "model/b", "upstream-b", "low" },
        SessionContextUsageUpdated { 4294967295U },
        SessionPermissionModeSet { "leader-0190f3a2-7b1c-7d4e-8f00-123456789abc", PermissionMode::RulesOnly, true, "desktop" },
        SessionPermissionModeSet { "s", std::nullopt, false, "phone" },
        SessionTitleSet { "s", "Renamed" },
        SessionTitleSet { "s", std::nullopt },
        SessionArchived { "s", true },
        SessionScope { project, AgentRole::UiDesigner, "wf-1" },
        SessionScope { std::nullopt, std::nullopt, std::nullopt },
        CustomSubagentIdentity { "reviewer", "You review.", std::vector<std::string> { "Read", "Grep" } },
        CustomSubagentIdentity { "bare", "", std::vector<std::string> {} },
        CustomSubagentIdentity { "none", "p", std::nullopt },
    };
}

} // namespace zerudur_events::schema::test
