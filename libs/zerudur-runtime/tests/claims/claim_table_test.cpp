#include "zerudur_runtime/claims/claim_table.h"

#include "platform/channel.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace zerudur_runtime::claims {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// A table on a hand-driven clock, so lease ages are exact.
struct Fixture {
    std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant {} + 1000h);
    std::shared_ptr<ClaimTable> table = ClaimTable::create([now = now] { return *now; });
    void advance(std::chrono::seconds by) { *now += by; }
};

ClaimBlocked blocked(std::string blocker, std::string key, std::optional<std::string> notify = std::nullopt)
{
    return {std::move(blocker), std::move(key), std::move(notify)};
}

const LiveSet kLive {"a", "b", "c", "x"};

TEST(ClaimTable, EmptyClaimIsGrantedAndCreatesNothing)
{
    Fixture f;
    EXPECT_TRUE(f.table->claim({}, "a", kLive).is_granted());
    EXPECT_TRUE(f.table->holders().empty());
    EXPECT_TRUE(f.table->keys_of("a").empty());
}

// Waiters queue in arrival order; the holder hears once per key; a release hands the key to the
// first waiter, whose new lease is then contended by the one still waiting.
TEST(ClaimTable, WaitersQueueAndReleaseHandsOverInOrder)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    EXPECT_EQ(f.table->claim({"k"}, "b", kLive).blocked, blocked("a", "k", "a"));
    EXPECT_EQ(f.table->claim({"k"}, "c", kLive).blocked, blocked("a", "k"));
    // A second try of a queued claimant neither re-queues it nor re-notifies the holder.
    EXPECT_EQ(f.table->claim({"k"}, "b", kLive).blocked, blocked("a", "k"));

    auto changes = f.table->release({"k"}, "a");
    EXPECT_EQ(changes.handovers, (std::vector<ClaimHandover> {{"k", "b"}}));
    EXPECT_EQ(changes.notices, (std::vector<ContentionNotice> {{"k", "b", "c"}}));
    EXPECT_EQ(changes.reclaimed, 0u);
    EXPECT_EQ(f.table->holder_of("k"), "b");
    EXPECT_EQ(f.table->keys_of("c"), Keys {"k"});

    // Releasing something one does not hold changes nothing.
    EXPECT_EQ(f.table->release({"k"}, "a"), ClaimChanges {});
    EXPECT_EQ(f.table->release({"k"}, "b").handovers, (std::vector<ClaimHandover> {{"k", "c"}}));
    EXPECT_EQ(f.table->release({"k"}, "c"), ClaimChanges {});
    EXPECT_TRUE(f.table->holders().empty());
}

TEST(ClaimTable, ClaimIsAllOrNothing)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"b"}, "x", kLive).is_granted());
    EXPECT_EQ(f.table->claim({"a", "b", "c"}, "a", kLive).blocked, blocked("x", "b", "x"));
    EXPECT_EQ(f.table->holder_of("a"), std::nullopt);
    EXPECT_EQ(f.table->holder_of("c"), std::nullopt);
    EXPECT_EQ(f.table->keys_of("a"), Keys {"b"});
}

TEST(ClaimTable, LeaseBlockingByLivenessAgeAndOwnership)
{
    struct Case {
        std::string_view name;
        LiveSet live;
        std::chrono::seconds age;
        std::string_view claimant;
        bool granted;
    };
    const Case cases[] = {
        {"live holder blocks", {"x"}, 0s, "a", false},
        {"holder outside the live set is taken over", {}, 0s, "a", true},
        {"rewind holder blocks even when not live", {}, 0s, "a", false},
        {"239 seconds still blocks", {"x"}, 239s, "a", false},
        {"240 seconds no longer blocks", {"x"}, 240s, "a", true},
        {"own fresh key is renewed", {"x"}, 200s, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const std::string holder = c.name.starts_with("rewind") ? "rewind:r1" : "x";
        ASSERT_TRUE(f.table->claim({"k"}, holder, c.live).is_granted());
        f.advance(c.age);
        auto decision = f.table->claim({"k"}, c.claimant == "x" ? holder : std::string(c.claimant), c.live);
        EXPECT_EQ(decision.is_granted(), c.granted);
        if (c.claimant == "x") {
            // Renewed: still held 239 seconds after the re-claim.
            f.advance(239s);
            EXPECT_EQ(f.table->holder_of("k"), holder);
        }
    }
}

TEST(ClaimTable, ReclaimOfOwnKeyRenewsEvenWithWaiters)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"k"}, "b", kLive).is_granted());
    f.advance(200s);
    EXPECT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    f.advance(200s);
    EXPECT_EQ(f.table->holder_of("k"), "a");
    EXPECT_TRUE(f.table->sweep_now().handovers.empty());
}

