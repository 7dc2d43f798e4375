#include "vudivir_iduz/desktop_notifier.h"

#include "platform/log.h"

#include <glib.h>
#include <libnotify/notify.h>

#include <memory>

namespace vudivir_iduz::live_stream {

namespace {

struct PendingNotification {
    std::string application_name;
    std::string title;
    std::string body;
};

// Runs on the main loop's thread, the only thread that touches libnotify.
gboolean show_on_main_loop(gpointer data)
{
    const auto& pending = *static_cast<const PendingNotification*>(data);
    if (!notify_is_initted() && !notify_init(pending.application_name.c_str())) {
        platform::log::warn(kLogTarget, "desktop notifications are unavailable; the notification stays in the interface");
        return G_SOURCE_REMOVE;
    }
    NotifyNotification* notification = notify_notification_new(pending.title.c_str(), pending.body.c_str(), nullptr);
    GError* error = nullptr;
    if (notify_notification_show(notification, &error)) {
        platform::log::debug(kLogTarget, "desktop notification shown");
    } else {
        platform::log::warn(kLogTarget, "could not show a desktop notification; the notification stays in the interface",
                            {{"error", error != nullptr ? error->message : "unknown"}});
        g_clear_error(&error);
    }
    g_object_unref(notification);
    return G_SOURCE_REMOVE;
}

void free_pending(gpointer data)
{
    delete static_cast<PendingNotification*>(data);
}

} // namespace

DesktopNotifier main_loop_desktop_notifier(std::string application_name)
{
    return [application_name = std::move(application_name)](std::string title, std::string body) {
        auto pending = std::make_unique<PendingNotification>(PendingNotification {application_name, std::move(title), std::move(body)});
        // An idle source always runs later on the loop, never inside this call, even when the
        // caller is the main thread itself: the hub must not wait on the notification service.
        GSource* source = g_idle_source_new();
        g_source_set_callback(source, show_on_main_loop, pending.release(), free_pending);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    };
}

} // namespace vudivir_iduz::live_stream
