// The error records of the updater, memory and session-model command families: what the window
// (and, for memory and session-model commands, the phone) receives when such a command fails. Each
// is a `code` word of its family and a `message` for the operator; the memory family adds
// `retry_after_secs` (underscores, as the memory files write it), present only with "rate_limited".
// The services that fail choose the code and write the message; the updater's three messages are
// fixed and built here. Encoded through views/view_codec.h as JSON values (`encode_view_value`),
// whose byte order of keys is also the order of the tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::views {

// Sent by name: never reorder.
enum class UpdaterErrorCode : std::uint8_t { UpdateCheckFailed, NoUpdateStaged, UpdateInstallFailed };
enum class MemoryErrorCode : std::uint8_t { Validation, NotFound, RateLimited, Router, Internal };
enum class SessionModelErrorCode : std::uint8_t { NoSuchSession, Validation, Delivery, Activation, Persistence };

struct UpdaterIpcError {
    UpdaterErrorCode code {};
    std::string message {};
    friend bool operator==(const UpdaterIpcError&, const UpdaterIpcError&) = default;
};

// The updater's error of `code`, with the one message that code always carries (the details go to
// the log, never to the operator).
[[nodiscard]] UpdaterIpcError updater_ipc_error(UpdaterErrorCode code);

struct MemoryIpcError {
    MemoryErrorCode code {};
    std::string message {};
    std::optional<std::uint32_t> retry_after_secs {}; // left out when absent
    friend bool operator==(const MemoryIpcError&, const MemoryIpcError&) = default;
};

// A memory error of any code but "rate_limited" (which needs its wait: see below).
[[nodiscard]] MemoryIpcError memory_ipc_error(MemoryErrorCode code, std::string message);
// "rate_limited" with the limiter's wait taken up to the next whole second, clamped to 0 and the
// unsigned 32-bit range (a wait that is not a number gives 0).
[[nodiscard]] MemoryIpcError memory_rate_limited(double wait_seconds);

struct SessionModelIpcError {
    SessionModelErrorCode code {};
    std::string message {};
    friend bool operator==(const SessionModelIpcError&, const SessionModelIpcError&) = default;
};

// The session-model service's messages whose wording the interface relies on.
[[nodiscard]] SessionModelIpcError session_no_longer_available(std::string_view session_id);
[[nodiscard]] SessionModelIpcError session_ended_before_activation(std::string_view session_id);
[[nodiscard]] SessionModelIpcError conversation_wake_failed(std::string_view conversation_id, std::string_view reason);
[[nodiscard]] SessionModelIpcError model_change_activation_failed(std::string_view reason);
[[nodiscard]] SessionModelIpcError compaction_window_resolving();
[[nodiscard]] SessionModelIpcError compaction_without_live_loop(std::string_view session_id);

} // namespace vudivir_iduz::views
