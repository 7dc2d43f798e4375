#include "duridov_ezedidod/definition/workflow_definition.h"

#include "duridov_ezedidod/definition/checks.h"

#include "platform/try.h"
#include "zerudur_events/schema/json_bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace duridov_ezedidod::definition {

namespace {

using engine::WorkflowEngineError;
using Json = nlohmann::json;

struct KindNames {
    PhaseKind kind;
    std::string_view name;
    std::string_view lowercase;
};

constexpr std::array<KindNames, 10> kKindNames {{
    {PhaseKind::Exploration, "Exploration", "exploration"},
    {PhaseKind::Design, "Design", "design"},
    {PhaseKind::Planning, "Planning", "planning"},
    {PhaseKind::Review, "Review", "review"},
    {PhaseKind::Verification, "Verification", "verification"},
    {PhaseKind::Implementation, "Implementation", "implementation"},
    {PhaseKind::Audit, "Audit", "audit"},
    {PhaseKind::Tests, "Tests", "tests"},
    {PhaseKind::Documentation, "Documentation", "documentation"},
    {PhaseKind::Integration, "Integration", "integration"},
}};

// The reading errors follow the usual wording of a typed JSON reader: "invalid type: integer `5`,
// expected a string", "missing field `id`", "invalid length 4, expected struct PhaseSpec with 5
// elements". Nothing depends on the type wording; the length and missing-field forms are fixed.
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
        return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<std::string, std::string> read_string(const Json& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> items;
    items.reserve(value.size());
    for (const auto& item : value)
        items.push_back(KV_TRY(read_string(item)));
    return items;
}

std::string unknown_variant(std::string_view name)
{
    std::string expected;
    for (const auto& entry : kKindNames) {
        if (!expected.empty())
            expected += ", ";
        expected += fmt::format("`{}`", entry.name);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", name, expected);
}

std::expected<PhaseKind, std::string> read_phase_kind(const Json& value)
{
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto kind = phase_kind_from_name(name))
            return *kind;
        return std::unexpected(unknown_variant(name));
    }
    if (value.is_object()) {
        if (value.size() != 1)
            return std::unexpected(invalid_type(value, "enum PhaseKind"));
        const auto entry = value.begin();
        auto kind = phase_kind_from_name(entry.key());
        if (!kind)
            return std::unexpected(unknown_variant(entry.key()));
        if (!entry.value().is_null())
            return std::unexpected(invalid_type(entry.value(), "unit variant"));
        return *kind;
    }
    return std::unexpected(invalid_type(value, "enum PhaseKind"));
}

std::string missing_field(std::string_view name)
{
    return fmt::format("missing field `{}`", name);
}

std::expected<PhaseSpec, std::string> read_phase(const Json& value)
{
    PhaseSpec phase;
    if (value.is_array()) {
        if (value.size() < 5)
            return std::unexpected(fmt::format("invalid length {}, expected struct PhaseSpec with 5 elements", value.size()));
        if (value.size() > 5)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        phase.name = KV_TRY(read_string(value[0]));
        phase.kind = KV_TRY(read_phase_kind(value[1]));
        phase.instruction = KV_TRY(read_string(value[2]));
        phase.consumes = KV_TRY(read_string_list(value[3]));
        phase.produces = KV_TRY(read_string_list(value[4]));
        return phase;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct PhaseSpec"));
    bool name = false, kind = false, instruction = false, consumes = false, produces = false;
    for (const auto& [key, field] : value.items()) {
        if (key == "name") {
            phase.name = KV_TRY(read_string(field));
            name = true;
        } else if (key == "kind") {
            phase.kind = KV_TRY(read_phase_kind(field));
            kind = true;
        } else if (key == "instruction") {
            phase.instruction = KV_TRY(read_string(field));
            instruction = true;
        } else if (key == "consumes") {
            phase.consumes = KV_TRY(read_string_list(field));
            consumes = true;
        } else if (key == "produces") {
            phase.produces = KV_TRY(read_string_list(field));
            produces = true;
        }
    }
    if (!name)
        return std::unexpected(missing_field("name"));
    if (!kind)
        return std::unexpected(missing_field("kind"));
    if (!instruction)
        return std::unexpected(missing_field("instruction"));
    if (!consumes)
        return std::unexpected(missing_field("consumes"));
    if (!produces)
        return std::unexpected(missing_field("produces"));
    return phase;
}

std::expected<std::vector<PhaseSpec>, std::string> read_phases(const Json& value)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<PhaseSpec> phases;
    phases.reserve(value.size());
    for (const auto& element : value)
        phases.push_back(KV_TRY(read_phase(element)));
    return phases;
}

