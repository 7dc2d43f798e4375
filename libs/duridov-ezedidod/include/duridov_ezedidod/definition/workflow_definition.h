// The workflow definition: the one shared description of a workflow, an ordered list of phases of
// fixed kinds with the artifact kinds each consumes and produces.
//
// A definition travels as JSON inside tool arguments and inside the workflow events of a Leader's
// log; every component turns that value back into a `WorkflowDefinition` through
// `decode_workflow_definition`, which reads the JSON form and runs the structural checks, so no
// definition that breaks them exists past a decode. The phase-order rules (checks.h) run only when
// a workflow is composed or revised. A definition is a plain value, never changed in place.
#pragma once

#include "duridov_ezedidod/engine/error.h"

#include "zerudur_events/schema/json_value.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duridov_ezedidod::definition {

enum class PhaseKind : std::uint8_t {
    Exploration,
    Design,
    Planning,
    Review,
    Verification,
    Implementation,
    Audit,
    Tests,
    Documentation,
    Integration,
};

inline constexpr std::array<PhaseKind, 10> kAllPhaseKinds {
    PhaseKind::Exploration, PhaseKind::Design, PhaseKind::Planning, PhaseKind::Review,
    PhaseKind::Verification, PhaseKind::Implementation, PhaseKind::Audit, PhaseKind::Tests,
    PhaseKind::Documentation, PhaseKind::Integration,
};

// "Design": the JSON form and the form inside validation messages.
[[nodiscard]] std::string_view phase_kind_name(PhaseKind kind);
// "design": the form in texts handed to agents.
[[nodiscard]] std::string_view phase_kind_lowercase(PhaseKind kind);
// The kind whose name form is exactly the text.
[[nodiscard]] std::optional<PhaseKind> phase_kind_from_name(std::string_view name);

// Artifact kinds with fixed meanings.
inline constexpr std::string_view kDesignKind = "design";
inline constexpr std::string_view kUiDesignKind = "ui-design";
inline constexpr std::string_view kPlanKind = "plan";
inline constexpr std::string_view kAuditKind = "audit";
inline constexpr std::string_view kIntegrationKind = "integration";
inline constexpr std::string_view kScratchKind = "scratch";

struct PhaseSpec {
    std::string name {};
    PhaseKind kind = PhaseKind::Exploration;
    std::string instruction {};
    std::vector<std::string> consumes {};
    std::vector<std::string> produces {};

    [[nodiscard]] bool consumes_kind(std::string_view artifact_kind) const;
    [[nodiscard]] bool produces_kind(std::string_view artifact_kind) const;

    friend bool operator==(const PhaseSpec&, const PhaseSpec&) = default;
};

struct WorkflowDefinition {
    std::string id {};
    std::vector<PhaseSpec> phases {};

    // The first phase whose name has exactly these bytes.
    [[nodiscard]] const PhaseSpec* phase(std::string_view name) const;

    friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};

// Reads the JSON form without any check. The error is the reading error's text ("missing field
// `consumes`"); callers wrap it.
[[nodiscard]] std::expected<WorkflowDefinition, std::string> read_workflow_definition_json(const nlohmann::json& value);

// Reads the JSON form and runs the structural checks: `DefinitionCodec` ("decoding the workflow
// definition", the reading error as cause) or `InvalidDefinition`.
[[nodiscard]] std::expected<WorkflowDefinition, engine::WorkflowEngineError> decode_workflow_definition(const nlohmann::json& value);
// The same for the value a `workflow.composed` event carries.
[[nodiscard]] std::expected<WorkflowDefinition, engine::WorkflowEngineError> decode_workflow_definition(const zerudur_events::schema::JsonValue& value);

// {"id":…,"phases":[{"name","kind","instruction","consumes","produces"}…]}; no check runs.
[[nodiscard]] std::expected<nlohmann::json, engine::WorkflowEngineError> encode_workflow_definition(const WorkflowDefinition& definition);
// The same as the value a `workflow.composed` event carries.
[[nodiscard]] std::expected<zerudur_events::schema::JsonValue, engine::WorkflowEngineError> encode_workflow_definition_value(const WorkflowDefinition& definition);

} // namespace duridov_ezedidod::definition
