#include "zerudur_runtime/registry/errors.h"

#include <fmt/format.h>

namespace zerudur_runtime::registry {

StandUpError StandUpError::index(std::string authority_text, platform::Cause cause)
{
    return {StandUpErrorKind::Index, std::move(authority_text), {}, {}, std::move(cause)};
}

StandUpError StandUpError::unknown_project(const zerudur_events::ProjectId& project)
{
    return {StandUpErrorKind::UnknownProject, {}, project, {}, nullptr};
}

StandUpError StandUpError::project_missing(const zerudur_events::ProjectId& project)
{
    return {StandUpErrorKind::ProjectMissing, {}, project, {}, nullptr};
}

StandUpError StandUpError::project_archived(const zerudur_events::ProjectId& project)
{
    return {StandUpErrorKind::ProjectArchived, {}, project, {}, nullptr};
}

StandUpError StandUpError::no_such_session(std::string handle)
{
    return {StandUpErrorKind::NoSuchSession, {}, {}, std::move(handle), nullptr};
}

StandUpError StandUpError::runtime(std::string message, platform::Cause source)
{
    return {StandUpErrorKind::Runtime, std::move(message), {}, {}, std::move(source)};
}

std::string StandUpError::to_string() const
{
    switch (kind) {
    case StandUpErrorKind::Index:
    case StandUpErrorKind::Runtime:
        return message;
    case StandUpErrorKind::UnknownProject:
        return fmt::format("no project is tracked under {}", project.to_string());
    case StandUpErrorKind::ProjectMissing:
        return fmt::format("project {}'s folder no longer resolves; re-open it before routing work there", project.to_string());
    case StandUpErrorKind::ProjectArchived:
        return fmt::format("project {} is archived; restore it before routing work there", project.to_string());
    case StandUpErrorKind::NoSuchSession:
        return fmt::format("no live or dormant session answers to '{}'", handle);
    }
    return {};
}

std::string StandUpError::debug_string() const
{
    const auto source = cause ? fmt::format("Some({:?})", cause->text) : std::string("None");
    switch (kind) {
    case StandUpErrorKind::Index:
        return fmt::format("Index({:?})", message);
    case StandUpErrorKind::UnknownProject:
        return fmt::format("UnknownProject({})", project.to_string());
    case StandUpErrorKind::ProjectMissing:
        return fmt::format("ProjectMissing({})", project.to_string());
    case StandUpErrorKind::ProjectArchived:
        return fmt::format("ProjectArchived({})", project.to_string());
    case StandUpErrorKind::NoSuchSession:
        return fmt::format("NoSuchSession({:?})", handle);
    case StandUpErrorKind::Runtime:
        return fmt::format("Runtime {{ message: {:?}, source: {} }}", message, source);
    }
    return {};
}

RegistryError RegistryError::no_such_session(std::string handle)
{
    return {RegistryErrorKind::NoSuchSession, std::move(handle)};
}

RegistryError RegistryError::closed(std::string handle)
{
    return {RegistryErrorKind::Closed, std::move(handle)};
}

RegistryError RegistryError::frozen(std::string handle)
{
    return {RegistryErrorKind::Frozen, std::move(handle)};
}

RegistryError RegistryError::wake_failed(StandUpError source, std::string handle)
{
    auto cause = platform::as_cause(source);
    return {RegistryErrorKind::WakeFailed, std::move(handle), {}, std::make_shared<const StandUpError>(std::move(source)),
            std::move(cause)};
}

RegistryError RegistryError::refused(std::string sentence)
{
    return {RegistryErrorKind::Refused, {}, std::move(sentence)};
}

std::string RegistryError::to_string() const
{
    switch (kind) {
    case RegistryErrorKind::NoSuchSession:
        return fmt::format("no standing session answers to handle {}", handle);
    case RegistryErrorKind::Closed:
        return fmt::format("session {} is shutting down; its ingress is closed", handle);
    case RegistryErrorKind::Frozen:
        return fmt::format("session {} is frozen awaiting an operator ruling; resolve the escalation to continue", handle);
    case RegistryErrorKind::WakeFailed:
        return fmt::format("dormant session {} could not be woken to receive the input", handle);
    case RegistryErrorKind::Refused:
        return sentence;
    }
    return {};
}

std::string RegistryError::debug_string() const
{
    switch (kind) {
    case RegistryErrorKind::NoSuchSession:
        return fmt::format("NoSuchSession({:?})", handle);
    case RegistryErrorKind::Closed:
        return fmt::format("Closed({:?})", handle);
    case RegistryErrorKind::Frozen:
        return fmt::format("Frozen({:?})", handle);
    case RegistryErrorKind::WakeFailed:
        return fmt::format("WakeFailed {{ source: {}, handle: {:?} }}", source ? source->debug_string() : std::string(), handle);
    case RegistryErrorKind::Refused:
        return fmt::format("Refused({:?})", sentence);
    }
    return {};
}

} // namespace zerudur_runtime::registry
