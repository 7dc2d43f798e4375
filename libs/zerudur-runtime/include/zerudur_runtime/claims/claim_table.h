// The write-claim table of one workspace root: agents that share a workspace take turns writing a
// file through it.
//
// Before a session writes a file it claims the file's key; while the claim stands, other sessions
// that want to write it queue behind it, and a reader of the file gets one heads-up that somebody is
// editing it. A claim is a lease that lapses `kClaimLeaseSecs` after its last renewal, and the
// registry's periodic sweep then hands the file to the next waiter. A rewind of the whole worktree
// raises a barrier under which nobody else is granted a claim until the rewind ends.
//
// The table is passive and synchronous: it never talks to sessions. Every operation takes the
// table's one lock for its whole duration, reads the clock once, and returns the facts somebody must
// be told (a file handed to a waiter, a holder that should hear that a peer waits); the caller
// delivers them through the coordinator registry after the lock is released. Any thread may call any
// operation. Tables are shared by strong references among the sessions of one root; the project's
// `ClaimTableSet` keeps only weak references, so a root's table goes away with its last session.
//
// Keys are workspace-relative paths, normal components joined with "/" (no leading "/", no "." or
// ".." parts), compared by their bytes; "." stands for the whole worktree in barrier results.
#pragma once

#include "vaziror_ururu/tool.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zerudur_runtime::claims {

inline constexpr std::int64_t kClaimLeaseSecs = 240;
inline constexpr std::string_view kWholeWorktreeKey = ".";
inline constexpr std::string_view kRewindHolderPrefix = "rewind:";

using Instant = std::chrono::steady_clock::time_point;
// Reads the monotonic clock; tests hand in their own.
using ClaimClock = std::function<Instant()>;
// The session handles whose claims still count; a fresh lease of anyone else can be taken over.
using LiveSet = std::set<std::string, std::less<>>;

// "rewind:<id>": the rewinder's claims and barriers.
[[nodiscard]] bool is_rewind_holder(std::string_view holder);

struct ClaimBlocked {
    std::string blocker {}; // the name that stands in the way
    std::string key {};     // the blocked key, or "." for a rival barrier
    std::optional<std::string> notify_holder {}; // the holder to tell now that the claimant waits
    bool operator==(const ClaimBlocked&) const = default;
};

// Granted when `blocked` is empty.
struct ClaimDecision {
    std::optional<ClaimBlocked> blocked {};

    [[nodiscard]] static ClaimDecision granted() { return {}; }
    [[nodiscard]] bool is_granted() const { return !blocked.has_value(); }
    bool operator==(const ClaimDecision&) const = default;
};

// A key passed to a waiter.
struct ClaimHandover {
    std::string key {};
    std::string new_holder {};
    bool operator==(const ClaimHandover&) const = default;
};

// Tell `holder` that `first_waiter` waits on `key`.
struct ContentionNotice {
    std::string key {};
    std::string holder {};
    std::string first_waiter {};
    bool operator==(const ContentionNotice&) const = default;
};

struct ClaimChanges {
    std::vector<ClaimHandover> handovers {};
    std::vector<ContentionNotice> notices {};
    std::uint64_t reclaimed = 0; // leases (or an empty barrier) that lapsed with nobody to take them
    bool operator==(const ClaimChanges&) const = default;
};

class ClaimTableSet;

class ClaimTable {
public:
    // An empty table on the steady clock (or the given one).
    [[nodiscard]] static std::shared_ptr<ClaimTable> create(ClaimClock clock = {});
    // The table every session of `root` shares: the root is canonicalised (used as given when that
    // fails), and a table is created on first use.
    [[nodiscard]] static std::shared_ptr<ClaimTable> for_workspace(ClaimTableSet& set, const std::filesystem::path& root);

    ClaimTable(const ClaimTable&) = delete;
    ClaimTable& operator=(const ClaimTable&) = delete;
    ClaimTable(ClaimTable&&) = delete;
    ClaimTable& operator=(ClaimTable&&) = delete;
    ~ClaimTable();

    // All or nothing: grants every key, or queues the claimant on the first blocked key.
    [[nodiscard]] ClaimDecision claim(const std::vector<std::string>& keys, std::string_view claimant, const LiveSet& live);
    // Drops the holder's leases and queue places on the keys; leases pass to first waiters.
    [[nodiscard]] ClaimChanges release(const std::vector<std::string>& keys, std::string_view holder);
    [[nodiscard]] ClaimDecision raise_barrier(std::string_view owner, const LiveSet& live);
    [[nodiscard]] ClaimChanges release_barrier(std::string_view owner);
    // Ends a lapsed barrier and hands or drops every lapsed lease, as of `now`.
    [[nodiscard]] ClaimChanges sweep(Instant now);
    [[nodiscard]] ClaimChanges sweep_now();
    // The holder a reader should hear about, at most once per lease period per key; a holder's
    // own read renews its lease.
    [[nodiscard]] std::optional<std::string> heads_up(std::string_view key, std::string_view reader);
    // Fresh leases only.
    [[nodiscard]] std::optional<std::string> holder_of(std::string_view key) const;
    // (key, holder) of every fresh lease, by key bytes.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> holders() const;
    // Keys the holder leases (fresh) or waits on, sorted and de-duplicated.
    [[nodiscard]] std::vector<std::string> keys_of(std::string_view holder) const;

private:
    struct State;
    explicit ClaimTable(ClaimClock clock);

    ClaimClock m_clock;
    std::unique_ptr<State> m_state;
};

// The claim tables of one project: a default table for sessions without a workspace root, and one
// shared table per canonical workspace root, held weakly.
class ClaimTableSet {
public:
    [[nodiscard]] static std::shared_ptr<ClaimTableSet> create(ClaimClock clock = {});

    ClaimTableSet(const ClaimTableSet&) = delete;
    ClaimTableSet& operator=(const ClaimTableSet&) = delete;
    ~ClaimTableSet();

    [[nodiscard]] const std::shared_ptr<ClaimTable>& default_table() const { return m_default; }
    // The default table first, then every live per-root table in root order.
    [[nodiscard]] std::vector<std::shared_ptr<ClaimTable>> all_tables();

private:
    friend class ClaimTable;
    struct Roots;
    explicit ClaimTableSet(ClaimClock clock);

    ClaimClock m_clock;
    std::shared_ptr<ClaimTable> m_default;
    std::unique_ptr<Roots> m_roots;
};

// What a session's tools read of its table: the current holders, and the claim itself.
class ClaimGate {
public:
    explicit ClaimGate(std::shared_ptr<ClaimTable> table)
        : m_table(std::move(table))
    {
    }
    [[nodiscard]] std::map<std::string, std::string> holders() const;
    [[nodiscard]] ClaimDecision claim(const std::vector<std::string>& keys, std::string_view claimant, const LiveSet& live) const;

private:
    std::shared_ptr<ClaimTable> m_table;
};

// The Read tool's view of the table: `holder_of` asks for a heads-up, so a reader hears about a
// holder once per lease period and a holder reading its own file renews its lease.
class ClaimHeadsUp final : public vaziror_ururu::ClaimTable {
public:
    explicit ClaimHeadsUp(std::shared_ptr<claims::ClaimTable> table)
        : m_table(std::move(table))
    {
    }
    [[nodiscard]] std::optional<std::string> heads_up(std::string_view key, std::string_view reader) const;
    [[nodiscard]] std::optional<std::string> holder_of(std::string_view key, std::string_view caller_handle) const override;

private:
    std::shared_ptr<claims::ClaimTable> m_table;
};

} // namespace zerudur_runtime::claims
