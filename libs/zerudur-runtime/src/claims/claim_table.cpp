#include "zerudur_runtime/claims/claim_table.h"

#include "platform/guarded.h"
#include "platform/try.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <tuple>

namespace zerudur_runtime::claims {

namespace {

using Queue = std::deque<std::string>;
// std::map keeps keys in ascending byte order: char_traits<char> compares as unsigned char.
using QueueMap = std::map<std::string, Queue, std::less<>>;

struct Lease {
    std::string holder;
    Instant at;
};

struct Barrier {
    std::string owner;
    Instant at;
};

bool is_fresh(Instant at, Instant now)
{
    const auto elapsed = now > at ? now - at : Instant::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < kClaimLeaseSecs;
}

void enqueue(QueueMap& queues, std::string_view key, std::string_view name)
{
    auto it = queues.find(key);
    if (it == queues.end())
        it = queues.emplace(std::string(key), Queue {}).first;
    if (std::find(it->second.begin(), it->second.end(), name) == it->second.end())
        it->second.emplace_back(name);
}

void remove_waiter(QueueMap& queues, std::string_view key, std::string_view name)
{
    auto it = queues.find(key);
    if (it == queues.end())
        return;
    std::erase(it->second, name);
    if (it->second.empty())
        queues.erase(it);
}

const std::string* front_of(const QueueMap& queues, std::string_view key)
{
    auto it = queues.find(key);
    if (it == queues.end() || it->second.empty())
        return nullptr;
    return &it->second.front();
}

bool contains(const LiveSet& live, std::string_view name)
{
    return live.find(name) != live.end();
}

} // namespace

bool is_rewind_holder(std::string_view holder)
{
    return holder.size() >= kRewindHolderPrefix.size() && holder.starts_with(kRewindHolderPrefix);
}

struct ClaimTable::State {
    // Not treated as broken after a panic in a holder: the next operation works on the state as it
    // stands.
    std::mutex mutex;
    std::map<std::string, Lease, std::less<>> leases;
    QueueMap waiters;
    QueueMap barrier_queues;
    std::map<std::pair<std::string, std::string>, Instant> heads_up_marks; // (reader, key)
    std::map<std::string, std::string, std::less<>> contention_marks;
    std::optional<Barrier> barrier;

    void grant(std::string_view key, std::string_view holder, Instant now)
    {
        auto it = leases.find(key);
        if (it != leases.end() && it->second.holder == holder) {
            it->second.at = now;
            return;
        }
        leases.insert_or_assign(std::string(key), Lease {std::string(holder), now});
    }

    void forget_heads_ups(std::string_view key)
    {
        std::erase_if(heads_up_marks, [&](const auto& mark) { return mark.first.second == key; });
    }

    // The holder hears about waiters on a key once, not per waiter, and not again while the mark
    // names it.
    std::optional<ContentionNotice> contention_notice(std::string_view key, Instant now)
    {
        const auto* first = front_of(waiters, key);
        if (first == nullptr)
            return std::nullopt;
        auto lease = leases.find(key);
        if (lease == leases.end() || !is_fresh(lease->second.at, now) || is_rewind_holder(lease->second.holder))
            return std::nullopt;
        auto mark = contention_marks.find(key);
        if (mark != contention_marks.end() && mark->second == lease->second.holder)
            return std::nullopt;
        contention_marks.insert_or_assign(std::string(key), lease->second.holder);
        return ContentionNotice {std::string(key), lease->second.holder, *first};
    }

    std::vector<ContentionNotice> contention_scan(Instant now)
    {
        std::vector<std::string> keys;
        for (const auto& [key, queue] : waiters)
            keys.push_back(key);
        std::vector<ContentionNotice> notices;
        for (const auto& key : keys) {
            if (auto notice = contention_notice(key, now))
                notices.push_back(std::move(*notice));
        }
        return notices;
    }

