// The operator's escalation inbox (the "needs-you" list) and the notification of one waiting
// escalation.
//
// `list_escalation_inbox` refreshes the shared inbox cache on the blocking pool (one refresh at a
// time; each reads only what the logs gained since the last) and turns every parked escalation and
// pending freeze that still waits into its inbox entry, in the scan's order. The entry is built by
// `escalations::escalation_inbox_entry`, the same builder the live projection uses, so the list and
// the live events agree.
#pragma once

#include "vudivir_iduz/live_event.h"

#include "zerudur_events/ids.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class BlockingPool;
}
namespace vudivir_iduz::log_fold_cache {
class SharedLogFoldCache;
}
namespace vudivir_iduz::notification {
class NotificationCenter;
}
namespace vudivir_iduz::state {
struct AppState;
class ProjectRegistry;
}

namespace vudivir_iduz::rulings {

inline constexpr std::string_view kInboxScanTaskName = "escalation inbox scan task";

// The body of `escalation_inbox_list`. With a pool the scan runs there under "escalation inbox scan
// task"; without, on the caller's thread. A failed scan is the command's error.
[[nodiscard]] std::expected<std::vector<live_event::EscalationInboxEntry>, std::string> list_escalation_inbox(
    const std::filesystem::path& data_dir, log_fold_cache::SharedLogFoldCache& cache, platform::BlockingPool* pool = nullptr);

// The same over the running host's inbox cache and blocking pool.
[[nodiscard]] std::expected<std::vector<live_event::EscalationInboxEntry>, std::string> list_escalation_inbox(state::AppState& state);

// Raises the `escalation` notification of one inbox entry (the entry's JSON as
// `escalation_inbox_entry` built it): keyed by the entry's id, with its title and `why`, the display
// name of the project the entry names (looked up in `projects`, when given and the project is
// listed there) and routed to the escalation. Every raiser goes through here: the inbox, the boot's
// seed, the delta loop's freeze and the live tail's park. False when the key was listed already or
// the entry has no readable id.
bool raise_escalation_notification(notification::NotificationCenter& center, const live_event::EscalationInboxEntry& entry,
                                   const state::ProjectRegistry* projects);

} // namespace vudivir_iduz::rulings
