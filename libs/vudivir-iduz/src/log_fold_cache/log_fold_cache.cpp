#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"

#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_set>

namespace vudivir_iduz::log_fold_cache {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::EventReader;

namespace {

constexpr std::string_view kLogTarget = "vudivir_iduz::log_fold_cache";
constexpr std::string_view kRulingTarget = "vudivir_iduz::operator_ruling";

// The task id of "<data>/task-<uuid>/events.db"; none for any other shape.
std::optional<zerudur_events::TaskId> task_of_log(const std::filesystem::path& path)
{
    const auto folder = path.parent_path().filename();
    if (folder.empty())
        return std::nullopt;
    return zerudur_events::store::parse_task_dir_name(folder.string());
}

} // namespace

const std::vector<std::string>& inbox_kinds()
{
    static const std::vector<std::string> kinds {
        "session.scope", "spawn", "awaiting_human.entered", "ruling.applied", "escalation.parked"};
    return kinds;
}

void append_events(LogFoldEntry& entry, std::vector<StoredEvent> events)
{
    entry.events.insert(entry.events.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

state::HostResult<RefreshOutcome> LogFoldCache::refresh(
    const std::filesystem::path& data_dir, const std::vector<std::string>& kinds, const FoldStep& fold)
{
    const auto logs = KV_TRY_MAP(zerudur_events::store::list_task_event_logs(data_dir), state::at_step("enumerate task event logs"));
    RefreshOutcome outcome;
    std::unordered_set<std::string> seen;
    for (const auto& path : logs) {
        const auto key = path.generic_string();
        seen.insert(key);
        const auto skip = [&](std::string_view message, std::optional<std::string> error) {
            if (error)
                platform::log::warn(kLogTarget, message, {{"path", key}, {"error", *error}});
            else
                platform::log::warn(kLogTarget, message, {{"path", key}});
            m_entries.erase(key);
            ++outcome.skipped_logs;
        };
        const auto task = task_of_log(path);
        if (!task) {
            skip("log-fold cache: skipping a log whose path has no task-<id> component", std::nullopt);
            continue;
        }
        auto log = EventReader::open(path);
        if (!log) {
            const auto error = state::step_failed("open task log reader", log.error());
            skip("log-fold cache: skipping a log that would not open", error);
            continue;
        }
        const auto tip = log->max_seq();
        if (!tip) {
            skip("log-fold cache: skipping a log whose tip would not read", tip.error().to_string());
            continue;
        }
        if (!*tip)
            continue;
        const auto found = m_entries.find(key);
        const std::uint64_t start = found == m_entries.end() ? 0 : found->second.folded_to;
        const auto tip_value = static_cast<std::uint64_t>(**tip);
        if (tip_value <= start)
            continue;
        auto events = log->of_kinds_in_range(kinds, static_cast<zerudur_events::EventSeq>(start + 1), **tip);
        if (!events) {
            skip("log-fold cache: skipping a log whose events would not read", events.error().to_string());
            continue;
        }
        outcome.events_read += events->size();
        auto& entry = m_entries.try_emplace(key, LogFoldEntry {*task, 0, {}}).first->second;
        fold(entry, std::move(*events));
        entry.folded_to = tip_value;
    }
    std::erase_if(m_entries, [&](const auto& item) { return !seen.contains(item.first); });
    return outcome;
}

std::vector<PendingFreeze> fold_log_events_by_seq(const std::vector<StoredEvent>& events)
{
    std::map<zerudur_events::EventSeq, PendingFreeze> pending;
    for (const auto& event : events) {
        if (const auto* entered = std::get_if<schema::AwaitingHumanEntered>(&event.payload.value))
            pending.insert_or_assign(event.seq, PendingFreeze {event.seq, entered->reason, entered->frozen_at_epoch_micros});
        else if (const auto* applied = std::get_if<schema::RulingApplied>(&event.payload.value))
            pending.erase(applied->ruling.escalation_seq);
    }
    std::vector<PendingFreeze> result;
    result.reserve(pending.size());
    for (auto& [seq, freeze] : pending)
        result.push_back(std::move(freeze));
    return result;
}

std::vector<WaitingEscalation> collect_waiting_escalations(const zerudur_events::TaskId& task, const std::vector<StoredEvent>& events)
{
    std::vector<WaitingEscalation> waiting;
    for (auto& freeze : fold_log_events_by_seq(events))
        waiting.push_back({task, WaitingKind::PendingFreeze, freeze.seq, std::move(freeze.reason), freeze.frozen_at_epoch_micros, false});
    // A parked escalation waits until a ruling names its sequence number.
    std::map<zerudur_events::EventSeq, WaitingEscalation> parked;
    for (const auto& event : events) {
        if (const auto* park = std::get_if<schema::EscalationParked>(&event.payload.value))
            parked.insert_or_assign(event.seq, WaitingEscalation {task, WaitingKind::Parked, event.seq, park->reason, park->parked_at_epoch_micros, false});
        else if (const auto* applied = std::get_if<schema::RulingApplied>(&event.payload.value))
            parked.erase(applied->ruling.escalation_seq);
    }
    for (auto& [seq, record] : parked)
        waiting.push_back(std::move(record));
    return waiting;
}

std::optional<std::vector<StoredEvent>> read_escalation_events(EventReader& log, const zerudur_events::TaskId& task)
{
    auto events = log.of_kinds_in_range(inbox_kinds(), 1, std::numeric_limits<zerudur_events::EventSeq>::max());
    if (!events) {
        platform::log::warn(kRulingTarget, "skipping a task log whose escalation events would not read",
            {{"task_id", task.to_string()}, {"error", events.error().to_string()}});
        return std::nullopt;
    }
    return std::move(*events);
}

std::vector<WaitingEscalation> read_task_escalations(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task, bool spawned_as_subagent)
{
    auto log = EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task));
    if (!log) {
        (void)state::step_failed("open task log reader", log.error());
        return {};
    }
    const auto events = read_escalation_events(*log, task);
    if (!events)
        return {};
    auto waiting = collect_waiting_escalations(task, *events);
    for (auto& record : waiting)
        record.spawned_as_subagent = spawned_as_subagent;
    return waiting;
}

state::HostResult<std::vector<WaitingEscalation>> SharedLogFoldCache::scan_escalation_inbox(const std::filesystem::path& data_dir)
{
    // Check the cache out so that refreshes never interleave and the disk is read without the mutex.
    // The guard puts it back on every exit, an escaping exception included, so no later scan waits
    // for a cache that never returns.
    struct CheckedOut {
        SharedLogFoldCache& owner;
        LogFoldCache cache;
        std::optional<RefreshOutcome> outcome;
        ~CheckedOut()
        {
            {
                std::lock_guard lock(owner.m_mutex);
                owner.m_cache = std::move(cache);
                if (outcome)
                    owner.m_last = *outcome;
            }
            owner.m_returned.notify_all();
        }
    };
    CheckedOut checked_out {*this, [&] {
        std::unique_lock lock(m_mutex);
        m_returned.wait(lock, [&] { return m_cache.has_value(); });
        auto taken = std::move(*m_cache);
        m_cache.reset();
        return taken;
    }(), std::nullopt};
    auto& cache = checked_out.cache;

    const auto outcome = KV_TRY(cache.refresh(data_dir, inbox_kinds(), append_events));
    checked_out.outcome = outcome;

    std::set<zerudur_events::TaskId> subagents;
    for (const auto& [path, entry] : cache.entries())
        for (const auto& event : entry.events)
            if (const auto* spawn = std::get_if<schema::Spawn>(&event.payload.value); spawn && spawn->child_role == schema::ChildRole::SubAgent)
                subagents.insert(spawn->child_task_id);
    std::vector<WaitingEscalation> waiting;
    for (const auto& [path, entry] : cache.entries()) {
        auto records = collect_waiting_escalations(entry.task_id, entry.events);
        waiting.insert(waiting.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    }
    for (auto& record : waiting)
        record.spawned_as_subagent = subagents.contains(record.task_id);
    std::stable_sort(waiting.begin(), waiting.end(), [](const WaitingEscalation& left, const WaitingEscalation& right) {
        if (left.at_epoch_micros != right.at_epoch_micros)
            return left.at_epoch_micros < right.at_epoch_micros;
        if (left.escalation_seq != right.escalation_seq)
            return left.escalation_seq < right.escalation_seq;
        return left.task_id.value.bytes < right.task_id.value.bytes;
    });
    return waiting;
}

RefreshOutcome SharedLogFoldCache::last_refresh_for_testing() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

} // namespace vudivir_iduz::log_fold_cache
