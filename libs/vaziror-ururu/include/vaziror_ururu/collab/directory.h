// What the listing and operator-record tools need of the runtime: the caller's agent directory and
// its reader of the operator's own messages.
//
// The runtime implements both (zerudur_runtime::directory) and the factory hands each session ones
// fixed to that session's visibility scope, so a tool can never widen what its caller sees. Both are
// synchronous and may read many logs from disk: the tools call them on the session's blocking pool.
// Implementations keep no mutable state between calls and may be called from several threads at once.
#pragma once

#include "platform/uuid.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/prompt_source.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vaziror_ururu::collab {

// Which sessions a listing covers: live turn-capable ones; every standing one (active, dormant,
// frozen); or the standing ones plus the ended sessions of the durable store.
enum class LivenessTier : std::uint8_t { Active, Standing, All };

// In display order: `ended` sorts last.
enum class AgentRowState : std::uint8_t { Active, Frozen, Dormant, Ended };

inline constexpr std::uint32_t kDefaultListLimit = 30;
inline constexpr std::uint32_t kMaxListLimit = 100;

struct AgentListQuery {
    std::uint32_t limit = kDefaultListLimit; // 1 to 100
    std::optional<std::string> workflow {};  // an anchor handle
    std::optional<zerudur_events::schema::AgentRole> agent_type {};
    LivenessTier state = LivenessTier::Standing;
    std::optional<zerudur_events::ProjectId> project {};
    // Only sessions created before this one (ids are version-7 UUIDs, ordered by creation).
    std::optional<platform::Uuid> cursor {};
    bool messageable_only = false;
    bool operator==(const AgentListQuery&) const = default;
};

struct AgentListRow {
    std::optional<std::int64_t> last_activity {}; // epoch microseconds
    std::string handle {};
    std::optional<std::string> workflow {};
    std::optional<zerudur_events::ProjectId> project {};
    bool messageable = false;
    AgentRowState state = AgentRowState::Active;
    std::optional<zerudur_events::schema::AgentRole> role {}; // none for the root assistant and custom agents
    bool operator==(const AgentListRow&) const = default;
};

struct AgentListPage {
    std::vector<AgentListRow> rows {};
    std::optional<platform::Uuid> next_cursor {}; // present when more sessions may remain
    bool operator==(const AgentListPage&) const = default;
};

class AgentDirectory {
public:
    virtual ~AgentDirectory() = default;
    // One page of the sessions the caller can see, or an error text for the model.
    [[nodiscard]] virtual std::expected<AgentListPage, std::string> list(const AgentListQuery& query) const = 0;
};

// Inclusive bounds in epoch microseconds; either may be open.
struct TimeWindow {
    std::optional<std::int64_t> since {};
    std::optional<std::int64_t> until {};
    bool operator==(const TimeWindow&) const = default;
};

struct AnsweredQuestion {
    std::string header {};
    std::string question {};
    std::vector<std::string> selected {};
    std::optional<std::string> free_text {};
    bool operator==(const AnsweredQuestion&) const = default;
};

struct OperatorPrompt {
    std::string text {};
    bool operator==(const OperatorPrompt&) const = default;
};
struct OperatorAnswer {
    std::vector<AnsweredQuestion> questions {};
    bool operator==(const OperatorAnswer&) const = default;
};

// One thing the operator said: a prompt, or answers to a posed batch of questions.
struct OperatorEntry {
    using Prompt = OperatorPrompt;
    using Answer = OperatorAnswer;
    std::variant<Prompt, Answer> kind {};
    std::string session_handle {}; // the session the prompt went to or whose question was answered
    std::string channel {};        // the operator's channel as recorded
    std::int64_t effective_time = 0; // epoch microseconds
    std::uint64_t seq = 0;           // in its own log
    std::optional<zerudur_events::ProjectId> project {}; // none: the machine tier
    bool operator==(const OperatorEntry&) const = default;
};

class OperatorRecordReader {
public:
    virtual ~OperatorRecordReader() = default;
    // At most `count` entries, the newest of the window, oldest first; or an error text when some
    // log of the scope could not be read completely (never a partial record).
    [[nodiscard]] virtual std::expected<std::vector<OperatorEntry>, std::string> read(const TimeWindow& window,
                                                                                        std::uint64_t count) const = 0;
};

} // namespace vaziror_ururu::collab
