#include "redozuv_ivadidad/presets.h"

#include "redozuv_ivadidad/load_note.h"
#include "platform/utf8.h"

#include <fmt/format.h>

namespace redozuv_ivadidad {

namespace {

struct PresetInfo {
    PresetId id;
    std::string_view name;
    std::string_view title;
    std::string_view blurb;
};

constexpr std::array<PresetInfo, kPresetCount> kPresets = {{
    {PresetId::Minimum, "minimum", "I'm broke", "Minimum: the cheapest model that can still do the job, everywhere."},
    {PresetId::Cheaper, "cheaper", "I have some money", "Cheaper: budget models throughout, and what you get out of the box."},
    {PresetId::Balanced, "balanced", "I'm comfortable", "Balanced: the coordination roles step up to frontier models."},
    {PresetId::Better, "better", "What's money?", "Premium: expensive frontier models on the roles that benefit most."},
    {PresetId::OpenaiPlan, "openai_plan", "OpenAI Subscription", "Subscription: OpenAI models for every role through your connected plan."},
}};

struct ModelPair {
    std::string_view model;
    std::string_view upstream;
};

// The model and upstream pairs the preset tables use, by letter.
constexpr std::array<ModelPair, 14> kPairs = {{
    {"~deepseek/deepseek-v4-flash-latest", "novita/fp8"}, // A
    {"~x-ai/grok-latest", "xai/zdr"},                     // B
    {"openai/gpt-5.6-luna-pro", "openai"},                // C
    {"openai/gpt-5.6-luna", "openai"},                    // D
    {"~moonshotai/kimi-latest", "moonshotai/mxfp4"},      // E
    {"openai/gpt-5.6-terra", "openai"},                   // F
    {"~anthropic/claude-opus-latest", "anthropic"},       // G
    {"openai/gpt-5.6-sol", "openai"},                     // H
    {"~anthropic/claude-fable-latest", "anthropic"},      // I
    {"openai/gpt-5.6-sol-pro", "openai"},                 // J
    {"openai/gpt-5.6-terra-pro", "openai"},               // K
    {"gpt-5.6-luna", "chatgpt"},                          // L
    {"gpt-5.6-sol", "chatgpt"},                           // M
    {"gpt-5.6-terra", "chatgpt"},                         // N
}};

struct Cell {
    char pair;
    std::string_view effort;
};

// One row per role in role order; columns minimum, cheaper, balanced, better, openai_plan.
constexpr std::array<std::array<Cell, kPresetCount>, kModelRoleCount> kTable = {{
    {{{'A', "high"}, {'A', "high"}, {'A', "max"}, {'A', "max"}, {'L', "high"}}},       // tav
    {{{'B', "medium"}, {'B', "high"}, {'G', "high"}, {'I', "high"}, {'M', "high"}}},    // orchestrator
    {{{'C', "max"}, {'C', "max"}, {'F', "high"}, {'J', "xhigh"}, {'N', "max"}}},       // leader
    {{{'D', "max"}, {'D', "max"}, {'H', "high"}, {'H', "max"}, {'M', "high"}}},        // planner
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'K', "max"}, {'M', "high"}}},         // designer
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'L', "max"}}},          // implementer
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'L', "high"}}},     // researcher
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'N', "high"}}},     // design_reviewer
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'N', "high"}}},     // plan_reviewer
    {{{'A', "max"}, {'E', "max"}, {'E', "max"}, {'G', "max"}, {'M', "high"}}},         // auditor
    {{{'A', "max"}, {'F', "high"}, {'F', "high"}, {'F', "max"}, {'M', "high"}}},       // inspector
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'L', "high"}}},         // tester
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'N', "high"}}},         // party_pooper
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'L', "max"}}},          // detective
    {{{'A', "low"}, {'A', "low"}, {'A', "low"}, {'A', "low"}, {'L', "high"}}},         // documenter
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'K', "max"}, {'M', "high"}}},         // ui_designer
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'I', "high"}, {'M', "max"}}},         // bug_hunter
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'G', "max"}, {'L', "max"}}},          // all_rounder
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'L', "high"}}},     // verifier
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'K', "max"}, {'N', "max"}}},          // plan_verifier
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'K', "max"}, {'N', "max"}}},          // design_verifier
    {{{'A', "low"}, {'A', "low"}, {'A', "low"}, {'A', "low"}, {'L', "medium"}}},       // explorer
    {{{'A', "low"}, {'A', "low"}, {'A', "low"}, {'A', "low"}, {'L', "high"}}},         // cheap_coder
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'H', "xhigh"}, {'M', "max"}}},        // audit_runner
    {{{'B', "high"}, {'B', "high"}, {'B', "high"}, {'G', "max"}, {'M', "max"}}},        // adjudicator
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'L', "low"}}},          // workflow_reviewer
    {{{'A', "max"}, {'A', "max"}, {'A', "max"}, {'A', "max"}, {'L', "high"}}},         // custom_agent
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'L', "low"}}},      // observer
    {{{'A', "high"}, {'A', "high"}, {'A', "high"}, {'A', "high"}, {'N', "max"}}},      // consolidator
    {{{'D', "low"}, {'D', "low"}, {'D', "low"}, {'D', "low"}, {'L', "low"}}},          // auto_mode_safety
}};

