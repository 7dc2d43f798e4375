#include "vudivir_iduz/human_edge/human_edge.h"

#include "vudivir_iduz/tav_policy/text_preview.h"
#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "platform/blocking_pool.h"
#include "platform/log.h"

#include <fmt/format.h>

#include <algorithm>

namespace vudivir_iduz::human_edge {

void append_operator_notice(std::string text, const zerudur_events::writer::EventWriterHandle& writer)
{
    auto appended = zerudur_notice::append_zerudur_notice(std::move(text), writer, std::string(zerudur_notice::kHumanEdgeActor));
    if (!appended)
        platform::log::warn(kLogTarget, kNoticeAppendFailed, {{"error", zerudur_events::error_chain_text(appended.error())}});
}

void start_operator_notice(platform::BlockingPool& pool, std::string text, zerudur_events::writer::EventWriterHandle writer)
{
    // The receiver is dropped at once: the job reports its own failure and nobody waits for it.
    static_cast<void>(pool.submit("human_edge_notice", [text = std::move(text), writer = std::move(writer)]() mutable {
        append_operator_notice(std::move(text), writer);
    }));
}

std::string FrozenRulingError::to_string() const
{
    switch (kind) {
    case FrozenRulingErrorKind::EmptyRationale:
        return "operator rationale must not be empty";
    case FrozenRulingErrorKind::NoReadableFrozenLog:
        return "no readable frozen session log for that task id";
    case FrozenRulingErrorKind::NotPendingFreeze:
        return "that escalation is no longer the session's pending freeze — it may already be resolved";
    case FrozenRulingErrorKind::Other:
        return text;
    }
    return text;
}

HumanEdgeState::HumanEdgeState(Parts parts)
    : m_notifications(std::move(parts.notifications))
    , m_project_names(std::move(parts.project_names))
    , m_desktop(std::move(parts.desktop))
    , m_clock(std::move(parts.clock))
{
}

void HumanEdgeState::set_focused_session(std::optional<std::string> handle)
{
    std::lock_guard lock(m_focus_mutex);
    m_focused = std::move(handle);
}

std::optional<std::string> HumanEdgeState::focused_session() const
{
    std::lock_guard lock(m_focus_mutex);
    return m_focused;
}

void HumanEdgeState::note_operator_message(const std::string& handle, std::int64_t at_epoch_micros)
{
    m_notifications->clear(notification::NotificationKind::Ask, handle);
    std::lock_guard lock(m_messages_mutex);
    m_last_message.insert_or_assign(handle, at_epoch_micros);
    std::erase_if(m_last_message, [at_epoch_micros](const auto& entry) {
        // Written so that neither side can overflow: "at least an hour before the given time".
        return entry.second <= at_epoch_micros - kQuietWindowMicros;
    });
}

void HumanEdgeState::notify_question_posed(const std::string& handle, const std::optional<zerudur_events::ProjectId>& project,
                                           std::string_view question)
{
    const std::int64_t now = m_clock.now_epoch_micros();
    if (focused_session() == handle)
        return;
    {
        std::lock_guard lock(m_messages_mutex);
        if (auto last = m_last_message.find(handle); last != m_last_message.end() && now - last->second < kQuietWindowMicros)
            return;
    }

    // Session handles are the role's label, a hyphen and the task id: "Plan reviewer gaps" for a
    // `plan-reviewer-gaps` session, "Tav" for the root assistant.
    const std::string label = notification::agent_display_name(handle);
    std::optional<std::string> project_name;
    if (project && m_project_names)
        project_name = m_project_names(*project);
    const std::string preview = tav_policy::preview_text(question);

    // The center never replaces a listed notification, so a second question takes the first one's
    // place by clearing it first; only a notification that was not listed counts as new.
    const bool was_listed = m_notifications->clear(notification::NotificationKind::Ask, handle);
    const bool raised = m_notifications->raise(notification::NotificationKind::Ask, handle, fmt::format("{} needs you", label), preview,
                                               project_name,
                                               notification::NotificationRoute {notification::NotificationRoute::Session {
                                                   .session_id = handle, .design_changes = false}});
    if (!raised || was_listed || !m_desktop)
        return;
    if (project_name)
        m_desktop(fmt::format("{} · {} needs you: {}", *project_name, label, preview), std::string());
    else
        m_desktop(fmt::format("{} needs you: {}", label, preview), std::string());
}

} // namespace vudivir_iduz::human_edge
