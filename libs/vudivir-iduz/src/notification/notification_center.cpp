#include "vudivir_iduz/notification/notification_center.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>

namespace vudivir_iduz::notification {

namespace {

constexpr std::array<std::string_view, 9> kKindNames {"ask", "question", "workflow", "escalation", "design",
                                                      "credit", "budget", "safety", "cloud"};

// A session handle ends with a hyphen and a 36-character UUID.
constexpr std::size_t kHandleSuffixBytes = 37;
constexpr std::size_t kQuestionBodyCharacters = 160;
constexpr std::string_view kEllipsis = "\u2026";

// The simple upper-case mapping of the scripts role labels are written in (Latin, Greek, Cyrillic);
// every other character is left as it is.
char32_t upper_case(char32_t c)
{
    if (c >= U'a' && c <= U'z')
        return c - 32;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
        return c - 32;
    if (c == 0xFF)
        return 0x178;
    if (c == 0x131)
        return U'I';
    if (c >= 0x450 && c <= 0x45F)
        return c - 80;
    // Latin Extended-A pairs its capitals and small letters as even and odd code points, apart from
    // the stretch U+0139…U+0148 and U+0179…U+017E, where the capital is the odd one.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c % 2 == 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c % 2 == 0) ? c - 1 : c;
    return c;
}

} // namespace

std::string_view kind_name(NotificationKind kind)
{
    return kKindNames.at(static_cast<std::size_t>(kind));
}

NotificationCenter::NotificationCenter(live_stream::LiveStream& stream, ProjectLabelLookup project_labels, platform::WallClock clock)
    : m_stream(stream)
    , m_project_labels(std::move(project_labels))
    , m_clock(std::move(clock))
{
}

template <typename Change>
decltype(auto) NotificationCenter::change_then_publish(Change&& change)
{
    struct PublishAfter {
        NotificationCenter& center;
        ~PublishAfter() { center.publish_outbox(); }
    };
    // Declared before the lock so the lock is released first and the publish runs without it.
    PublishAfter publish_after {*this};
    std::lock_guard lock(m_mutex);
    return std::forward<Change>(change)(m_state);
}

void NotificationCenter::publish_outbox()
{
    std::vector<live_event::LiveEvent> batch;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.publishing || m_state.outbox.empty())
            return;
        m_state.publishing = true;
        batch.swap(m_state.outbox);
    }
    for (;;) {
        for (auto& event : batch)
            m_stream.publish(std::move(event));
        batch.clear();
        std::lock_guard lock(m_mutex);
        if (m_state.outbox.empty()) {
            // Cleared only under the lock and only with nothing queued, so no event is ever left
            // without a publisher.
            m_state.publishing = false;
            return;
        }
        batch.swap(m_state.outbox);
    }
}

std::uint64_t NotificationCenter::add_locked(State& state, NotificationKind kind, std::optional<std::string_view> key, std::string title,
                                             std::string body, std::optional<std::string> project, NotificationRoute route)
{
    const std::uint64_t id = state.next_id++;
    const std::int64_t now_micros = m_clock.now_epoch_micros();
    NotificationRecord record {.id = id,
                               .kind = kind,
                               .title = std::move(title),
                               .body = std::move(body),
                               .project = std::move(project),
                               .since = std::max<std::int64_t>(now_micros, 0) / 1000,
                               .route = std::move(route)};
    state.store.emplace(id, record);
    if (key)
        state.index.emplace(IndexKey {kind, std::string(*key)}, id);
    state.outbox.emplace_back(live_event::NotificationRaised {std::move(record)});
    return id;
}

bool NotificationCenter::clear_locked(State& state, NotificationKind kind, std::string_view key)
{
    const auto found = state.index.find(IndexKey {kind, std::string(key)});
    if (found == state.index.end())
        return false;
    const std::uint64_t id = found->second;
    state.index.erase(found);
    state.store.erase(id);
    state.outbox.emplace_back(live_event::NotificationCleared {id});
    return true;
}

