// What the gate reads of a pending tool call: the call's `PermissionSubject`, which the tools compute
// from the raw arguments (the tools own what a call touches; the gate only judges it), and the few
// facts of the call's context the gate needs. Plain values; any thread.
#pragma once

#include <optional>
#include <string>

#include "vaziror_ururu/tool.h"
#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_automode {

using vaziror_ururu::PermissionSubject;
namespace subject = vaziror_ururu::subject;

// The facts of one call's tool context that the gate reads.
struct GateContext {
    std::string working_directory;            // absolute
    std::optional<std::string> workspace_root; // absent: the agent works under the machine scope
    std::string handle;                        // the acting agent
    zerudur_events::schema::SenderRole structural_role = zerudur_events::schema::SenderRole::Worker;
};

} // namespace zerudur_automode