// A lapsed holder re-claiming while others wait goes behind them; the first waiter itself is not
// blocked by the queue it heads.
TEST(ClaimTable, LapsedLeaseAndQueueHead)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"k"}, "b", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"k"}, "c", kLive).is_granted());
    f.advance(240s);
    EXPECT_EQ(f.table->claim({"k"}, "a", kLive).blocked, blocked("b", "k"));
    EXPECT_TRUE(f.table->claim({"k"}, "b", kLive).is_granted());
    EXPECT_EQ(f.table->holder_of("k"), "b");
    EXPECT_EQ(f.table->keys_of("b"), Keys {"k"});
    // c then a remain queued, in that order.
    EXPECT_EQ(f.table->release({"k"}, "b").handovers, (std::vector<ClaimHandover> {{"k", "c"}}));
    EXPECT_EQ(f.table->release({"k"}, "c").handovers, (std::vector<ClaimHandover> {{"k", "a"}}));
}

TEST(ClaimTable, SweepHandsLapsedLeasesToWaitersOrDropsThem)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"held"}, "a", kLive).is_granted());
    ASSERT_TRUE(f.table->claim({"free"}, "a", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"held"}, "b", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"held"}, "c", kLive).is_granted());
    f.advance(239s);
    EXPECT_EQ(f.table->sweep_now(), ClaimChanges {});
    f.advance(1s);
    EXPECT_EQ(f.table->holder_of("held"), std::nullopt);
    auto changes = f.table->sweep_now();
    EXPECT_EQ(changes.handovers, (std::vector<ClaimHandover> {{"held", "b"}}));
    EXPECT_EQ(changes.notices, (std::vector<ContentionNotice> {{"held", "b", "c"}}));
    EXPECT_EQ(changes.reclaimed, 1u);
    EXPECT_EQ(f.table->holders(), (std::vector<std::pair<std::string, std::string>> {{"held", "b"}}));
}

// Under a barrier nobody but its owner is granted; releasing it hands each queued key to its first
// claimant, in key order, and the rest wait as ordinary waiters.
TEST(ClaimTable, BarrierQueuesClaimsAndDrainsThemInKeyOrder)
{
    Fixture f;
    ASSERT_TRUE(f.table->raise_barrier("rewind:1", kLive).is_granted());
    EXPECT_TRUE(f.table->claim({"own"}, "rewind:1", kLive).is_granted());
    EXPECT_EQ(f.table->claim({"k2", "k1"}, "c", kLive).blocked, blocked("rewind:1", "k2"));
    EXPECT_EQ(f.table->claim({"k1"}, "a", kLive).blocked, blocked("rewind:1", "k1"));
    EXPECT_EQ(f.table->claim({"k1"}, "b", kLive).blocked, blocked("rewind:1", "k1"));
    EXPECT_EQ(f.table->keys_of("b"), Keys {"k1"});

    EXPECT_EQ(f.table->release_barrier("someone-else"), ClaimChanges {});
    auto changes = f.table->release_barrier("rewind:1");
    EXPECT_EQ(changes.handovers, (std::vector<ClaimHandover> {{"k1", "a"}, {"k2", "c"}}));
    EXPECT_EQ(changes.notices, (std::vector<ContentionNotice> {{"k1", "a", "b"}}));
    EXPECT_EQ(changes.reclaimed, 0u);
    EXPECT_EQ(f.table->release({"k1"}, "a").handovers, (std::vector<ClaimHandover> {{"k1", "b"}}));
}

