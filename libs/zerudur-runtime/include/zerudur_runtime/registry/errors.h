// The coordinator registry's two errors.
//
// `StandUpError` is the error of everything that touches projects, the roster and the registry's
// logs (stand-up, resume, despawn, pause, archive, the project lifecycle); `RegistryError` the error
// of handing input to one session (waking it, stopping it, delivering the operator's message). Texts
// are fixed and complete; an underlying error is the cause, never repeated in the text. The host
// turns them into the answers of interface commands, so the texts are what the operator reads.
#pragma once

#include "platform/cause.h"
#include "zerudur_events/ids.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zerudur_runtime::registry {

enum class StandUpErrorKind : std::uint8_t { Index, UnknownProject, ProjectMissing, ProjectArchived, NoSuchSession, Runtime };

struct StandUpError {
    StandUpErrorKind kind = StandUpErrorKind::Runtime;
    // Index: the project authority's own text; Runtime: the complete message.
    std::string message {};
    zerudur_events::ProjectId project {}; // the three project kinds
    std::string handle {};                // NoSuchSession
    platform::Cause cause {};             // Index and Runtime, when there is an underlying error

    [[nodiscard]] static StandUpError index(std::string authority_text, platform::Cause cause = nullptr);
    [[nodiscard]] static StandUpError unknown_project(const zerudur_events::ProjectId& project);
    [[nodiscard]] static StandUpError project_missing(const zerudur_events::ProjectId& project);
    [[nodiscard]] static StandUpError project_archived(const zerudur_events::ProjectId& project);
    [[nodiscard]] static StandUpError no_such_session(std::string handle);
    [[nodiscard]] static StandUpError runtime(std::string message, platform::Cause source = nullptr);

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string debug_string() const;
};

enum class RegistryErrorKind : std::uint8_t { NoSuchSession, Closed, Frozen, WakeFailed, Refused };

struct RegistryError {
    RegistryErrorKind kind = RegistryErrorKind::Refused;
    std::string handle {};  // every kind but Refused
    std::string sentence {}; // Refused: the refusing check's complete sentence
    std::shared_ptr<const StandUpError> source {}; // WakeFailed: the failed resume
    platform::Cause cause {}; // WakeFailed: the source rendered as a cause

    [[nodiscard]] static RegistryError no_such_session(std::string handle);
    [[nodiscard]] static RegistryError closed(std::string handle);
    [[nodiscard]] static RegistryError frozen(std::string handle);
    [[nodiscard]] static RegistryError wake_failed(StandUpError source, std::string handle);
    [[nodiscard]] static RegistryError refused(std::string sentence);

    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string debug_string() const;
};

} // namespace zerudur_runtime::registry
