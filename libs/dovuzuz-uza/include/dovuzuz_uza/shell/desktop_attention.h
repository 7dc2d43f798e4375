// The desktop attention notifier the setup step gives the live stream: each raised notification
// shows on the desktop unless the operator is looking at the window. The hub calls it under its
// publish lock, so it only posts the check to the window's thread and returns.
//
// Questions to the operator are shown by the host's human edge itself, once per new question; the
// hub leaves their `ask` notifications to it, so a question makes one pop-up, not two.
#pragma once

#include <vudivir_iduz/live_stream.h>

#include <functional>

namespace dovuzuz_uza::shell {

struct WindowAttention {
    // Runs work on the window's thread later; never waits.
    std::function<void(std::move_only_function<void()>)> post_to_window_thread;
    // Whether the main window has the input focus; called on the window's thread.
    std::function<bool()> window_focused;
};

[[nodiscard]] vudivir_iduz::live_stream::DesktopNotifier desktop_attention_notifier(vudivir_iduz::live_stream::DesktopNotifier show,
    WindowAttention window);

} // namespace dovuzuz_uza::shell