bool NotificationCenter::raise(NotificationKind kind, std::string_view key, std::string title, std::string body,
                               std::optional<std::string> project, NotificationRoute route)
{
    return change_then_publish([&](State& state) {
        if (state.index.contains(IndexKey {kind, std::string(key)}))
            return false;
        add_locked(state, kind, key, std::move(title), std::move(body), std::move(project), std::move(route));
        return true;
    });
}

std::uint64_t NotificationCenter::push(NotificationKind kind, std::string title, std::string body, std::optional<std::string> project,
                                       NotificationRoute route)
{
    return change_then_publish([&](State& state) {
        return add_locked(state, kind, std::nullopt, std::move(title), std::move(body), std::move(project), std::move(route));
    });
}

bool NotificationCenter::clear(NotificationKind kind, std::string_view key)
{
    return change_then_publish([&](State& state) { return clear_locked(state, kind, key); });
}

std::optional<DismissedNotification> NotificationCenter::dismiss(std::uint64_t id)
{
    return change_then_publish([&](State& state) -> std::optional<DismissedNotification> {
        const auto stored = state.store.find(id);
        if (stored == state.store.end())
            return std::nullopt;
        DismissedNotification dismissed {.notification = std::move(stored->second), .key = std::nullopt};
        state.store.erase(stored);
        for (auto it = state.index.begin(); it != state.index.end();) {
            if (it->second != id) {
                ++it;
                continue;
            }
            if (!dismissed.key) {
                dismissed.key = it->first.second;
                if (it->first.first == NotificationKind::Design) {
                    if (const auto drift = state.drift.find(it->first.second); drift != state.drift.end())
                        drift->second.dismissed = true;
                }
            }
            it = state.index.erase(it);
        }
        state.outbox.emplace_back(live_event::NotificationCleared {id});
        return dismissed;
    });
}

std::vector<NotificationRecord> NotificationCenter::list() const
{
    std::lock_guard lock(m_mutex);
    std::vector<NotificationRecord> records;
    records.reserve(m_state.store.size());
    for (const auto& [id, record] : m_state.store)
        records.push_back(record);
    return records;
}

std::optional<std::string> NotificationCenter::call_id_hook(const platform::Uuid& task_id) const
{
    if (!m_project_labels)
        return std::nullopt;
    return m_project_labels(task_id);
}

// ---- Design drift.

DesignDriftEntry& NotificationCenter::drift_entry_locked(State& state, std::string_view key)
{
    auto found = state.drift.find(key);
    if (found == state.drift.end())
        found = state.drift.emplace(std::string(key), DesignDriftEntry {}).first;
    return found->second;
}

void NotificationCenter::note_design_revision(std::string_view key, std::int64_t revision_seq, std::optional<std::string> holder,
                                              std::int64_t base_seq, const RevisionIdentity& identity,
                                              std::optional<std::string> project_label)
{
    change_then_publish([&](State& state) {
        auto& entry = drift_entry_locked(state, key);
        if (!entry.current || revision_seq > entry.current->revision_seq) {
            entry.current = CurrentRevision {.holder = std::move(holder), .revision_seq = revision_seq, .base_seq = base_seq, .identity = identity};
            entry.dismissed = false;
            if (project_label)
                entry.project_label = std::move(project_label);
            reconcile_locked(state, key);
            return;
        }
        if (revision_seq == entry.current->revision_seq && identity == entry.current->identity) {
            if (project_label)
                entry.project_label = std::move(project_label);
            if (holder && !entry.current->holder) {
                entry.current->holder = std::move(holder);
                entry.current->base_seq = base_seq;
                reconcile_locked(state, key);
            }
        }
        // An older report, or the same sequence with another identity, changes nothing.
    });
}

void NotificationCenter::note_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                                std::optional<std::string> project_label, bool armed)
{
    change_then_publish([&](State& state) {
        auto& entry = drift_entry_locked(state, key);
        if (project_label)
            entry.project_label = std::move(project_label);
        if (!entry.baseline || signed_seq > entry.baseline->signed_seq) {
            entry.baseline = SignOffBaseline {.signed_seq = signed_seq, .identity = identity, .armed = armed};
            reconcile_locked(state, key);
        }
    });
}

void NotificationCenter::note_armed_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                                      std::optional<std::string> project_label)
{
    note_sign_off_baseline(key, signed_seq, identity, std::move(project_label), true);
}