TEST(ClaimTable, EmptyBarrierEndsWithOneReclaimed)
{
    for (bool lapse : {false, true}) {
        SCOPED_TRACE(lapse ? "lapsed" : "released");
        Fixture f;
        ASSERT_TRUE(f.table->raise_barrier("rewind:1", kLive).is_granted());
        f.advance(lapse ? 240s : 0s);
        auto changes = lapse ? f.table->sweep_now() : f.table->release_barrier("rewind:1");
        EXPECT_EQ(changes, (ClaimChanges {{}, {}, 1}));
        EXPECT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    }
}

TEST(ClaimTable, RaiseBarrierIsBlockedByAnyoneInTheWay)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"m"}, "a", kLive).is_granted());
    ASSERT_FALSE(f.table->claim({"m"}, "b", kLive).is_granted());
    ASSERT_TRUE(f.table->claim({"z"}, "c", kLive).is_granted());
    // Smallest key first, and on that key the lease holder before the waiter.
    EXPECT_EQ(f.table->raise_barrier("rewind:1", kLive).blocked, blocked("a", "m"));
    ASSERT_TRUE(f.table->release({"m"}, "a").handovers.size() == 1);
    ASSERT_TRUE(f.table->release({"m"}, "b").handovers.empty());
    EXPECT_EQ(f.table->raise_barrier("rewind:1", kLive).blocked, blocked("c", "z"));
    // Leases of sessions that are gone do not block.
    EXPECT_TRUE(f.table->raise_barrier("rewind:1", LiveSet {}).is_granted());
    EXPECT_EQ(f.table->raise_barrier("rewind:2", kLive).blocked, blocked("rewind:1", "."));
    // The owner renews its own barrier, still subject to the leases in the way.
    EXPECT_EQ(f.table->raise_barrier("rewind:1", kLive).blocked, blocked("c", "z"));
    EXPECT_TRUE(f.table->raise_barrier("rewind:1", LiveSet {}).is_granted());
}

TEST(ClaimTable, HeadsUpOncePerLeaseAndNeverForOwnOrRewindClaims)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    EXPECT_EQ(f.table->heads_up("k", "b"), "a");
    EXPECT_EQ(f.table->heads_up("k", "b"), std::nullopt);
    EXPECT_EQ(f.table->heads_up("k", "c"), "a");
    EXPECT_EQ(f.table->heads_up("nothing", "b"), std::nullopt);

    ASSERT_TRUE(f.table->release({"k"}, "a").handovers.empty());
    ASSERT_TRUE(f.table->claim({"k"}, "x", kLive).is_granted());
    EXPECT_EQ(f.table->heads_up("k", "b"), "x");

    // The holder's own read renews the lease.
    f.advance(200s);
    EXPECT_EQ(f.table->heads_up("k", "x"), std::nullopt);
    f.advance(200s);
    EXPECT_EQ(f.table->holder_of("k"), "x");

    ASSERT_TRUE(f.table->claim({"r"}, "rewind:1", kLive).is_granted());
    EXPECT_EQ(f.table->heads_up("r", "b"), std::nullopt);
}

TEST(ClaimTable, KeysOfListsAKeyOnceAndHeadsUpAdapterServesTheReadTool)
{
    Fixture f;
    ASSERT_TRUE(f.table->claim({"k"}, "a", kLive).is_granted());
    ASSERT_TRUE(f.table->raise_barrier("rewind:1", LiveSet {}).is_granted());
    ASSERT_FALSE(f.table->claim({"k"}, "a", kLive).is_granted()); // queued behind the barrier on its own key
    ASSERT_FALSE(f.table->claim({"j"}, "a", kLive).is_granted());
    EXPECT_EQ(f.table->keys_of("a"), (Keys {"j", "k"}));

    std::shared_ptr<const vaziror_ururu::ClaimTable> view = std::make_shared<ClaimHeadsUp>(f.table);
    EXPECT_EQ(view->holder_of("k", "b"), "a");
    EXPECT_EQ(view->holder_of("k", "b"), std::nullopt);
    EXPECT_EQ(ClaimGate(f.table).holders(), (std::map<std::string, std::string> {{"k", "a"}}));
}