    ClaimChanges drain_barrier(Instant now)
    {
        if (!barrier)
            return {};
        barrier.reset();
        std::vector<std::string> keys;
        for (const auto& [key, queue] : barrier_queues)
            keys.push_back(key);
        ClaimChanges changes;
        for (const auto& key : keys) {
            auto node = barrier_queues.extract(key);
            if (node.empty())
                platform::panic("a collected barrier queue exists");
            auto& queue = node.mapped();
            if (queue.empty())
                platform::panic("enqueue never stores an empty barrier queue");
            auto first = std::move(queue.front());
            queue.pop_front();
            grant(key, first, now);
            for (const auto& rest : queue)
                enqueue(waiters, key, rest);
            changes.handovers.push_back({key, std::move(first)});
        }
        changes.reclaimed = changes.handovers.empty() ? 1 : 0;
        return changes;
    }

    // Pops the first waiter of a key and grants it the key; none when nobody waits.
    std::optional<ClaimHandover> hand_to_first_waiter(const std::string& key, Instant now)
    {
        auto it = waiters.find(key);
        if (it == waiters.end() || it->second.empty())
            return std::nullopt;
        auto next = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty())
            waiters.erase(it);
        grant(key, next, now);
        return ClaimHandover {key, std::move(next)};
    }
};

ClaimTable::ClaimTable(ClaimClock clock)
    : m_clock(std::move(clock))
    , m_state(std::make_unique<State>())
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
}

ClaimTable::~ClaimTable() = default;

std::shared_ptr<ClaimTable> ClaimTable::create(ClaimClock clock)
{
    return std::shared_ptr<ClaimTable>(new ClaimTable(std::move(clock)));
}

ClaimDecision ClaimTable::claim(const std::vector<std::string>& keys, std::string_view claimant, const LiveSet& live)
{
    if (keys.empty())
        return ClaimDecision::granted();
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;

    if (state.barrier && state.barrier->owner != claimant && is_fresh(state.barrier->at, now)) {
        enqueue(state.barrier_queues, keys.front(), claimant);
        return {ClaimBlocked {state.barrier->owner, keys.front(), std::nullopt}};
    }

    for (const auto& key : keys) {
        std::optional<std::string> blocker;
        bool already_held = false;
        if (auto lease = state.leases.find(key); lease != state.leases.end()) {
            const auto& holder = lease->second.holder;
            const bool fresh = is_fresh(lease->second.at, now);
            if (holder != claimant && fresh && (contains(live, holder) || is_rewind_holder(holder)))
                blocker = holder;
            already_held = holder == claimant && fresh;
        }
        if (!blocker && !already_held) {
            if (const auto* first = front_of(state.waiters, key); first != nullptr && *first != claimant)
                blocker = *first;
            else if (const auto* first_barrier = front_of(state.barrier_queues, key);
                     first_barrier != nullptr && *first_barrier != claimant)
                blocker = *first_barrier;
        }
        if (!blocker)
            continue;
        if (state.barrier_queues.contains(key))
            enqueue(state.barrier_queues, key, claimant);
        else
            enqueue(state.waiters, key, claimant);
        auto notice = state.contention_notice(key, now);
        std::optional<std::string> notify;
        if (notice)
            notify = std::move(notice->holder);
        return {ClaimBlocked {std::move(*blocker), key, std::move(notify)}};
    }

    for (const auto& key : keys) {
        state.grant(key, claimant, now);
        remove_waiter(state.waiters, key, claimant);
        const auto* first_barrier = front_of(state.barrier_queues, key);
        if (first_barrier == nullptr || *first_barrier != claimant)
            continue;
        auto node = state.barrier_queues.extract(key);
        if (node.empty())
            platform::panic("the checked barrier queue exists");
        auto& queue = node.mapped();
        queue.pop_front();
        for (const auto& rest : queue)
            enqueue(state.waiters, key, rest);
    }
    return ClaimDecision::granted();
}

