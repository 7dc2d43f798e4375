#include "zerudur_runtime/factory/todo_nudge.h"

#include <algorithm>
#include <limits>

namespace zerudur_runtime::factory {

namespace {

std::int64_t saturating_difference(std::int64_t now, std::int64_t then)
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, then, &difference))
        return then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return difference;
}

} // namespace

std::string todo_stale_text(std::int64_t minutes)
{
    return "[todo] You haven't updated your todos in " + std::to_string(minutes)
        + " minutes. If you've made progress, mark items done (or add new ones) with TodoWrite; ignore this if the list is still accurate.\n";
}

TodoNudge::TodoNudge(std::shared_ptr<const TodoActivity> activity, platform::WallClock clock)
    : m_activity(std::move(activity))
    , m_clock(std::move(clock))
    , m_last_nudge_us(m_clock.now_epoch_micros())
{
}

EnrichOutput TodoNudge::enrich_output(const EnrichmentPoint& point, std::uint32_t, std::uint32_t)
{
    if (point.kind != EnrichmentPointKind::InputReceived && point.kind != EnrichmentPointKind::ToolFinished)
        return {};
    // The clock is a call out (a test's clock may be any code), so it is read before the lock.
    const std::int64_t now = m_clock.now_epoch_micros();
    enum class Due : std::uint8_t { Nothing, Missing, Stale };
    std::int64_t since_write = 0;
    const Due due = m_last_nudge_us.with_lock([&](std::int64_t& last_nudge_us) {
        if (saturating_difference(now, last_nudge_us) < kTodoNudgeCooldownMicros)
            return Due::Nothing;
        if (m_activity->empty()) {
            last_nudge_us = now;
            return Due::Missing;
        }
        const std::int64_t written = m_activity->last_update();
        if (written <= 0)
            return Due::Nothing;
        since_write = saturating_difference(now, written);
        if (since_write < kTodoStaleMicros)
            return Due::Nothing;
        last_nudge_us = now;
        return Due::Stale;
    });
    switch (due) {
    case Due::Nothing:
        return {};
    case Due::Missing:
        return inject_one_message(std::string(kTodoMissingText));
    case Due::Stale:
        return inject_one_message(todo_stale_text(since_write / 60'000'000));
    }
    return {};
}

std::vector<vaziror_ururu::registry::ToolDefinition> TodoTrackingDispatch::definitions(const std::vector<std::string>& names) const
{
    return m_inner->definitions(names);
}

bool TodoTrackingDispatch::has_tool(std::string_view name) const { return m_inner->has_tool(name); }

std::optional<vaziror_ururu::registry::ToolDefinition> TodoTrackingDispatch::definition(std::string_view name) const
{
    return m_inner->definition(name);
}

vaziror_ururu::PermissionSubject TodoTrackingDispatch::permission_subject(std::string_view name, const nlohmann::json& arguments) const
{
    return m_inner->permission_subject(name, arguments);
}

vaziror_ururu::ToolResult TodoTrackingDispatch::call(std::string_view name, const nlohmann::json& arguments, const vaziror_ururu::ToolContext& context,
                                                     const platform::CancellationToken& cancel) const
{
    auto result = m_inner->call(name, arguments, context, cancel);
    if (result && result->todos)
        m_activity->record(m_clock.now_epoch_micros(), result->todos->empty());
    return result;
}

bool wants_todo_nudge(const vaziror_ururu::registry::ToolRegistry& registry, const std::vector<std::string>& allow_list)
{
    return registry.find(kTodoWriteToolName) != nullptr && std::ranges::find(allow_list, kTodoWriteToolName) != allow_list.end();
}

} // namespace zerudur_runtime::factory