bool has_control_character(std::string_view name)
{
    for (std::size_t offset = 0; offset < name.size();) {
        const auto [c, length] = platform::decode_utf8_lossy(name.substr(offset));
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return true;
        offset += length;
    }
    return false;
}

std::string note_subject_for_name(std::string_view trimmed_name)
{
    if (trimmed_name.empty())
        return "(unnamed setup)";
    return std::string(platform::first_utf8_scalars(trimmed_name, kMaxSetupNameChars));
}

} // namespace

std::string_view preset_id_name(PresetId id) { return kPresets[static_cast<std::size_t>(id)].name; }

std::optional<PresetId> parse_preset_id(std::string_view name)
{
    for (const auto& preset : kPresets)
        if (preset.name == name)
            return preset.id;
    return std::nullopt;
}

RoleBindings setup_preset_bindings(std::size_t index)
{
    std::size_t column = index < kPresetCount - 1 ? index : kPresetCount - 1;
    EndpointKind kind = column == kPresetCount - 1 ? EndpointKind::OpenaiPlan : EndpointKind::Openrouter;
    RoleBindings bindings;
    for (ModelRole role : all_model_roles()) {
        const Cell& cell = kTable[static_cast<std::size_t>(role)][column];
        const ModelPair& pair = kPairs[static_cast<std::size_t>(cell.pair - 'A')];
        bindings[role] = ModelBinding{
            .model = std::string(pair.model),
            .upstream = std::string(pair.upstream),
            .effort = std::string(cell.effort),
            .kind = kind,
        };
    }
    return bindings;
}

std::vector<SetupPreset> setup_presets()
{
    std::vector<SetupPreset> presets;
    presets.reserve(kPresetCount);
    for (std::size_t index = 0; index < kPresetCount; ++index) {
        const PresetInfo& info = kPresets[index];
        presets.push_back(SetupPreset{
            .id = info.id,
            .name = std::string(info.title),
            .blurb = std::string(info.blurb),
            .is_default = index == kDefaultPresetIndex,
            .bindings = setup_preset_bindings(index),
        });
    }
    return presets;
}

void fill_unset_role_bindings(RoleBindings& bindings)
{
    RoleBindings defaults = setup_preset_bindings(kDefaultPresetIndex);
    for (auto& [role, fallback] : defaults) {
        auto found = bindings.find(role);
        if (found == bindings.end() || !found->second.is_complete())
            bindings[role] = std::move(fallback);
    }
}

std::optional<PresetId> matching_preset(const RoleBindings& bindings)
{
    for (std::size_t index = 0; index < kPresetCount; ++index)
        if (setup_preset_bindings(index) == bindings)
            return kPresets[index].id;
    return std::nullopt;
}

std::string SavedSetupError::to_string() const
{
    switch (kind) {
    case SavedSetupErrorKind::EmptyName:
        return "a saved setup needs a name";
    case SavedSetupErrorKind::NameTooLong:
        return fmt::format("a setup name cannot be longer than {} characters", kMaxSetupNameChars);
    case SavedSetupErrorKind::ControlCharInName:
        return "a setup name cannot contain line breaks or control characters";
    case SavedSetupErrorKind::DuplicateName:
        return fmt::format("there is already a setup named `{}`", setup);
    case SavedSetupErrorKind::MissingRole:
        return fmt::format("setup `{}` does not bind {} — a setup must bind every role", setup, role);
    case SavedSetupErrorKind::IncompleteBinding:
        return fmt::format("setup `{}` binds {} to a model with no provider — a saved setup must be complete", setup, role);
    case SavedSetupErrorKind::InvalidBinding:
        return fmt::format("setup `{}` has an invalid binding for {}: {}", setup, role, message);
    }
    return {};
}

