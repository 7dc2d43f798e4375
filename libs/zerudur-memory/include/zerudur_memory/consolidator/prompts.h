// What the two consolidator passes tell their model: the fixed instructions (the system text) and
// the one JSON document that describes the work (the user text), plus the abort notices a pass
// records when it ends without a result. Pure; any thread.
#pragma once

#include "zerudur_memory/consolidator/oneshot.h"

#include "vaziror_ururu/memory/consolidation_checks.h"
#include "zerudur_events/schema/payload.h"

#include <string>
#include <string_view>
#include <vector>

namespace zerudur_memory::consolidator {

// Pre-pass row contents longer than this many characters are cut, with a line saying how much.
inline constexpr std::size_t kPreRowContentLimit = 8000;

[[nodiscard]] std::string_view pre_consolidator_prompt();
[[nodiscard]] std::string_view final_pass_prompt();

// Pretty-printed JSON, keys in byte order: `project_scope` and `short_rows`.
[[nodiscard]] std::string build_pre_pass_input(std::string_view project_scope, const std::vector<vaziror_ururu::memory::ShortRow>& rows);
// `existing_long_index`, `pending_drafts`, `project_scope`.
[[nodiscard]] std::string build_final_pass_input(std::string_view project_scope, const std::vector<vaziror_ururu::memory::PendingDraft>& drafts,
    std::string_view existing_long_index);

// "safety: " and the whole display text for a safety abort; every other error's display text.
[[nodiscard]] std::string consolidation_abort_reason(const OneshotError& error);
[[nodiscard]] std::vector<zerudur_events::schema::EventPayload> consolidation_aborted_events(std::string claim_id, std::string reason);

} // namespace zerudur_memory::consolidator
