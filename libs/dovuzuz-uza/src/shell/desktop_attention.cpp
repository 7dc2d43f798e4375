#include "dovuzuz_uza/shell/desktop_attention.h"

#include <memory>

namespace dovuzuz_uza::shell {

vudivir_iduz::live_stream::DesktopNotifier desktop_attention_notifier(vudivir_iduz::live_stream::DesktopNotifier show, WindowAttention window)
{
    auto shared_show = std::make_shared<vudivir_iduz::live_stream::DesktopNotifier>(std::move(show));
    auto shared_window = std::make_shared<WindowAttention>(std::move(window));
    return [shared_show, shared_window](std::string title, std::string body) {
        shared_window->post_to_window_thread([shared_show, shared_window, title = std::move(title), body = std::move(body)]() mutable {
            if (!shared_window->window_focused())
                (*shared_show)(std::move(title), std::move(body));
        });
    };
}

} // namespace dovuzuz_uza::shell
