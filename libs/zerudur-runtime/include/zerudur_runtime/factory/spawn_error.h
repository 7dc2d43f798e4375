// Why a session could not be built or started.
//
// `SpawnError` is returned by every step of child-session assembly; `StandupError` when the registry
// launches or resumes a Leader. Both are plain values with fixed display texts that cross threads
// freely: the registry, the assembly tasks, the `Agent` tool (which shows the text to the model that
// asked for the spawn) and background-completion notices carry them. The display text never repeats
// the underlying error; that is the cause, rendered on one line by `platform::render_chain`.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zerudur_runtime::factory {

// Step labels of `SpawnError::child_store`.
inline constexpr std::string_view kStepOpenDormantLogWriter = "open dormant session log writer";

enum class SpawnErrorKind : std::uint8_t { ChildStore, Mechanism, UnboundRole, DepthLimit };

struct SpawnError {
    SpawnErrorKind kind = SpawnErrorKind::Mechanism;
    std::string context {}; // ChildStore: the failed step's label; Mechanism: a short sentence
    std::string role {};    // UnboundRole: the role label the operator sees in Settings
    std::uint8_t depth = 0; // DepthLimit: the spawning session's delegation depth
    platform::Cause cause {}; // always present for ChildStore, optional for Mechanism, never otherwise

    [[nodiscard]] static SpawnError child_store(std::string_view step, platform::Cause source);
    [[nodiscard]] static SpawnError mechanism(std::string context, platform::Cause source = nullptr);
    [[nodiscard]] static SpawnError unbound_role(std::string_view role);
    [[nodiscard]] static SpawnError depth_limit(std::uint8_t depth);

    // "creating the child task store: open event log", "designer has no model bound — …".
    [[nodiscard]] std::string to_string() const;
    // The variant and its fields by name, for logs.
    [[nodiscard]] std::string debug_string() const;
};

enum class FenceKind : std::uint8_t { HostAdmission, ExistingPause };
[[nodiscard]] std::string_view fence_kind_name(FenceKind kind);

enum class StandupErrorKind : std::uint8_t { Mechanism, ScopePaused, ResumeSuperseded, ResumeTargetGone, ResumeAlreadyStanding };

struct StandupError {
    StandupErrorKind kind = StandupErrorKind::Mechanism;
    std::string text {}; // the message, or the session handle of the resume variants
    FenceKind fence = FenceKind::ExistingPause; // ScopePaused only; shown in the debug form alone

    [[nodiscard]] static StandupError mechanism(std::string message) { return {StandupErrorKind::Mechanism, std::move(message)}; }
    [[nodiscard]] static StandupError scope_paused(std::string message, FenceKind fence)
    {
        return {StandupErrorKind::ScopePaused, std::move(message), fence};
    }
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string debug_string() const;
    bool operator==(const StandupError&) const = default;
};

} // namespace zerudur_runtime::factory
