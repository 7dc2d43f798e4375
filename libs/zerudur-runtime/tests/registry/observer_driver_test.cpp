// The registry's observer driver against a real roster and a real observer log: the driver finds the
// group's observer, hands it the window with a reply slot, and rules on the escalations the observer
// parks on (denied, at most three times) before it recycles it. The observer here is the test's
// thread, answering on the session's own queue; the parks are real rows on the observer's log.
#include "zerudur_runtime/registry/observer_driver.h"

#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/ingress_items.h"
#include "zerudur_runtime/factory/session_handle.h"

#include "roster_fixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace zerudur_runtime::registry {
namespace {

using namespace roster_fixture;
namespace schema = zerudur_events::schema;
namespace ingress = zerudur_core::ingress;
using task_observer::ObservationOutcome;
using Kind = ObservationOutcome::Kind;
using namespace std::chrono_literals;

constexpr std::string_view kAnchor = "orchestrator-0001";

struct ObserverSession {
    zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
    SessionHandle handle = factory::make_session_handle("observer", task.value);
    std::optional<ingress::SessionIngress> ingress;
    platform::CancellationToken token;
    std::optional<zerudur_events::writer::EventLog> log;
};

// A live observer beneath the anchor, its queue kept by the test, and its log on disk.
ObserverSession add_observer(Fixture& fixture)
{
    ObserverSession observer;
    auto [sender, queue] = ingress::SessionIngress::create();
    observer.ingress.emplace(std::move(queue));
    LiveEntry entry {.inbound = sender};
    entry.summary = summary(observer.handle, std::string(kAnchor), kP, schema::AgentRole::Observer);
    entry.session_token = observer.token;
    entry.ingress_shared = std::make_shared<ingress::IngressShared>();
    entry.ingress_shared->mark_idle();
    fixture.registry->with_roster([&](Roster& roster) { roster.live.insert_or_assign(observer.handle, std::move(entry)); });
    const auto path = zerudur_events::store::task_events_db_path(fixture.dir.path(), observer.task);
    std::filesystem::create_directories(path.parent_path());
    auto opened = zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(observer.task));
    EXPECT_TRUE(opened.has_value());
    if (opened)
        observer.log.emplace(std::move(*opened));
    return observer;
}

ingress::IngressItem next_item(ingress::SessionIngress& queue)
{
    auto item = queue.receiver().recv_until(platform::Deadline::after(10s), {});
    if (!item)
        throw std::runtime_error("the observer's queue stayed empty");
    return std::move(*item);
}

void park(ObserverSession& observer)
{
    auto seq = observer.log->writer.append(schema::EscalationParked {}, "observer");
    ASSERT_TRUE(seq.has_value());
}

TEST(ObserverDriver, WithoutAnObserverTheWindowFailsWithTheGroupNamed)
{
    Fixture fixture;
    RegistryObserverDriver driver(fixture.registry.ref());
    const auto outcome = driver.observe(kAnchor, "window", {});
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.text, "no observer session answers for group orchestrator-0001 — its anchor should have birthed one at standup");
}

// The observer thread reads the window and answers; the driver reports the answer unchanged.
TEST(ObserverDriver, DeliversTheWindowAsAnObservationAndReturnsTheAnswer)
{
    Fixture fixture;
    auto observer = add_observer(fixture);
    RegistryObserverDriver driver(fixture.registry.ref());
    std::jthread turn([&] {
        auto item = next_item(*observer.ingress);
        EXPECT_EQ(item.text, "Live trajectory window — text");
        const auto* source = std::get_if<schema::PromptSource::Zerudur>(&item.source.value);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->reason, schema::ZerudurReason::Observation);
        ASSERT_TRUE(item.reply.has_value());
        static_cast<void>(std::move(*item.reply).send(ingress::IngressReply(std::string("nothing to nudge"))));
    });
    const auto outcome = driver.observe(kAnchor, "Live trajectory window — text", {});
    EXPECT_EQ(outcome.kind, Kind::Completed);
    EXPECT_EQ(outcome.text, "nothing to nudge");
    EXPECT_FALSE(observer.token.is_cancelled());
}

