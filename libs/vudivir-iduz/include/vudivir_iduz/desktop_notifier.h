// The desktop notifier the live stream hub is given: it posts each notification to the main loop
// (the GLib default main context, which the window's event loop runs) and returns at once, so the
// hub can call it under its publish lock. On the main loop the notification goes to the desktop's
// notification service; a failure there is logged and changes nothing else (the notification is
// still in the interface).
#pragma once

#include "vudivir_iduz/live_stream.h"

#include <string>

namespace vudivir_iduz::live_stream {

// `application_name`: the name the notification service shows as the sender.
[[nodiscard]] DesktopNotifier main_loop_desktop_notifier(std::string application_name = "Kestrovin");

} // namespace vudivir_iduz::live_stream
