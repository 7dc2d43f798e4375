#include "zerudur_runtime/task_observer/hub.h"

#include "platform/log.h"
#include "platform/try.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/task_observer/context_reset_notice.h"
#include "zerudur_runtime/task_observer/watch_loop.h"

#include <algorithm>
#include <limits>

namespace zerudur_runtime::task_observer {

namespace {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Unicode scalar values: every byte that does not continue a UTF-8 sequence starts one.
std::uint64_t count_characters(std::string_view text)
{
    return static_cast<std::uint64_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

ObserverHub::ObserverHub(std::string anchor, platform::WallClock clock)
    : m_anchor(std::move(anchor))
    , m_clock(std::move(clock))
{
}

std::optional<std::uint64_t> ObserverHub::register_member(std::string_view handle)
{
    const std::uint64_t number = m_registrations.fetch_add(1);
    return m_members.with_lock([&](Members& members) -> std::optional<std::uint64_t> {
        if (members.closed)
            return std::nullopt;
        members.members.insert_or_assign(std::string(handle), MemberTrajectory {.registration = number});
        return number;
    });
}

void ObserverHub::release_member(std::string_view handle, std::uint64_t registration)
{
    // The buffers leave the lock with the record and are freed outside it.
    std::optional<MemberTrajectory> removed;
    const bool empty = m_members.with_lock([&](Members& members) {
        auto found = members.members.find(handle);
        if (found != members.members.end() && found->second.registration == registration) {
            removed = std::move(found->second);
            members.members.erase(found);
        }
        return members.members.empty();
    });
    static_cast<void>(empty);
    m_wake->raise();
}

void ObserverHub::append_output(std::string_view handle, std::string_view text, bool answer)
{
    const std::uint64_t count = count_characters(text);
    const std::int64_t now = std::max<std::int64_t>(0, m_clock.now_epoch_micros());
    const bool known = m_members.with_lock([&](Members& members) {
        auto found = members.members.find(handle);
        if (found == members.members.end())
            return false;
        MemberTrajectory& member = found->second;
        (answer ? member.text : member.thinking).append(text);
        if (!member.first_output_us)
            member.first_output_us = now;
        member.last_output_us = now;
        member.total_characters = saturating_add(member.total_characters, count);
        member.characters_since_drain = saturating_add(member.characters_since_drain, count);
        return true;
    });
    if (!known)
        return;
    // Only the append that crosses the threshold raises the wake: the raise stays until the feeder
    // takes it, and raising on every later append (while the feeder is busy with an observation)
    // would cost the streaming session a lock and a notify per delta for nothing.
    const std::uint64_t before = m_pending_characters.fetch_add(count);
    const std::uint64_t pending = saturating_add(before, count);
    if (before < kWakeAtPendingCharacters && pending >= kWakeAtPendingCharacters)
        m_wake->raise();
}

std::vector<TrajectoryEntry> ObserverHub::drain_window(std::uint64_t floor)
{
    const std::int64_t now = std::max<std::int64_t>(0, m_clock.now_epoch_micros());
    return m_members.with_lock([&](Members& members) {
        std::vector<TrajectoryEntry> entries;
        std::uint64_t sum = 0;
        for (const auto& [handle, member] : members.members)
            sum = saturating_add(sum, member.characters_since_drain);
        if (sum < floor)
            return entries;
        for (auto& [handle, member] : members.members) {
            if (member.thinking.empty() && member.text.empty())
                continue;
            entries.push_back(TrajectoryEntry {
                .thinking = std::exchange(member.thinking, {}),
                .text = std::exchange(member.text, {}),
                .handle = handle,
                .first_output_us = std::exchange(member.first_output_us, std::nullopt).value_or(now),
                .last_output_us = std::exchange(member.last_output_us, std::nullopt).value_or(now),
            });
            member.characters_since_drain = 0;
            member.nudged_this_window = false;
        }
        return entries;
    });
}

NudgeSlotOutcome ObserverHub::try_nudge(std::string_view target, factory::QueuedNudge nudge)
{
    const NudgeSlotOutcome outcome = m_members.with_lock([&](Members& members) {
        auto found = members.members.find(target);
        if (found == members.members.end())
            return NudgeSlotOutcome::NotWatched;
        MemberTrajectory& member = found->second;
        if (member.nudged_this_window)
            return NudgeSlotOutcome::AlreadyNudged;
        if (member.cooldown_mark) {
            const std::uint64_t since = member.total_characters > *member.cooldown_mark ? member.total_characters - *member.cooldown_mark : 0;
            if (since < kNudgeCooldownCharacters)
                return NudgeSlotOutcome::Cooldown;
        }
        member.cooldown_mark = member.total_characters;
        member.nudged_this_window = true;
        return NudgeSlotOutcome::Accepted;
    });
    if (outcome != NudgeSlotOutcome::Accepted)
        return outcome;
    // A replaced nudge is released after the lock.
    std::optional<factory::QueuedNudge> replaced = m_pending_nudges.with_lock([&](auto& pending) -> std::optional<factory::QueuedNudge> {
        auto found = pending.find(target);
        if (found == pending.end()) {
            pending.emplace(std::string(target), std::move(nudge));
            return std::nullopt;
        }
        return std::exchange(found->second, std::move(nudge));
    });
    return outcome;
}

std::optional<factory::QueuedNudge> ObserverHub::take_urgent_nudge(std::string_view target)
{
    return m_pending_nudges.with_lock([&](auto& pending) -> std::optional<factory::QueuedNudge> {
        auto found = pending.find(target);
        if (found == pending.end() || !found->second.interrupt)
            return std::nullopt;
        factory::QueuedNudge taken = std::move(found->second);
        pending.erase(found);
        return taken;
    });
}

std::optional<factory::QueuedNudge> ObserverHub::take_nudge(std::string_view target)
{
    return m_pending_nudges.with_lock([&](auto& pending) -> std::optional<factory::QueuedNudge> {
        auto found = pending.find(target);
        if (found == pending.end())
            return std::nullopt;
        factory::QueuedNudge taken = std::move(found->second);
        pending.erase(found);
        return taken;
    });
}

void ObserverHub::requeue_nudge(std::string_view target, factory::QueuedNudge nudge)
{
    m_pending_nudges.with_lock([&](auto& pending) {
        if (!pending.contains(target))
            pending.emplace(std::string(target), std::move(nudge));
    });
}

bool ObserverHub::close_if_empty()
{
    return m_members.with_lock([](Members& members) {
        if (members.members.empty())
            members.closed = true;
        return members.closed;
    });
}

bool ObserverHub::is_closed() const
{
    return m_members.with_lock([](const Members& members) { return members.closed; });
}

std::size_t ObserverHub::member_count() const
{
    return m_members.with_lock([](const Members& members) { return members.members.size(); });
}

void ObserverHub::record_text(std::string_view session_key, std::string_view text, bool answer) { append_output(session_key, text, answer); }

std::optional<factory::QueuedNudge> ObserverHub::take_pending(std::string_view session_key) { return take_urgent_nudge(session_key); }

void ObserverHub::restore_pending(std::string_view session_key, factory::QueuedNudge nudge) { requeue_nudge(session_key, std::move(nudge)); }

std::optional<std::string> ObserverHub::take_live_update(std::uint64_t floor)
{
    auto entries = drain_window(floor);
    if (entries.empty())
        return std::nullopt;
    return render_trajectory_update(m_anchor, entries, m_clock);
}

MemberRecord::~MemberRecord() { m_hub->release_member(m_handle, m_registration); }

void MemberRecord::record_text(std::string_view, std::string_view text, bool answer) { m_hub->append_output(m_handle, text, answer); }

std::optional<factory::QueuedNudge> MemberRecord::take_pending(std::string_view) { return m_hub->take_urgent_nudge(m_handle); }

void MemberRecord::restore_pending(std::string_view, factory::QueuedNudge nudge) { m_hub->requeue_nudge(m_handle, std::move(nudge)); }

std::optional<std::string> MemberRecord::take_live_update(std::uint64_t) { return std::nullopt; }

void SystemFeederClock::park(WakeSignal& wake, std::chrono::milliseconds interval, std::stop_token stop) const
{
    static_cast<void>(wake.wait({}, platform::Deadline::after(interval), std::move(stop)));
}

std::shared_ptr<ObserverHubRegistry> ObserverHubRegistry::create(ObserverHubsParts parts)
{
    return std::shared_ptr<ObserverHubRegistry>(new ObserverHubRegistry(std::move(parts)));
}

ObserverHubRegistry::ObserverHubRegistry(ObserverHubsParts parts)
    : m_parts(std::move(parts))
    , m_silent_firehose(platform::make_broadcast<factory::DisplayEvent>(1).first)
{
    if (!m_parts.feeder_clock)
        m_parts.feeder_clock = std::make_shared<SystemFeederClock>();
}

ObserverHubRegistry::~ObserverHubRegistry()
{
    // Taken out under the lock, stopped and joined outside it.
    auto tasks = m_state.with_lock([](State& state) { return std::exchange(state.watch_tasks, {}); });
    for (auto& watch : tasks)
        watch.task.request_stop();
    for (auto& watch : tasks)
        static_cast<void>(watch.task.join());
}

std::shared_ptr<factory::SessionDisplaySink> ObserverHubRegistry::sink_for(std::uint8_t agent_role, bool one_shot, std::string_view handle,
                                                                           const zerudur_events::TaskId&,
                                                                           const std::optional<std::string>& observation_group) const
{
    factory::DisplayFirehose firehose = m_silent_firehose;
    if (m_parts.firehose) {
        if (auto installed = m_parts.firehose())
            firehose = std::move(*installed);
    }
    if (!is_watched_role(agent_role) || one_shot)
        return std::make_shared<factory::SessionDisplaySink>(std::string(handle), observation_group, std::move(firehose), nullptr);

    const std::string key = observation_group ? *observation_group : std::string(handle);
    std::vector<WatchTask> finished;
    auto record = m_state.with_lock([&](State& state) -> std::shared_ptr<MemberRecord> {
        std::erase_if(state.anchors, [](const auto& entry) { return entry.second.expired(); });
        // Finished watch tasks are joined after the lock (their threads have returned).
        for (auto it = state.watch_tasks.begin(); it != state.watch_tasks.end();) {
            if (it->finished->load()) {
                finished.push_back(std::move(*it));
                it = state.watch_tasks.erase(it);
            } else {
                ++it;
            }
        }
        if (auto found = state.anchors.find(key); found != state.anchors.end()) {
            if (auto hub = found->second.lock()) {
                if (auto number = hub->register_member(handle))
                    return std::make_shared<MemberRecord>(std::move(hub), std::string(handle), *number);
            }
        }
        auto hub = std::make_shared<ObserverHub>(key, m_parts.wall_clock);
        const auto number = hub->register_member(handle);
        if (!number)
            platform::panic("a fresh observer hub accepts its first registration");
        state.anchors.insert_or_assign(key, hub);
        auto done = std::make_shared<std::atomic<bool>>(false);
        FeederContext context {.hub = hub, .driver = m_parts.driver, .clock = m_parts.feeder_clock, .wall_clock = m_parts.wall_clock};
        state.watch_tasks.push_back(WatchTask {
            .finished = done,
            .task = platform::Task::spawn("task-observer-watch-supervisor",
                                          [context = std::move(context), done](std::stop_token stop) mutable {
                                              run_observer_watch(context, stop);
                                              context.hub.reset();
                                              done->store(true);
                                          }),
        });
        m_watch_tasks_started.fetch_add(1);
        return std::make_shared<MemberRecord>(std::move(hub), std::string(handle), *number);
    });
    for (auto& watch : finished)
        static_cast<void>(watch.task.join());
    return std::make_shared<factory::SessionDisplaySink>(std::string(handle), observation_group, std::move(firehose), std::move(record));
}

std::shared_ptr<factory::ContextEnricher> ObserverHubRegistry::observer_input_for(std::uint8_t agent_role, bool one_shot,
                                                                                 std::string_view handle,
                                                                                 const std::optional<std::string>& observation_group,
                                                                                 const zerudur_events::writer::EventWriterHandle& writer) const
{
    const std::string key = observation_group ? *observation_group : std::string(handle);
    if (agent_role == kObserverRoleIndex) {
        m_state.with_lock([&](State& state) { state.observers.insert_or_assign(std::string(handle), key); });
        std::vector<std::shared_ptr<factory::ContextEnricher>> parts;
        parts.push_back(std::make_shared<factory::TrajectoryRefresh>(std::string(handle), shared_from_this()));
        parts.push_back(std::make_shared<ContextResetEnricher>(std::make_shared<ContextResetNotice>(m_parts.wall_clock), writer.path()));
        return std::make_shared<factory::CompositeEnricher>(std::move(parts));
    }
    if (!is_watched_role(agent_role) || one_shot)
        return nullptr;
    return std::make_shared<NudgeDelivery>(weak_from_this(), key, std::string(handle));
}

std::shared_ptr<ObserverHub> ObserverHubRegistry::live_hub(std::string_view anchor) const
{
    return m_state.with_lock([&](const State& state) -> std::shared_ptr<ObserverHub> {
        auto found = state.anchors.find(std::string(anchor));
        return found == state.anchors.end() ? nullptr : found->second.lock();
    });
}

std::shared_ptr<factory::TrajectoryRecord> ObserverHubRegistry::trajectory_record(std::string_view handle) const
{
    const auto anchor = m_state.with_lock([&](const State& state) -> std::optional<std::string> {
        auto found = state.observers.find(std::string(handle));
        return found == state.observers.end() ? std::nullopt : std::optional {found->second};
    });
    if (!anchor)
        return nullptr;
    return live_hub(*anchor);
}

factory::EnrichOutput NudgeDelivery::enrich_output(const factory::EnrichmentPoint& point, std::uint32_t, std::uint32_t)
{
    using Kind = factory::EnrichmentPointKind;
    const bool looks = point.kind == Kind::InputReceived || point.kind == Kind::ToolFinished
        || (point.kind != Kind::ReasoningFinished && point.flag);
    if (!looks)
        return {};
    auto hubs = m_hubs.lock();
    if (!hubs)
        return {};
    auto hub = hubs->live_hub(m_anchor);
    if (!hub)
        return {};
    auto nudge = hub->take_nudge(m_handle);
    if (!nudge)
        return {};
    const bool at_boundary = point.kind == Kind::InputReceived || point.kind == Kind::ToolFinished;
    factory::EnrichOutput out;
    out.action = at_boundary ? factory::EnrichmentMessages::Queue : factory::EnrichmentMessages::QueueContinueNow;
    out.messages = std::move(nudge->messages);
    out.events.push_back(zerudur_events::schema::EventPayload {
        zerudur_events::schema::ObserverNudgeDelivered {.target = m_handle, .origin_seqs = {nudge->verdict_seq}}});
    return out;
}

} // namespace zerudur_runtime::task_observer
