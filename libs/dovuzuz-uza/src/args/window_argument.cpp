#include "dovuzuz_uza/args/window_argument.h"

#include <vudivir_iduz/views/view_codec.h>

namespace dovuzuz_uza::args {

platform::codec::Status AnalyticsWindowCodec::read_value(const JsonValue& value, vudivir_iduz::views::AnalyticsWindow& out) const
{
    auto window = vudivir_iduz::views::decode_view<vudivir_iduz::views::AnalyticsWindow>(platform::codec::to_json_text(value));
    if (!window) {
        // The text is ours, not the sender's: a position in it would mean nothing to them.
        auto error = std::move(window).error();
        error.position.reset();
        return std::unexpected(std::move(error));
    }
    out = *window;
    return {};
}

std::expected<vudivir_iduz::views::AnalyticsWindow, ArgumentError> read_analytics_window(const CommandArguments& arguments)
{
    return arguments.required("window", AnalyticsWindowCodec {});
}

} // namespace dovuzuz_uza::args
