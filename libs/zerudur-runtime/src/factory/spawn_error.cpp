#include "zerudur_runtime/factory/spawn_error.h"

#include "zerudur_runtime/factory/role_catalogue.h"

#include <fmt/format.h>

namespace zerudur_runtime::factory {

SpawnError SpawnError::child_store(std::string_view step, platform::Cause source)
{
    return {SpawnErrorKind::ChildStore, std::string(step), {}, 0, std::move(source)};
}

SpawnError SpawnError::mechanism(std::string context, platform::Cause source)
{
    return {SpawnErrorKind::Mechanism, std::move(context), {}, 0, std::move(source)};
}

SpawnError SpawnError::unbound_role(std::string_view role)
{
    return {SpawnErrorKind::UnboundRole, {}, std::string(role), 0, nullptr};
}

SpawnError SpawnError::depth_limit(std::uint8_t depth)
{
    return {SpawnErrorKind::DepthLimit, {}, {}, depth, nullptr};
}

std::string SpawnError::to_string() const
{
    switch (kind) {
    case SpawnErrorKind::ChildStore:
        return fmt::format("creating the child task store: {}", context);
    case SpawnErrorKind::Mechanism:
        return fmt::format("spawn mechanism failed: {}", context);
    case SpawnErrorKind::UnboundRole:
        return fmt::format("{} has no model bound — bind it in Settings", role);
    case SpawnErrorKind::DepthLimit:
        return fmt::format("delegation depth limit reached ({} of {}): this agent may not spawn further subagents — do "
                           "the remaining work directly and report back",
                           depth, kDelegationDepthLimit);
    }
    return {};
}

std::string SpawnError::debug_string() const
{
    auto source = cause ? fmt::format("Some({:?})", cause->text) : std::string("None");
    switch (kind) {
    case SpawnErrorKind::ChildStore:
        return fmt::format("ChildStore {{ context: {:?}, source: {:?} }}", context, cause ? cause->text : std::string());
    case SpawnErrorKind::Mechanism:
        return fmt::format("Mechanism {{ context: {:?}, source: {} }}", context, source);
    case SpawnErrorKind::UnboundRole:
        return fmt::format("UnboundRole {{ role: {:?} }}", role);
    case SpawnErrorKind::DepthLimit:
        return fmt::format("DepthLimit {{ depth: {} }}", depth);
    }
    return {};
}

std::string_view fence_kind_name(FenceKind kind)
{
    return kind == FenceKind::HostAdmission ? "HostAdmission" : "ExistingPause";
}

std::string StandupError::to_string() const
{
    switch (kind) {
    case StandupErrorKind::Mechanism:
        return fmt::format("could not launch the Leader: {}", text);
    case StandupErrorKind::ScopePaused:
        return fmt::format("the standup was fenced: {}", text);
    case StandupErrorKind::ResumeSuperseded:
        return fmt::format("the Leader selected for resume was superseded: {}", text);
    case StandupErrorKind::ResumeTargetGone:
        return fmt::format("the Leader selected for resume no longer exists: {}", text);
    case StandupErrorKind::ResumeAlreadyStanding:
        return fmt::format("the Leader selected for resume is already standing: {}", text);
    }
    return {};
}

std::string StandupError::debug_string() const
{
    switch (kind) {
    case StandupErrorKind::Mechanism:
        return fmt::format("Mechanism({:?})", text);
    case StandupErrorKind::ScopePaused:
        return fmt::format("ScopePaused {{ message: {:?}, kind: {} }}", text, fence_kind_name(fence));
    case StandupErrorKind::ResumeSuperseded:
        return fmt::format("ResumeSuperseded({:?})", text);
    case StandupErrorKind::ResumeTargetGone:
        return fmt::format("ResumeTargetGone({:?})", text);
    case StandupErrorKind::ResumeAlreadyStanding:
        return fmt::format("ResumeAlreadyStanding({:?})", text);
    }
    return {};
}

} // namespace zerudur_runtime::factory