void NotificationCenter::note_unarmed_sign_off_baseline(std::string_view key, std::int64_t signed_seq, const RevisionIdentity& identity,
                                                        std::optional<std::string> project_label)
{
    note_sign_off_baseline(key, signed_seq, identity, std::move(project_label), false);
}

void NotificationCenter::record_sign_off(std::string_view key, std::int64_t revision_seq, std::int64_t base_seq,
                                         const RevisionIdentity& identity, std::optional<std::string> project_label)
{
    change_then_publish([&](State& state) {
        auto& entry = drift_entry_locked(state, key);
        if (!entry.current || entry.current->revision_seq < revision_seq) {
            entry.dismissed = false;
            entry.current =
                CurrentRevision {.holder = std::string(key), .revision_seq = revision_seq, .base_seq = base_seq, .identity = identity};
        } else if (entry.current->revision_seq == revision_seq && entry.current->identity == identity) {
            entry.current->holder = std::string(key);
            entry.current->base_seq = base_seq;
        }
        if (!entry.baseline || base_seq >= entry.baseline->signed_seq)
            entry.baseline = SignOffBaseline {.signed_seq = base_seq, .identity = identity, .armed = true};
        if (project_label)
            entry.project_label = std::move(project_label);
        reconcile_locked(state, key);
    });
}

void NotificationCenter::reconcile_design_drift(std::string_view key)
{
    change_then_publish([&](State& state) { reconcile_locked(state, key); });
}

void NotificationCenter::reconcile_locked(State& state, std::string_view key)
{
    const auto found = state.drift.find(key);
    if (found == state.drift.end() || !found->second.baseline || !found->second.current)
        return;
    auto& entry = found->second;
    const auto& baseline = *entry.baseline;
    const auto& current = *entry.current;
    const bool signed_by_holder = current.holder && *current.holder == key && baseline.signed_seq < current.base_seq;
    if (signed_by_holder || baseline.identity == current.identity) {
        entry.dismissed = false;
        clear_locked(state, NotificationKind::Design, key);
        return;
    }
    if (!baseline.armed || entry.dismissed || state.index.contains(IndexKey {NotificationKind::Design, std::string(key)}))
        return;
    add_locked(state, NotificationKind::Design, key, std::string(kDesignDriftTitle), std::string(kDesignDriftBody), entry.project_label,
               NotificationRoute {NotificationRoute::Session {.session_id = std::string(key), .design_changes = true}});
}

std::optional<DesignDriftEntry> NotificationCenter::design_drift_entry(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_state.drift.find(key);
    if (found == m_state.drift.end())
        return std::nullopt;
    return found->second;
}

// ---- The question notification.

std::string agent_display_name(std::string_view session_handle)
{
    const std::string_view role_label =
        session_handle.size() > kHandleSuffixBytes ? session_handle.substr(0, session_handle.size() - kHandleSuffixBytes) : session_handle;
    std::string spaced(role_label);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    const auto first = platform::decode_utf8(spaced);
    if (!first)
        return spaced;
    std::string name;
    platform::append_utf8(name, upper_case(first->code_point));
    name.append(spaced, first->length);
    return name;
}

bool raise_question_notification(NotificationCenter& center, std::string_view session_handle,
                                 const std::optional<platform::Uuid>& task_id, const std::optional<std::string>& question)
{
    std::string body;
    if (question) {
        const std::string_view trimmed = platform::trim_unicode_whitespace(*question);
        if (platform::count_utf8_scalars(trimmed) > kQuestionBodyCharacters) {
            body = std::string(platform::first_utf8_scalars(trimmed, kQuestionBodyCharacters));
            body += kEllipsis;
        } else {
            body = std::string(trimmed);
        }
    }
    std::optional<std::string> project;
    if (task_id)
        project = center.call_id_hook(*task_id);
    return center.raise(NotificationKind::Question, session_handle, agent_display_name(session_handle) + " asked you a question",
                        std::move(body), std::move(project),
                        NotificationRoute {NotificationRoute::Session {.session_id = std::string(session_handle), .design_changes = false}});
}

} // namespace vudivir_iduz::notification
