// The operator's dismissal of a notification (the `notification_dismiss` command's host side): the
// center removes it, and the condition behind a `credit` or `safety` notice is acknowledged so that
// its watcher starts counting afresh instead of raising the same notice again at once. A `cloud`
// dismissal hands its key back for the cloud commands to acknowledge the failed operation it names.
#pragma once

#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/safety_degrade/health.h"

#include <optional>

namespace vudivir_iduz::safety_degrade {

// The removed notification and its key, or nothing for an id that is not listed (then nothing is
// acknowledged).
std::optional<notification::DismissedNotification> dismiss_notification(notification::NotificationCenter& center, CreditHealth& credit,
                                                                         SafetyScreenHealth& safety, std::uint64_t id);

} // namespace vudivir_iduz::safety_degrade
