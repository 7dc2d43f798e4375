#include "vudivir_iduz/safety_degrade/notification_dismissal.h"

namespace vudivir_iduz::safety_degrade {

std::optional<notification::DismissedNotification> dismiss_notification(notification::NotificationCenter& center, CreditHealth& credit,
                                                                         SafetyScreenHealth& safety, std::uint64_t id)
{
    auto dismissed = center.dismiss(id);
    if (!dismissed)
        return std::nullopt;
    switch (dismissed->notification.kind) {
    case notification::NotificationKind::Credit:
        credit.acknowledge();
        break;
    case notification::NotificationKind::Safety:
        safety.acknowledge();
        break;
    default:
        break;
    }
    return dismissed;
}

} // namespace vudivir_iduz::safety_degrade