Json encode_phase(const PhaseSpec& phase)
{
    return Json {
        {"name", phase.name},
        {"kind", std::string(phase_kind_name(phase.kind))},
        {"instruction", phase.instruction},
        {"consumes", phase.consumes},
        {"produces", phase.produces},
    };
}

} // namespace

std::string_view phase_kind_name(PhaseKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)].name;
}

std::string_view phase_kind_lowercase(PhaseKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)].lowercase;
}

std::optional<PhaseKind> phase_kind_from_name(std::string_view name)
{
    for (const auto& entry : kKindNames) {
        if (entry.name == name)
            return entry.kind;
    }
    return std::nullopt;
}

bool PhaseSpec::consumes_kind(std::string_view artifact_kind) const
{
    return std::find(consumes.begin(), consumes.end(), artifact_kind) != consumes.end();
}

bool PhaseSpec::produces_kind(std::string_view artifact_kind) const
{
    return std::find(produces.begin(), produces.end(), artifact_kind) != produces.end();
}

const PhaseSpec* WorkflowDefinition::phase(std::string_view name) const
{
    for (const auto& candidate : phases) {
        if (candidate.name == name)
            return &candidate;
    }
    return nullptr;
}

std::expected<WorkflowDefinition, std::string> read_workflow_definition_json(const Json& value)
{
    WorkflowDefinition definition;
    if (value.is_array()) {
        if (value.size() < 2)
            return std::unexpected(fmt::format("invalid length {}, expected struct WorkflowDefinition with 2 elements", value.size()));
        if (value.size() > 2)
            return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        definition.id = KV_TRY(read_string(value[0]));
        definition.phases = KV_TRY(read_phases(value[1]));
        return definition;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "struct WorkflowDefinition"));
    bool id = false, phases = false;
    for (const auto& [key, field] : value.items()) {
        if (key == "id") {
            definition.id = KV_TRY(read_string(field));
            id = true;
        } else if (key == "phases") {
            definition.phases = KV_TRY(read_phases(field));
            phases = true;
        }
    }
    if (!id)
        return std::unexpected(missing_field("id"));
    if (!phases)
        return std::unexpected(missing_field("phases"));
    return definition;
}

std::expected<WorkflowDefinition, WorkflowEngineError> decode_workflow_definition(const Json& value)
{
    auto read = read_workflow_definition_json(value);
    if (!read)
        return std::unexpected(WorkflowEngineError::definition_codec("decoding the workflow definition", std::move(read).error()));
    KV_TRY(violations_to_result(check_workflow_ids(*read)));
    return std::move(*read);
}

std::expected<WorkflowDefinition, WorkflowEngineError> decode_workflow_definition(const zerudur_events::schema::JsonValue& value)
{
    return decode_workflow_definition(zerudur_events::schema::to_wire_json(value));
}

std::expected<Json, WorkflowEngineError> encode_workflow_definition(const WorkflowDefinition& definition)
{
    // Building a JSON tree from valid strings cannot fail; invalid UTF-8 in a text only fails when
    // the tree is written out, which is where the writer's error is caught.
    Json phases = Json::array();
    for (const auto& phase : definition.phases)
        phases.push_back(encode_phase(phase));
    Json encoded {{"id", definition.id}, {"phases", std::move(phases)}};
    try {
        (void)encoded.dump();
    } catch (const Json::exception& error) {
        return std::unexpected(WorkflowEngineError::definition_codec("encoding the workflow definition", error.what()));
    }
    return encoded;
}

std::expected<zerudur_events::schema::JsonValue, WorkflowEngineError> encode_workflow_definition_value(const WorkflowDefinition& definition)
{
    return zerudur_events::schema::from_wire_json(KV_TRY(encode_workflow_definition(definition)));
}

} // namespace duridov_ezedidod::definition
