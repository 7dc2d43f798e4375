// How a session's run ended, as its task reports it to the registry once at the end of every run
// (`StandardCoordinatorRegistry::on_session_exit`). Plain values: the session's task builds one and
// the registry reads it under its roster lock.
#pragma once

#include "zerudur_runtime/registry/roster.h"

#include <cstdint>
#include <string>
#include <variant>

namespace zerudur_runtime::registry {

// The run loop's reason for parking. `ForSession` carries a handle; the other kinds carry nothing.
// Only `Completed`, `Retained` and `AwaitingRuling` change what the roster does with the session.
struct ParkCause {
    enum class Kind : std::uint8_t { ForSession, Completed, Other, Retained, AwaitingRuling };
    Kind kind = Kind::Other;
    SessionHandle session {}; // ForSession only
    bool operator==(const ParkCause&) const = default;
};

namespace session_exit {
// The run parked itself to its log; the session can be woken again.
struct Parked {
    ParkCause cause {};
    bool operator==(const Parked&) const = default;
};
// The run failed; the session stays resumable.
struct Faulted {
    std::string reason;
    bool operator==(const Faulted&) const = default;
};
// The run failed for good.
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
// The session is done for good.
struct Finished {
    bool operator==(const Finished&) const = default;
};
} // namespace session_exit

using SessionExit = std::variant<session_exit::Parked, session_exit::Faulted, session_exit::Failed, session_exit::Finished>;

} // namespace zerudur_runtime::registry
