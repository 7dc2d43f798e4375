// Definitions the engine's tests share.
#pragma once

#include "duridov_ezedidod/definition/workflow_definition.h"

#include <string>
#include <vector>

namespace duridov_ezedidod::test {

using definition::PhaseKind;
using definition::PhaseSpec;
using definition::WorkflowDefinition;

inline PhaseSpec phase(std::string name, PhaseKind kind, std::vector<std::string> consumes = {}, std::vector<std::string> produces = {})
{
    std::string instruction = "do " + name;
    return PhaseSpec {.name = std::move(name), .kind = kind, .instruction = std::move(instruction), .consumes = std::move(consumes), .produces = std::move(produces)};
}

// Planning, plan Review, Implementation, Verification, Audit, Integration, Tests, Documentation.
inline WorkflowDefinition eight_phase_workflow(std::string id = "ship-feature")
{
    return WorkflowDefinition {
        .id = std::move(id),
        .phases = {
            phase("planning", PhaseKind::Planning, {}, {"plan"}),
            phase("plan-review", PhaseKind::Review, {"plan"}),
            phase("implementation", PhaseKind::Implementation, {"plan"}),
            phase("verification", PhaseKind::Verification, {"plan"}),
            phase("audit", PhaseKind::Audit, {}, {"audit"}),
            phase("integration", PhaseKind::Integration, {}, {"integration"}),
            phase("tests", PhaseKind::Tests),
            phase("documentation", PhaseKind::Documentation),
        },
    };
}

// Design, design Review, Planning, plan Review, Verification, Implementation, Verification, Audit,
// Integration, Tests, Documentation: every product, consumer and Review in place.
inline WorkflowDefinition full_workflow()
{
    return WorkflowDefinition {
        .id = "full",
        .phases = {
            phase("design", PhaseKind::Design, {}, {"design"}),
            phase("design-review", PhaseKind::Review, {"design"}),
            phase("planning", PhaseKind::Planning, {"design"}, {"plan"}),
            phase("plan-review", PhaseKind::Review, {"plan"}),
            phase("design-verification", PhaseKind::Verification, {"plan"}),
            phase("implementation", PhaseKind::Implementation, {"plan"}),
            phase("plan-verification", PhaseKind::Verification, {"plan"}),
            phase("audit", PhaseKind::Audit, {}, {"audit"}),
            phase("integration", PhaseKind::Integration, {}, {"integration"}),
            phase("tests", PhaseKind::Tests),
            phase("documentation", PhaseKind::Documentation),
        },
    };
}

} // namespace duridov_ezedidod::test