ClaimChanges ClaimTable::release(const std::vector<std::string>& keys, std::string_view holder)
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;
    ClaimChanges changes;
    for (const auto& key : keys) {
        remove_waiter(state.waiters, key, holder);
        remove_waiter(state.barrier_queues, key, holder);
        auto lease = state.leases.find(key);
        if (lease == state.leases.end() || lease->second.holder != holder)
            continue;
        state.leases.erase(lease);
        state.forget_heads_ups(key);
        if (auto handover = state.hand_to_first_waiter(key, now))
            changes.handovers.push_back(std::move(*handover));
        else
            state.contention_marks.erase(key);
    }
    changes.notices = state.contention_scan(now);
    return changes;
}

ClaimDecision ClaimTable::raise_barrier(std::string_view owner, const LiveSet& live)
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;
    if (state.barrier && state.barrier->owner != owner && is_fresh(state.barrier->at, now))
        return {ClaimBlocked {state.barrier->owner, std::string(kWholeWorktreeKey), std::nullopt}};

    // Smallest key wins; on one key a lease blocker beats a waiter, which beats a barrier waiter.
    std::optional<std::tuple<std::string, int, std::string>> best;
    auto consider = [&](const std::string& key, int rank, const std::string& blocker) {
        auto candidate = std::tuple {key, rank, blocker};
        if (!best || std::tie(key, rank) < std::tie(std::get<0>(*best), std::get<1>(*best)))
            best = std::move(candidate);
    };
    for (const auto& [key, lease] : state.leases) {
        if (lease.holder != owner && is_fresh(lease.at, now) && (contains(live, lease.holder) || is_rewind_holder(lease.holder)))
            consider(key, 0, lease.holder);
    }
    for (const auto& [key, queue] : state.waiters) {
        if (!queue.empty())
            consider(key, 1, queue.front());
    }
    for (const auto& [key, queue] : state.barrier_queues) {
        if (!queue.empty())
            consider(key, 2, queue.front());
    }
    if (best)
        return {ClaimBlocked {std::get<2>(*best), std::get<0>(*best), std::nullopt}};
    state.barrier = Barrier {std::string(owner), now};
    return ClaimDecision::granted();
}

ClaimChanges ClaimTable::release_barrier(std::string_view owner)
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;
    if (!state.barrier || state.barrier->owner != owner)
        return {};
    auto changes = state.drain_barrier(now);
    changes.notices = state.contention_scan(now);
    return changes;
}

ClaimChanges ClaimTable::sweep(Instant now)
{
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;
    ClaimChanges changes;
    if (state.barrier && !is_fresh(state.barrier->at, now))
        changes = state.drain_barrier(now);

    std::vector<std::string> lapsed;
    for (const auto& [key, lease] : state.leases) {
        if (!is_fresh(lease.at, now))
            lapsed.push_back(key);
    }
    for (const auto& key : lapsed) {
        state.forget_heads_ups(key);
        if (auto handover = state.hand_to_first_waiter(key, now)) {
            changes.handovers.push_back(std::move(*handover));
            continue;
        }
        state.leases.erase(key);
        state.waiters.erase(key);
        state.contention_marks.erase(key);
        ++changes.reclaimed;
    }
    changes.notices = state.contention_scan(now);
    return changes;
}

ClaimChanges ClaimTable::sweep_now()
{
    return sweep(m_clock());
}

std::optional<std::string> ClaimTable::heads_up(std::string_view key, std::string_view reader)
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto& state = *m_state;
    auto lease = state.leases.find(key);
    if (lease == state.leases.end() || !is_fresh(lease->second.at, now))
        return std::nullopt;
    if (lease->second.holder == reader) {
        lease->second.at = now;
        return std::nullopt;
    }
    if (is_rewind_holder(lease->second.holder))
        return std::nullopt;
    auto mark_key = std::pair {std::string(reader), std::string(key)};
    if (auto mark = state.heads_up_marks.find(mark_key); mark != state.heads_up_marks.end() && is_fresh(mark->second, now))
        return std::nullopt;
    state.heads_up_marks.insert_or_assign(std::move(mark_key), now);
    return lease->second.holder;
}

