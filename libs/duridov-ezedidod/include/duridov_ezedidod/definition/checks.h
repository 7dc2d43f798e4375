// The rules a workflow definition must obey, each violation reported as one complete sentence.
//
// Structural checks (ids, names, instructions, artifact kinds, producer-before-consumer flow) run at
// every decode. Phase-order rules (which kinds of phase, in which order, which artifacts are reviewed
// and consumed by whom) run when a workflow is composed or revised: a stored definition that breaks
// them still decodes. Checks never stop at the first violation; the joined list becomes one
// `InvalidDefinition` error. Pure functions; any thread.
#pragma once

#include "duridov_ezedidod/definition/workflow_definition.h"

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace duridov_ezedidod::definition {

// "must be a lowercase kebab slug — `a-z`/`0-9` words separated by single `-`"
[[nodiscard]] std::string_view slug_rule_text();

// Nothing for a valid slug, else a predicate to follow the name of what was tested ("is blank — it
// must be …"). Workflow ids and artifact kinds pass it before they name a folder.
[[nodiscard]] std::optional<std::string> validate_workflow_slug(std::string_view text);

// The structural violations, in the order of the checks.
[[nodiscard]] std::vector<std::string> check_workflow_ids(const WorkflowDefinition& definition);

// None: success; one: that text; more: "{n} violations:\n- {first}\n- {…}".
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> violations_to_result(const std::vector<std::string>& violations);

// The phase-order violations for phases whose first `entered_prefix` were already entered.
[[nodiscard]] std::vector<std::string> validate_workflow_definition(std::span<const PhaseSpec> phases, std::size_t entered_prefix);

// The complete check of a composed or merged definition.
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> validate_workflow_revision(const WorkflowDefinition& definition, std::size_t entered_prefix);
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> validate_new_workflow(const WorkflowDefinition& definition);

} // namespace duridov_ezedidod::definition
