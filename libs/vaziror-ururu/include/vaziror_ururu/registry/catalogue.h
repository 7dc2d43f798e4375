// The built-in tool catalogue: how a session's standard registry is assembled from the tools this
// crate builds, and the builder steps that add the optional ones.
//
// The session factory calls `new_standard_registry` first, then the `with_` steps its role needs, then
// further `register_tool` calls, and finally fills the enabled names. Each step takes the registry by
// value and returns it; a step whose condition is not met returns it unchanged. Nothing here fails:
// every constructor builds only in-memory values.
#pragma once

#include "vaziror_ururu/collab/bus_sender.h"
#include "vaziror_ururu/exec/background_jobs.h"
#include "vaziror_ururu/registry/tool_registry.h"

#include <memory>

namespace vaziror_ururu::registry {

// The base tools, in registration order: `Read`, `Write`, `Edit`, then `Bash` over `jobs`, the
// session's background jobs. `jobs` is borrowed: the factory creates the table, sets its completion
// sink and hands it to the session's task, which owns it and outlives every call of its tools.
[[nodiscard]] ToolRegistry new_standard_registry(exec::BackgroundJobs& jobs);

// Registers the message tool twice over `bus`: as `SendMessage` and as `Ack`. Without a bus the
// registry is returned unchanged.
[[nodiscard]] ToolRegistry with_send_message(ToolRegistry registry, std::shared_ptr<collab::BusSender> bus);

// Registers `AskUserQuestion` when `enabled`.
[[nodiscard]] ToolRegistry with_ask_user_question(ToolRegistry registry, bool enabled);

} // namespace vaziror_ururu::registry
