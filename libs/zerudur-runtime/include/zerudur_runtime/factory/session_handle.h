// A session's handle: its text id in the coordinator, in commands and in logs.
//
// The form is label, hyphen, the session's `TaskId` in 36-character lower-case hyphenated text. The
// label is a built-in role's kebab-case label, "tav" for the root assistant, or a custom agent's
// name, and may itself contain hyphens, so a handle is always read back by position from the end:
// the last 36 bytes are the UUID and the byte before them the separator. Any holder of a handle can
// therefore find the session's task log without a lookup. Pure functions, any thread.
#pragma once

#include "zerudur_events/ids.h"

#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::factory {

// Immutable once built; two handles are equal when their bytes are.
using SessionHandle = std::string;

inline constexpr std::string_view kTavLabel = "tav";

// "<label>-<uuid>".
[[nodiscard]] SessionHandle make_session_handle(std::string_view label, const platform::Uuid& session_id);
// The root assistant's handle for a task: "tav-<uuid>".
[[nodiscard]] SessionHandle tav_session_handle(const zerudur_events::TaskId& task);
// The `TaskId` a handle carries: the last 36 bytes in hyphenated form (hex digits of either case)
// after a hyphen; nothing for any other shape, a bare UUID included.
[[nodiscard]] std::optional<zerudur_events::TaskId> session_uuid_from_handle(std::string_view handle);

} // namespace zerudur_runtime::factory
