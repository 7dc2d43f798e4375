// Question time-outs on a scripted clock: arming against the asked-at time, delivery passes through a
// real coordinator registry (a live session's queue receives the answers), failed attempts and their
// retry, the generation check against a re-arm in flight, and the supervised scheduler loop.
#include "vudivir_iduz/question_timeout/question_timeouts.h"

#include "support/live_registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace vudivir_iduz::question_timeout {
namespace {

using namespace std::chrono_literals;
using zerudur_events::schema::UserAnswer;
using zerudur_events::schema::UserQuestion;
namespace registry = zerudur_runtime::registry;

constexpr std::int64_t kStartWall = 1'800'000'000'000'000; // epoch microseconds

// Wall and monotonic time that move only when the test advances them; the scheduler's wait ends
// when the time reaches its point or its stop is requested.
class ScriptedClock {
public:
    QuestionClock clock()
    {
        return QuestionClock {
            .wall = platform::WallClock([this] {
                std::lock_guard lock(m_mutex);
                return m_wall;
            }),
            .now = [this] {
                std::lock_guard lock(m_mutex);
                return m_now;
            },
            .sleep_until = [this](SteadyTime until, std::stop_token stop) {
                std::unique_lock lock(m_mutex);
                return m_advanced.wait(lock, stop, [&] { return m_now >= until; });
            },
        };
    }
    void advance(std::chrono::microseconds by)
    {
        {
            std::lock_guard lock(m_mutex);
            m_now += by;
            m_wall += by.count();
        }
        m_advanced.notify_all();
    }
    SteadyTime now()
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    std::int64_t wall()
    {
        std::lock_guard lock(m_mutex);
        return m_wall;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_advanced;
    SteadyTime m_now = SteadyTime {} + 100h;
    std::int64_t m_wall = kStartWall;
};

std::vector<UserQuestion> questions(std::initializer_list<const char*> ids)
{
    std::vector<UserQuestion> out;
    for (const char* id : ids)
        out.push_back(UserQuestion {.question_id = id, .header = "h", .prompt = "p", .options = {}, .multi_select = false});
    return out;
}

using test_support::LiveRegistry;

TEST(QuestionTimeouts, ArmingCountsFromWhenTheQuestionWasAsked)
{
    struct Case {
        const char* name;
        std::int64_t asked_at;
        std::chrono::microseconds remaining;
    };
    const Case cases[] = {
        {"asked just now", kStartWall, 30min},
        {"asked ten minutes ago", kStartWall - 600'000'000, 20min},
        {"asked 31 minutes ago: due at once", kStartWall - 1'860'000'000, 0us},
        {"asked in the future: the full half hour", kStartWall + 3'600'000'000, 30min},
        {"asked at the epoch", 0, 0us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock;
        QuestionTimeouts table(clock.clock());
        const auto posed = questions({"q1", "q2"});
        table.arm("tester-1", c.asked_at, posed);
        const auto entry = table.entry("tester-1");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->deadline, clock.now() + c.remaining);
        EXPECT_EQ(entry->next_attempt, entry->deadline);
        EXPECT_EQ(entry->question_ids, (std::vector<std::string> {"q1", "q2"}));
    }
}

TEST(QuestionTimeouts, ArmingAgainReplacesAndDisarmingForgets)
{
    ScriptedClock clock;
    QuestionTimeouts table(clock.clock());
    table.arm("tester-1", kStartWall, questions({"q1"}));
    const auto first = table.entry("tester-1").value();
    clock.advance(10min);
    // The boot re-arms an open question with the time it was first asked: the deadline stays.
    table.arm("tester-1", kStartWall, questions({"q1", "q3"}));
    const auto second = table.entry("tester-1").value();
    EXPECT_EQ(second.deadline, first.deadline);
    EXPECT_EQ(second.question_ids, (std::vector<std::string> {"q1", "q3"}));
    EXPECT_GT(second.generation, first.generation);
    EXPECT_EQ(table.size(), 1u);

    table.disarm("nobody");
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.wait_for_due_or_change({}), SchedulerWake::TableChanged) << "a disarm without an entry still signals";
    table.disarm("tester-1");
    EXPECT_EQ(table.size(), 0u);
}

TEST(QuestionTimeouts, DueSessionsReceiveOneAnswerPerQuestionThroughTheRegistry)
{
    ScriptedClock clock;
    LiveRegistry live;
    live.add_live("tester-1");
    live.add_live("auditor-2");
    QuestionTimeouts table(clock.clock());
    table.arm("tester-1", kStartWall - 1'860'000'000, questions({"q1", "q2"}));
    table.arm("auditor-2", kStartWall, questions({"q9"}));

    table.deliver_due(live.owned.ref());

    auto items = live.received("tester-1");
    ASSERT_EQ(items.size(), 1u) << "two answers in one input";
    const auto* answers = std::get_if<zerudur_core::ingress::AnswersKind>(&items[0].kind);
    ASSERT_NE(answers, nullptr);
    const std::vector<UserAnswer> expected {
        {.question_id = "q1", .selected = {}, .free_text = "operator is away, continue if able"},
        {.question_id = "q2", .selected = {}, .free_text = "operator is away, continue if able"},
    };
    EXPECT_EQ(answers->answers, expected);
    const auto* zerudur = std::get_if<zerudur_events::schema::PromptSource::Zerudur>(&items[0].source.value);
    ASSERT_NE(zerudur, nullptr);
    EXPECT_EQ(zerudur->reason, zerudur_events::schema::ZerudurReason::QuestionTimeout);
    EXPECT_EQ(table.entry("tester-1"), std::nullopt) << "delivered entries go";

    EXPECT_TRUE(live.received("auditor-2").empty()) << "not due yet";
    clock.advance(30min);
    table.deliver_due(live.owned.ref());
    EXPECT_EQ(live.received("auditor-2").size(), 1u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(QuestionTimeouts, AFailedAttemptIsRetriedThirtySecondsAfterThePass)
{
    struct Case {
        const char* name;
        std::function<registry::RegistryRef(LiveRegistry&)> registry;
    };
    const Case cases[] = {
        {"the registry is gone", [](LiveRegistry&) { return registry::RegistryRef {}; }},
        {"the registry knows no such session", [](LiveRegistry& live) { return live.owned.ref(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClock clock;
        LiveRegistry live;
        QuestionTimeouts table(clock.clock());
        table.arm("tester-1", kStartWall - 1'860'000'000, questions({"q1"}));
        const auto ref = c.registry(live);
        for (int pass = 0; pass < 2; ++pass) {
            const SteadyTime pass_start = clock.now();
            table.deliver_due(ref);
            const auto entry = table.entry("tester-1");
            ASSERT_TRUE(entry.has_value()) << "the entry stays";
            EXPECT_EQ(entry->next_attempt, pass_start + 30s);
            table.deliver_due(ref);
            EXPECT_EQ(table.entry("tester-1")->next_attempt, pass_start + 30s) << "not due again before then";
            clock.advance(30s);
        }
    }
}

TEST(QuestionTimeouts, AnEntryReArmedDuringItsDeliveryIsLeftAlone)
{
    for (const bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "the wake succeeds" : "the wake fails");
        ScriptedClock clock;
        QuestionTimeouts table(clock.clock());
        table.arm("tester-1", kStartWall - 1'860'000'000, questions({"q1"}));
        table.deliver_due([&](std::string_view handle, zerudur_core::ingress::IngressItem) -> std::expected<void, std::string> {
            // The session asks again while the time-out answer of the first question is on its way.
            table.arm(handle, kStartWall, questions({"q2"}));
            if (succeeds)
                return {};
            return std::unexpected(std::string("refused"));
        });
        const auto entry = table.entry("tester-1");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->question_ids, (std::vector<std::string> {"q2"}));
        EXPECT_EQ(entry->next_attempt, clock.now() + 30min) << "neither removed nor rescheduled";
    }
}

TEST(QuestionTimeouts, ReleasingAnOverdueEntryMakesItDueAtOnce)
{
    ScriptedClock clock;
    QuestionTimeouts table(clock.clock());
    table.arm("tester-1", kStartWall, questions({"q1"}));
    table.release_overdue("tester-1");
    EXPECT_EQ(table.entry("tester-1")->next_attempt, clock.now() + 30min) << "before the deadline nothing changes";
    table.release_overdue("nobody");

    clock.advance(30min);
    table.deliver_due(registry::RegistryRef {});
    EXPECT_EQ(table.entry("tester-1")->next_attempt, clock.now() + 30s);
    clock.advance(5s);
    table.release_overdue("tester-1");
    EXPECT_EQ(table.entry("tester-1")->next_attempt, clock.now()) << "pulled back from the retry";
}

// The supervised scheduler on its own thread: the answer leaves when the scripted clock reaches the
// deadline of the first asking, although the question was re-armed in between.
TEST(QuestionTimeoutScheduler, DeliversAtTheDeadlineKeptAcrossAReArm)
{
    ScriptedClock clock;
    LiveRegistry live;
    live.add_live("tester-1");
    auto table = std::make_shared<QuestionTimeouts>(clock.clock());
    supervise::Supervisors supervisors;
    spawn_question_timeout_scheduler(supervisors, table, live.owned.ref());

    const std::int64_t asked_at = clock.wall();
    table->arm("tester-1", asked_at, questions({"q1"}));
    clock.advance(10min);
    table->arm("tester-1", asked_at, questions({"q1"}));
    clock.advance(19min + 59s);
    EXPECT_EQ(table->size(), 1u);
    clock.advance(1s);

    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (table->size() != 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(table->size(), 0u) << "the scheduler did not deliver within 10 s";
    const auto items = live.received("tester-1");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<zerudur_core::ingress::AnswersKind>(items[0].kind));
    supervisors.stop_all();
}

} // namespace
} // namespace vudivir_iduz::question_timeout
