#include "vudivir_iduz/views/ipc_errors.h"

#include <array>
#include <cmath>
#include <limits>

namespace vudivir_iduz::views {

namespace {

// The one message of each updater code, in the order of the codes. The dash is U+2014.
constexpr std::array<std::string_view, 3> kUpdaterMessages {
    "couldn't check for updates \u2014 try again",
    "no update is staged \u2014 check for updates first",
    "the update could not be installed \u2014 try again",
};

std::string quoted_session(std::string_view prefix, std::string_view id, std::string_view suffix)
{
    std::string text(prefix);
    text += id;
    text += suffix;
    return text;
}

} // namespace

UpdaterIpcError updater_ipc_error(UpdaterErrorCode code)
{
    return {.code = code, .message = std::string(kUpdaterMessages[static_cast<std::size_t>(code)])};
}

MemoryIpcError memory_ipc_error(MemoryErrorCode code, std::string message)
{
    return {.code = code, .message = std::move(message), .retry_after_secs = std::nullopt};
}

MemoryIpcError memory_rate_limited(double wait_seconds)
{
    std::uint32_t seconds = 0;
    if (wait_seconds > 0) {
        const double whole = std::ceil(wait_seconds);
        seconds = whole >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                                         : static_cast<std::uint32_t>(whole);
    }
    return {.code = MemoryErrorCode::RateLimited, .message = "memory search rate limit; wait and retry", .retry_after_secs = seconds};
}

SessionModelIpcError session_no_longer_available(std::string_view session_id)
{
    return {SessionModelErrorCode::NoSuchSession, quoted_session("session '", session_id, "' is no longer available")};
}

SessionModelIpcError session_ended_before_activation(std::string_view session_id)
{
    return {SessionModelErrorCode::NoSuchSession, quoted_session("session '", session_id, "' ended before the model change could activate")};
}

SessionModelIpcError conversation_wake_failed(std::string_view conversation_id, std::string_view reason)
{
    std::string message = quoted_session("conversation '", conversation_id, "' could not be woken for the model change: ");
    message += reason;
    return {SessionModelErrorCode::Delivery, std::move(message)};
}

SessionModelIpcError model_change_activation_failed(std::string_view reason)
{
    return {SessionModelErrorCode::Activation, "model change could not activate: " + std::string(reason)};
}

SessionModelIpcError compaction_window_resolving()
{
    return {SessionModelErrorCode::Activation, "the context window is still resolving; compaction is not available yet"};
}

SessionModelIpcError compaction_without_live_loop(std::string_view session_id)
{
    return {SessionModelErrorCode::Activation,
            quoted_session("session '", session_id, "' has no live loop to compact; message or open the chat to wake it, then retry")};
}

} // namespace vudivir_iduz::views
