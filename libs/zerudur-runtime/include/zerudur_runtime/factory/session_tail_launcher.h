// The host's session-tail launcher as the runtime sees it: told once of every session that comes up,
// so that the host can follow the session's own log for the interface (its live tail).
//
// The session runner calls `launch` on the session's own task, right before the run begins and
// after the session's log is open, so the start tip it reports is the log's last seq before the run
// appends anything: every event of the run counts as new for the tail. `launch` must not block or
// call back into the runtime; the host only starts a task of its own there. The host installs its
// launcher into the runtime services record (`RuntimeServices::install_session_tail_launcher`); a
// process without one starts no tails.
#pragma once

#include "platform/cancellation.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"

#include <optional>
#include <string>

namespace zerudur_runtime::factory {

struct SessionTailStart {
    std::string handle;
    // The session's memory scope key ("project:<uuid>", "role:tav"), when it has one.
    std::optional<std::string> scope_key;
    // A copy of the session's writer handle: the log's path, last seq and live subscription.
    zerudur_events::writer::EventWriterHandle writer;
    // The log's last seq when the session came up; events above it are new.
    zerudur_events::EventSeq start_tip = 0;
    // Whether the session is a background subagent; unknown for some sessions.
    std::optional<bool> subagent;
    // A clone of the session's cancellation token: the tail ends with it.
    platform::CancellationToken token;
};

class SessionTailLauncher {
public:
    virtual ~SessionTailLauncher() = default;
    virtual void launch(SessionTailStart start) = 0;
};

} // namespace zerudur_runtime::factory
