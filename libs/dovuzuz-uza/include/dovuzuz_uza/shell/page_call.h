// One call from the page, from the bridge to its answer: the permission check of the window's
// tables, then either the dispatcher (interface commands) or the few shell commands the application
// serves itself. Runs on the window's thread; `settle` may run later on another thread.
#pragma once

#include "dovuzuz_uza/shell/invoke_dispatch.h"
#include "dovuzuz_uza/shell/permissions.h"

#include <functional>
#include <string>

namespace dovuzuz_uza::shell {

struct ShellServices {
    // Opens a web link with the desktop's handler; called only for addresses in the opener's scope.
    std::function<void(const std::string& url)> open_url;
};

void handle_page_call(Dispatcher& dispatcher, const ShellServices& services, std::string command, std::string arguments_json,
    const CallSource& source, Settle settle);

} // namespace dovuzuz_uza::shell
