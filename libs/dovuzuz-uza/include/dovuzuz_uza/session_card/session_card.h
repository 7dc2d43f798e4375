// The session card: the short summary of one agent session the window and the phone show in lists
// (its title, the last directive it received and from whom, its model binding, when it was last
// active), the reply of `session_card`.
//
// `build_session_card` reads the session's own event log through a read connection of its own and
// may derive the session's title from its first prompt, recording it in the live projection and
// telling the window once. Blocking: call it on a command thread or the blocking pool, never under a
// lock. Only the task id parsed from the session handle ever names a log.
#pragma once

#include <vudivir_iduz/session_commands/session_model.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::state {
struct AppState;
}

namespace dovuzuz_uza::session_card {

struct LastDirective {
    std::string text;        // the first 200 words
    std::string sender_tier; // "operator", "zerudur", "orchestrator", "leader", "peer", "tav"
    std::optional<std::string> sender_handle;
    friend bool operator==(const LastDirective&, const LastDirective&) = default;
};

struct SessionCard {
    std::optional<std::string> title;
    std::optional<LastDirective> last_directive;
    vudivir_iduz::session_commands::SessionModelState binding;
    std::optional<std::int64_t> last_active_micros;
    friend bool operator==(const SessionCard&, const SessionCard&) = default;
};

using SessionCardError = vudivir_iduz::session_commands::SessionModelIpcError;

[[nodiscard]] std::expected<SessionCard, SessionCardError> build_session_card(vudivir_iduz::state::AppState& state, std::string_view session_id);

// {"title":…,"lastDirective":{"text","senderTier","senderHandle"}|null,"binding":{…},"lastActiveMicros":…|null};
// every key is written, absent values as null.
[[nodiscard]] std::string encode_session_card(const SessionCard& card);

} // namespace dovuzuz_uza::session_card
