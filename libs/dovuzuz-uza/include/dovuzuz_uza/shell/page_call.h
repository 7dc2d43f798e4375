// One call from the page, from the bridge to its answer: the permission check of the window's
// tables, then either the dispatcher (interface commands) or the few shell commands the application
// serves itself. Runs on the window's thread; `settle` may run later on another thread.
#pragma once

#include "dovuzuz_uza/shell/invoke_dispatch.h"
#include "dovuzuz_uza/shell/permissions.h"

#include <functional>
#include <optional>
#include <string>

namespace dovuzuz_uza::shell {

struct ShellServices {
    // Opens a web link with the desktop's handler; called only for addresses in the opener's scope.
    std::function<void(const std::string& url)> open_url;
    // Asks the operator for a folder (the dialog plug-in's `open` with `directory`); `done` gets its
    // absolute path, or none when the operator cancelled. Must not wait for the operator.
    std::function<void(std::string title, std::move_only_function<void(std::optional<std::string>)> done)> choose_folder;
};

void handle_page_call(Dispatcher& dispatcher, const ShellServices& services, std::string command, std::string arguments_json,
    const CallSource& source, Settle settle);

} // namespace dovuzuz_uza::shell
