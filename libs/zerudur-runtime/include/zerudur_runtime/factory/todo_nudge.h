// The todo nudge: reminds an agent, inside its own conversation, to keep its todo list current. At a
// turn start or after a tool result it injects at most one short note — "you have no todo list" when
// the list is empty or was never written, "you haven't updated your todos in N minutes" when the last
// write is ten minutes old — and never more often than once every ten minutes, the first time no
// sooner than ten minutes after the session was assembled.
//
// `TodoActivity` is the session's record of its list: created at assembly from the session's own log
// (so a resumed session keeps its history) and updated by `TodoTrackingDispatch` each time a tool
// call completes with a new list. Its two fields are atomics read and written on their own, without a
// lock joining them. The nudge guards its last-nudge time with its own mutex, held only for the
// decision; the clock is read before it is taken. It writes no event and logs nothing.
#pragma once

#include "platform/guarded.h"
#include "platform/time.h"
#include "vaziror_ururu/registry/tool_registry.h"
#include "zerudur_runtime/factory/enrichers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::factory {

inline constexpr std::int64_t kTodoNudgeCooldownMicros = 600'000'000;
inline constexpr std::int64_t kTodoStaleMicros = 600'000'000;
inline constexpr std::string_view kTodoWriteToolName = "TodoWrite";

inline constexpr std::string_view kTodoMissingText
    = "[todo] You have no todo list. If this task has multiple steps, track them with TodoWrite so progress survives compaction; ignore "
      "this for a trivial one.\n";

// "[todo] You haven't updated your todos in <minutes> minutes. …", ending in a line feed.
[[nodiscard]] std::string todo_stale_text(std::int64_t minutes);

class TodoActivity {
public:
    TodoActivity(std::int64_t last_update_micros, bool empty)
        : m_last_update(last_update_micros)
        , m_empty(empty)
    {
    }
    // A new list was written at `now`.
    void record(std::int64_t now_micros, bool empty)
    {
        m_last_update.store(now_micros, std::memory_order_relaxed);
        m_empty.store(empty, std::memory_order_relaxed);
    }
    [[nodiscard]] std::int64_t last_update() const { return m_last_update.load(std::memory_order_relaxed); }
    [[nodiscard]] bool empty() const { return m_empty.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> m_last_update;
    std::atomic<bool> m_empty;
};

class TodoNudge final : public ContextEnricher {
public:
    // The last-nudge time starts at the clock's now: the first nudge comes ten minutes after assembly.
    explicit TodoNudge(std::shared_ptr<const TodoActivity> activity, platform::WallClock clock = {});

    [[nodiscard]] EnrichOutput enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens, std::uint32_t context_window) override;

private:
    std::shared_ptr<const TodoActivity> m_activity;
    platform::WallClock m_clock;
    platform::Guarded<std::int64_t> m_last_nudge_us;
};

// The session's tool dispatch with one duty added: a call that completes with a todo list records it
// in the session's `TodoActivity`. Everything else is the wrapped registry's.
class TodoTrackingDispatch final : public vaziror_ururu::registry::ToolDispatch {
public:
    TodoTrackingDispatch(std::shared_ptr<const vaziror_ururu::registry::ToolDispatch> inner, std::shared_ptr<TodoActivity> activity,
                         platform::WallClock clock = {})
        : m_inner(std::move(inner))
        , m_activity(std::move(activity))
        , m_clock(std::move(clock))
    {
    }

    [[nodiscard]] std::vector<vaziror_ururu::registry::ToolDefinition> definitions(const std::vector<std::string>& names) const override;
    [[nodiscard]] bool has_tool(std::string_view name) const override;
    [[nodiscard]] std::optional<vaziror_ururu::registry::ToolDefinition> definition(std::string_view name) const override;
    [[nodiscard]] vaziror_ururu::PermissionSubject permission_subject(std::string_view name, const nlohmann::json& arguments) const override;
    [[nodiscard]] vaziror_ururu::ToolResult call(std::string_view name, const nlohmann::json& arguments, const vaziror_ururu::ToolContext& context,
                                                 const platform::CancellationToken& cancel) const override;

private:
    std::shared_ptr<const vaziror_ururu::registry::ToolDispatch> m_inner;
    std::shared_ptr<TodoActivity> m_activity;
    platform::WallClock m_clock;
};

// Whether a session gets the todo nudge: it can call `TodoWrite` (the tool is registered and its name
// allowed, compared exactly) and its spec does not switch turn nudges off.
[[nodiscard]] bool wants_todo_nudge(const vaziror_ururu::registry::ToolRegistry& registry, const std::vector<std::string>& allow_list);

} // namespace zerudur_runtime::factory