TEST(ClaimTableSet, RootsShareOneTableWhileItLives)
{
    platform_test::TempDir dir;
    const auto real = dir.path() / "repo";
    std::filesystem::create_directory(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    auto set = ClaimTableSet::create();

    auto first = ClaimTable::for_workspace(*set, real);
    auto through_link = ClaimTable::for_workspace(*set, dir.path() / "link");
    EXPECT_EQ(first, through_link);
    auto missing = ClaimTable::for_workspace(*set, dir.path() / "gone");
    EXPECT_NE(missing, first);
    EXPECT_EQ(ClaimTable::for_workspace(*set, dir.path() / "gone"), missing);
    EXPECT_EQ(set->all_tables().size(), 3u);
    EXPECT_EQ(set->all_tables().front(), set->default_table());

    ASSERT_TRUE(first->claim({"k"}, "a", kLive).is_granted());
    first.reset();
    through_link.reset();
    EXPECT_EQ(set->all_tables().size(), 2u);
    // The root's state went with its last session: a new table starts empty.
    EXPECT_EQ(ClaimTable::for_workspace(*set, real)->holder_of("k"), std::nullopt);
}

// Sessions on their own threads contend for one file and wait for the file-freed notice the
// releasing side delivers. Every case must hand the file to the waiters in the order they queued,
// however the holder lets go of it.
TEST(ClaimTable, ThreadsWaitForHandoverInQueueOrder)
{
    enum class LetGo : std::uint8_t { Release, Despawn, LeaseLapse };
    struct Case {
        std::string_view name;
        LetGo let_go;
    };
    const Case cases[] = {{"release", LetGo::Release}, {"despawn", LetGo::Despawn}, {"lease lapses", LetGo::LeaseLapse}};
    const std::vector<std::string> waiters {"w1", "w2", "w3"};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        LiveSet live {"holder", "w1", "w2", "w3"};
        // One inbox per session: the delivered file-freed notices.
        std::map<std::string, std::pair<platform::Sender<std::string>, platform::Receiver<std::string>>> inboxes;
        for (const auto& name : waiters)
            inboxes.emplace(name, platform::make_unbounded_channel<std::string>());
        auto deliver = [&](const ClaimChanges& changes) {
            for (const auto& handover : changes.handovers)
                (void)inboxes.at(handover.new_holder).first.send(handover.key, {});
        };
        auto [queued_tx, queued_rx] = platform::make_unbounded_channel<std::string>();
        auto [done_tx, done_rx] = platform::make_unbounded_channel<std::string>();

        ASSERT_TRUE(f.table->claim({"src/main.cpp", "README"}, "holder", live).is_granted());
        std::vector<std::jthread> threads;
        for (const auto& name : waiters) {
            threads.emplace_back([&, name, queued = queued_tx, done = done_tx]() mutable {
                if (f.table->claim({"src/main.cpp"}, name, live).is_granted()) {
                    (void)done.send("granted-too-early:" + name, {});
                    return;
                }
                (void)queued.send(name, {});
                auto freed = inboxes.at(name).second.recv_until(platform::Deadline::after(10s), {});
                if (!freed || *freed != "src/main.cpp" || f.table->holder_of("src/main.cpp") != name) {
                    (void)done.send("no-handover:" + name, {});
                    return;
                }
                (void)done.send(name, {});
                deliver(f.table->release({"src/main.cpp"}, name));
            });
            // The next session starts only once this one is queued, so the queue order is known.
            auto queued = queued_rx.recv_until(platform::Deadline::after(10s), {});
            ASSERT_TRUE(queued.has_value());
            ASSERT_EQ(*queued, name);
        }

        switch (c.let_go) {
        case LetGo::Release:
            deliver(f.table->release({"src/main.cpp"}, "holder"));
            break;
        case LetGo::Despawn:
            // A despawned session gives up everything it holds or waits for.
            deliver(f.table->release(f.table->keys_of("holder"), "holder"));
            EXPECT_EQ(f.table->holder_of("README"), std::nullopt);
            break;
        case LetGo::LeaseLapse:
            f.advance(240s);
            deliver(f.table->sweep_now());
            break;
        }

        std::vector<std::string> order;
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            auto next = done_rx.recv_until(platform::Deadline::after(10s), {});
            ASSERT_TRUE(next.has_value()) << "a waiter never got the file";
            order.push_back(*next);
        }
        EXPECT_EQ(order, waiters);
        threads.clear();
        EXPECT_EQ(f.table->holder_of("src/main.cpp"), std::nullopt);
    }
}

} // namespace
} // namespace zerudur_runtime::claims
