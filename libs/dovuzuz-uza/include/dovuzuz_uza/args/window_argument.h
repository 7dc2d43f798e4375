// The `window` argument of analytics_get and session_spend_get: the host's `AnalyticsWindow`,
// decoded by its one table (vudivir_iduz::views). The parsed value is handed to that table as its
// canonical text (keys sorted, each once), so the argument reads exactly as the record reads.
#pragma once

#include "dovuzuz_uza/args/command_arguments.h"

#include <vudivir_iduz/views/spend_records.h>

namespace dovuzuz_uza::args {

struct AnalyticsWindowCodec {
    using Value = vudivir_iduz::views::AnalyticsWindow;
    [[nodiscard]] platform::codec::Status read_value(const JsonValue& value, vudivir_iduz::views::AnalyticsWindow& out) const;
};

// `window`: required.
[[nodiscard]] std::expected<vudivir_iduz::views::AnalyticsWindow, ArgumentError> read_analytics_window(const CommandArguments& arguments);

} // namespace dovuzuz_uza::args