std::optional<std::string> ClaimTable::holder_of(std::string_view key) const
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    auto lease = m_state->leases.find(key);
    if (lease == m_state->leases.end() || !is_fresh(lease->second.at, now))
        return std::nullopt;
    return lease->second.holder;
}

std::vector<std::pair<std::string, std::string>> ClaimTable::holders() const
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& [key, lease] : m_state->leases) {
        if (is_fresh(lease.at, now))
            result.emplace_back(key, lease.holder);
    }
    return result;
}

std::vector<std::string> ClaimTable::keys_of(std::string_view holder) const
{
    const auto now = m_clock();
    std::lock_guard lock(m_state->mutex);
    const auto& state = *m_state;
    std::set<std::string> keys;
    for (const auto& [key, lease] : state.leases) {
        if (lease.holder == holder && is_fresh(lease.at, now))
            keys.insert(key);
    }
    for (const auto* queues : {&state.waiters, &state.barrier_queues}) {
        for (const auto& [key, queue] : *queues) {
            if (std::find(queue.begin(), queue.end(), holder) != queue.end())
                keys.insert(key);
        }
    }
    return {keys.begin(), keys.end()};
}

// ---- The set of a project's tables.

struct ClaimTableSet::Roots {
    platform::Guarded<std::map<std::filesystem::path, std::weak_ptr<ClaimTable>>> tables;

    void prune_dead(std::map<std::filesystem::path, std::weak_ptr<ClaimTable>>& map)
    {
        std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
    }
};

ClaimTableSet::ClaimTableSet(ClaimClock clock)
    : m_clock(std::move(clock))
    , m_default(ClaimTable::create(m_clock))
    , m_roots(std::make_unique<Roots>())
{
}

ClaimTableSet::~ClaimTableSet() = default;

std::shared_ptr<ClaimTableSet> ClaimTableSet::create(ClaimClock clock)
{
    return std::shared_ptr<ClaimTableSet>(new ClaimTableSet(std::move(clock)));
}

std::vector<std::shared_ptr<ClaimTable>> ClaimTableSet::all_tables()
{
    std::vector<std::shared_ptr<ClaimTable>> tables {m_default};
    m_roots->tables.with_lock([&](auto& map) {
        m_roots->prune_dead(map);
        for (const auto& [root, weak] : map) {
            if (auto table = weak.lock())
                tables.push_back(std::move(table));
        }
    });
    return tables;
}

std::shared_ptr<ClaimTable> ClaimTable::for_workspace(ClaimTableSet& set, const std::filesystem::path& root)
{
    // Two spellings of one folder share a table only when canonicalisation works; a root that
    // cannot be resolved still gets a table of its own under the spelling given.
    std::error_code error;
    auto canonical = std::filesystem::canonical(root, error);
    if (error)
        canonical = root;
    return set.m_roots->tables.with_lock([&](auto& map) {
        set.m_roots->prune_dead(map);
        if (auto it = map.find(canonical); it != map.end()) {
            if (auto table = it->second.lock())
                return table;
        }
        auto table = ClaimTable::create(set.m_clock);
        map.insert_or_assign(canonical, table);
        return table;
    });
}

// ---- Session views.

std::map<std::string, std::string> ClaimGate::holders() const
{
    auto pairs = m_table->holders();
    return {std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end())};
}

ClaimDecision ClaimGate::claim(const std::vector<std::string>& keys, std::string_view claimant, const LiveSet& live) const
{
    return m_table->claim(keys, claimant, live);
}

std::optional<std::string> ClaimHeadsUp::heads_up(std::string_view key, std::string_view reader) const
{
    return m_table->heads_up(key, reader);
}

std::optional<std::string> ClaimHeadsUp::holder_of(std::string_view key, std::string_view caller_handle) const
{
    return heads_up(key, caller_handle);
}

} // namespace zerudur_runtime::claims