// A reply slot dropped before any ruling ends the observation without recycling the observer.
TEST(ObserverDriver, AClosedReplyBeforeAnyRulingLeavesTheObserverRunning)
{
    Fixture fixture;
    auto observer = add_observer(fixture);
    RegistryObserverDriver driver(fixture.registry.ref());
    std::jthread turn([&] { static_cast<void>(next_item(*observer.ingress)); });
    const auto outcome = driver.observe(kAnchor, "window", {});
    EXPECT_EQ(outcome.kind, Kind::DidNotComplete);
    EXPECT_EQ(outcome.text, "observer turn cancelled before reporting");
    EXPECT_FALSE(observer.token.is_cancelled());
}

// Four parks in a row: three automatic denials, each naming the parked seq, then the observer is
// recycled.
TEST(ObserverDriver, RulesOnThreeParksAndRecyclesTheObserverOnTheFourth)
{
    Fixture fixture;
    auto observer = add_observer(fixture);
    RegistryObserverDriver driver(fixture.registry.ref());
    std::vector<zerudur_events::EventSeq> ruled;
    std::jthread turn([&] {
        auto item = next_item(*observer.ingress);
        for (int round = 0; round < 4; ++round) {
            park(observer);
            static_cast<void>(std::move(*item.reply).send(ingress::IngressReply(std::string("parked on an escalation"))));
            if (round == 3)
                return;
            item = next_item(*observer.ingress);
            auto fields = factory::rule_fields_of(item);
            ASSERT_TRUE(fields.has_value());
            EXPECT_EQ(fields->verdict, schema::AdjudicationVerdict::Abort);
            EXPECT_TRUE(std::holds_alternative<schema::RulerProvenance::Zerudur>(fields->ruler.value));
            EXPECT_EQ(item.text, kObserverRulingRationale);
            ruled.push_back(fields->escalation_seq);
            // The ruling closes this park; the next round parks anew.
            schema::Ruling ruling;
            ruling.escalation_seq = fields->escalation_seq;
            schema::RulingApplied applied_ruling;
            applied_ruling.ruling = ruling;
            auto applied = observer.log->writer.append(applied_ruling, "observer");
            ASSERT_TRUE(applied.has_value());
        }
    });
    const auto outcome = driver.observe(kAnchor, "window", {});
    turn.join();
    EXPECT_EQ(outcome.kind, Kind::DidNotComplete);
    EXPECT_EQ(outcome.text, "observer escalation loop; session recycled");
    EXPECT_EQ(ruled.size(), 3U);
    EXPECT_TRUE(std::is_sorted(ruled.begin(), ruled.end()));
    EXPECT_TRUE(observer.token.is_cancelled());
}

// The feeder giving up its wait cancels the observer, so it is not left parked with nobody to rule.
TEST(ObserverDriver, AStoppedWaitRecyclesTheObserver)
{
    Fixture fixture;
    auto observer = add_observer(fixture);
    RegistryObserverDriver driver(fixture.registry.ref());
    std::stop_source stop;
    std::optional<ingress::IngressItem> held;
    std::jthread turn([&] {
        held.emplace(next_item(*observer.ingress));
        stop.request_stop();
    });
    const auto outcome = driver.observe(kAnchor, "window", stop.get_token());
    turn.join();
    EXPECT_EQ(outcome.kind, Kind::DidNotComplete);
    EXPECT_TRUE(observer.token.is_cancelled());
}

TEST(ObserverDriver, UnfencedFollowsTheRosterAndEnabledFollowsTheSwitch)
{
    Fixture fixture;
    auto observer = add_observer(fixture);
    RegistryObserverDriver driver;
    EXPECT_FALSE(driver.observation_enabled()) << "an unbound driver observes nothing";
    driver.bind(fixture.registry.ref());
    EXPECT_TRUE(driver.session_unfenced("implementer-unknown"));
    EXPECT_TRUE(driver.observer_ready(observer.handle));
    fixture.registry->with_roster([](Roster& roster) { roster.operator_decisions[PauseScope::of_project(kP)] = OperatorDecision::Paused; });
    EXPECT_FALSE(driver.observer_ready(observer.handle));

    fixture.registry->observer_switch()->store(true);
    EXPECT_TRUE(driver.observation_enabled());
    fixture.registry->observer_switch()->store(false);
    EXPECT_FALSE(driver.observation_enabled());
}

} // namespace
} // namespace zerudur_runtime::registry
