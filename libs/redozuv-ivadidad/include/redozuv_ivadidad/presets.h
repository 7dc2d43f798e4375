// Built-in setup presets, the record of the preset applied last, and the operator's saved setups.
//
// A setup is one binding per model role. The five presets are constants; saved setups are the
// operator's own, read leniently from settings.json and checked strictly before every save. Preset
// ids are stored in settings.json: never rename or reorder them.
#pragma once

#include "redozuv_ivadidad/model_binding.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad {

struct LoadNote;

enum class PresetId : std::uint8_t { Minimum, Cheaper, Balanced, Better, OpenaiPlan };

inline constexpr std::size_t kPresetCount = 5;
inline constexpr std::size_t kDefaultPresetIndex = 1; // "cheaper"

[[nodiscard]] std::string_view preset_id_name(PresetId id);
[[nodiscard]] std::optional<PresetId> parse_preset_id(std::string_view name);

struct SetupPreset {
    PresetId id;
    std::string name {};
    std::string blurb {};
    bool is_default = false;
    RoleBindings bindings {};
};

// The five presets in their fixed order.
[[nodiscard]] std::vector<SetupPreset> setup_presets();
// Indexes 0 to 3 select minimum, cheaper, balanced and better; any other index the subscription.
[[nodiscard]] RoleBindings setup_preset_bindings(std::size_t index);
// Puts the default preset's binding in place of every missing or half-empty binding.
void fill_unset_role_bindings(RoleBindings& bindings);
// The first preset, in order, whose bindings equal these exactly.
[[nodiscard]] std::optional<PresetId> matching_preset(const RoleBindings& bindings);

struct AppliedPreset {
    PresetId id;
    RoleBindings bindings {};
    std::optional<RoleBindings> dismissed {};
    bool operator==(const AppliedPreset&) const = default;
};

struct SavedSetup {
    std::string name {};
    RoleBindings bindings {};
    // Keys this build does not know, with their values as compact JSON text, written back after
    // `bindings` in key order.
    std::map<std::string, std::string> extra {};
    bool operator==(const SavedSetup&) const = default;
};

inline constexpr std::size_t kMaxSetupNameChars = 64;

enum class SavedSetupErrorKind : std::uint8_t {
    EmptyName,
    NameTooLong,
    ControlCharInName,
    DuplicateName,
    MissingRole,
    IncompleteBinding,
    InvalidBinding,
};

struct SavedSetupError {
    SavedSetupErrorKind kind;
    std::string setup;   // the trimmed name (DuplicateName, MissingRole, IncompleteBinding, InvalidBinding)
    std::string role;    // the role slug (MissingRole, IncompleteBinding, InvalidBinding)
    std::string message; // the field error's text (InvalidBinding)

    [[nodiscard]] std::string to_string() const;
    bool operator==(const SavedSetupError&) const = default;
};

// Trims the name and cleans up every binding, ignoring field errors (the checks report them).
void normalize_saved_setup(SavedSetup& setup);
// Every check but DuplicateName.
[[nodiscard]] std::expected<void, SavedSetupError> validate_saved_setup(const SavedSetup& setup);
// Each setup's checks in order, then no trimmed name may repeat an earlier one.
[[nodiscard]] std::expected<void, SavedSetupError> validate_saved_setups(const std::vector<SavedSetup>& setups);

// Normalises, completes from `reference`, checks and records the name; a setup that fails is to be
// dropped and the note says why.
[[nodiscard]] std::optional<LoadNote> accept_saved_setup(SavedSetup& setup, const RoleBindings& reference,
                                                         std::set<std::string>& names);
// Runs `accept_saved_setup` over the list against the default preset and removes what fails.
[[nodiscard]] std::vector<LoadNote> retain_saved_setups(std::vector<SavedSetup>& setups);

} // namespace redozuv_ivadidad