void normalize_saved_setup(SavedSetup& setup)
{
    setup.name = std::string(platform::trim_unicode_whitespace(setup.name));
    for (auto& [role, binding] : setup.bindings)
        (void)normalize_binding(binding);
}

std::expected<void, SavedSetupError> validate_saved_setup(const SavedSetup& setup)
{
    std::string name(platform::trim_unicode_whitespace(setup.name));
    auto fail = [&](SavedSetupErrorKind kind, ModelRole role = ModelRole::Tav, std::string message = {}) {
        bool names_role = kind == SavedSetupErrorKind::MissingRole || kind == SavedSetupErrorKind::IncompleteBinding
            || kind == SavedSetupErrorKind::InvalidBinding;
        return std::unexpected(SavedSetupError{
            .kind = kind,
            .setup = name,
            .role = names_role ? std::string(role_slug(role)) : std::string(),
            .message = std::move(message),
        });
    };
    if (name.empty())
        return fail(SavedSetupErrorKind::EmptyName);
    if (platform::count_utf8_scalars(name) > kMaxSetupNameChars)
        return fail(SavedSetupErrorKind::NameTooLong);
    if (has_control_character(name))
        return fail(SavedSetupErrorKind::ControlCharInName);
    for (ModelRole role : all_model_roles()) {
        auto found = setup.bindings.find(role);
        if (found == setup.bindings.end())
            return fail(SavedSetupErrorKind::MissingRole, role);
        const ModelBinding& binding = found->second;
        if (!binding.is_complete())
            return fail(SavedSetupErrorKind::IncompleteBinding, role);
        if (auto valid = is_valid_model_slug(binding.model); !valid)
            return fail(SavedSetupErrorKind::InvalidBinding, role, display_text(valid.error()));
        if (auto valid = is_valid_upstream(binding.upstream); !valid)
            return fail(SavedSetupErrorKind::InvalidBinding, role, display_text(valid.error()));
    }
    return {};
}

std::expected<void, SavedSetupError> validate_saved_setups(const std::vector<SavedSetup>& setups)
{
    std::set<std::string> seen;
    for (const SavedSetup& setup : setups) {
        if (auto valid = validate_saved_setup(setup); !valid)
            return valid;
        std::string name(platform::trim_unicode_whitespace(setup.name));
        if (!seen.insert(name).second)
            return std::unexpected(SavedSetupError{.kind = SavedSetupErrorKind::DuplicateName, .setup = name, .role = {}, .message = {}});
    }
    return {};
}

std::optional<LoadNote> accept_saved_setup(SavedSetup& setup, const RoleBindings& reference, std::set<std::string>& names)
{
    normalize_saved_setup(setup);
    for (const auto& [role, fallback] : reference) {
        auto found = setup.bindings.find(role);
        if (found == setup.bindings.end() || !found->second.is_complete())
            setup.bindings[role] = fallback;
    }
    std::expected<void, SavedSetupError> verdict = validate_saved_setup(setup);
    if (verdict && !names.insert(setup.name).second)
        verdict = std::unexpected(SavedSetupError{.kind = SavedSetupErrorKind::DuplicateName, .setup = setup.name, .role = {}, .message = {}});
    if (verdict)
        return std::nullopt;
    return LoadNote{.subject = note_subject_for_name(setup.name), .message = verdict.error().to_string()};
}

std::vector<LoadNote> retain_saved_setups(std::vector<SavedSetup>& setups)
{
    const RoleBindings reference = setup_preset_bindings(kDefaultPresetIndex);
    std::set<std::string> names;
    std::vector<LoadNote> notes;
    std::vector<SavedSetup> kept;
    kept.reserve(setups.size());
    for (SavedSetup& setup : setups) {
        if (auto note = accept_saved_setup(setup, reference, names))
            notes.push_back(std::move(*note));
        else
            kept.push_back(std::move(setup));
    }
    setups = std::move(kept);
    return notes;
}

} // namespace redozuv_ivadidad
