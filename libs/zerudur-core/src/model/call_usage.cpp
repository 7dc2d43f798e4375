#include "zerudur_core/model/call_usage.h"

namespace zerudur_core::model {

FinishReason finish_reason_from_code(std::uint8_t code)
{
    if (code > static_cast<std::uint8_t>(FinishReason::Other))
        return FinishReason::Other;
    return static_cast<FinishReason>(code);
}

std::string_view finish_reason_name(FinishReason reason)
{
    switch (reason) {
    case FinishReason::Stop:
        return "Stop";
    case FinishReason::Length:
        return "Length";
    case FinishReason::ToolCalls:
        return "ToolCalls";
    case FinishReason::ContentFilter:
        return "ContentFilter";
    case FinishReason::Other:
        return "Other";
    }
    return "Other";
}

} // namespace zerudur_core::model
