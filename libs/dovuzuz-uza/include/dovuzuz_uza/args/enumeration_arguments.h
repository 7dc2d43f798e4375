// Command arguments that name one value of a short fixed list (the presence flag, a provider plan,
// a permission posture, the operator's ruling), read by the one rule of unit enumerations: a JSON
// string naming the value exactly (letter case counts), or an object whose only key names it with a
// null value. An object with another number of keys expects "map with a single key"; any other JSON
// kind expects "string or map"; an unknown name lists the names in declaration order.
//
// `OperatorResolution` has one form, which carries data: an object with the single key
// `Adjudication` whose value is an `AdjudicationVerdict` (`Proceed` or `Abort`); the bare string
// `Adjudication` expects a "newtype variant".
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <vudivir_iduz/live_event.h>
#include <zerudur_events/schema/common.h>
#include <zerudur_events/schema/escalation.h>
#include <zerudur_events/schema/run.h>

#include <array>
#include <optional>
#include <string_view>

namespace dovuzuz_uza::args {

using vudivir_iduz::live_event::Presence;
using zerudur_events::schema::AdjudicationVerdict;
using zerudur_events::schema::OperatorResolution;
using zerudur_events::schema::PermissionMode;
using zerudur_events::schema::PlanProvider;

inline constexpr std::array<std::string_view, 2> kPresenceNames = { "present", "absent" };
inline constexpr std::array<std::string_view, 4> kPlanProviderNames = { "openai", "xai", "kimi", "minimax" };
inline constexpr std::array<std::string_view, 2> kAdjudicationVerdictNames = { "Proceed", "Abort" };
inline constexpr std::array<std::string_view, 1> kOperatorResolutionNames = { "Adjudication" };
inline constexpr std::array<std::string_view, 3> kPermissionModeNames = { "auto", "rules_only", "accept_all" };

// The value codecs, for tables and for the readers below.
inline constexpr auto kPresence = platform::codec::unit_enum<Presence>(kPresenceNames);
inline constexpr auto kPlanProvider = platform::codec::unit_enum<PlanProvider>(kPlanProviderNames);
inline constexpr auto kAdjudicationVerdict = platform::codec::unit_enum<AdjudicationVerdict>(kAdjudicationVerdictNames);
inline constexpr auto kPermissionMode = platform::codec::unit_enum<PermissionMode>(kPermissionModeNames);

struct OperatorResolutionCodec {
    using Value = OperatorResolution;
    [[nodiscard]] platform::codec::Status read_value(const JsonValue& value, OperatorResolution& out) const;
};
inline constexpr OperatorResolutionCodec kOperatorResolution {};

// `presence` of presence_set.
[[nodiscard]] std::expected<Presence, ArgumentError> read_presence(const CommandArguments& arguments);
// `provider` of plan_connect_device_start, plan_connect_cancel, plan_disconnect and plan_status.
[[nodiscard]] std::expected<PlanProvider, ArgumentError> read_plan_provider(const CommandArguments& arguments);
// `resolution` of submit_ruling.
[[nodiscard]] std::expected<OperatorResolution, ArgumentError> read_operator_resolution(const CommandArguments& arguments);
// `mode` of permission_mode_set: required.
[[nodiscard]] std::expected<PermissionMode, ArgumentError> read_permission_mode(const CommandArguments& arguments);
// `mode` of session_permission_mode_set: absent or null gives none (the chat's own posture is cleared).
[[nodiscard]] std::expected<std::optional<PermissionMode>, ArgumentError> read_session_permission_mode(const CommandArguments& arguments);

} // namespace dovuzuz_uza::args
