// The hibernation supervisor's tick over a real coordinator registry and conversation index in a
// temporary data folder, with the root assistant's conversation table holding live slots whose
// queues began waiting at chosen instants.
#include "vudivir_iduz/hibernate_sweep/hibernate_sweep.h"

#include "support/live_registry.h"

#include "platform/time.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/session_log.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/tav_run/tav_session_table.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::hibernate_sweep {
namespace {

using namespace std::chrono_literals;
using zerudur_events::TaskId;

struct Conversation {
    std::string_view name;
    std::optional<std::chrono::seconds> idle_for; // none: working
    enum class Index : std::uint8_t { Active, Pending, Unknown } index;
    bool canonical = false;
    bool active = false;
    bool retired;
};

struct Sweep {
    test_support::LiveRegistry registry;
    std::shared_ptr<state::ConversationRegistry> conversations = state::ConversationRegistry::open(registry.dir.path());
    std::shared_ptr<tav_run::TavSessionTable> table = std::make_shared<tav_run::TavSessionTable>();
    std::map<TaskId, platform::CancellationToken> session_tokens;
    std::vector<zerudur_events::writer::EventLog> logs;

    ~Sweep()
    {
        for (auto& log : logs)
            log.close();
    }

    TaskId add(const Conversation& c)
    {
        const TaskId task {zerudur_events::new_v7_uuid()};
        const auto now_ms = static_cast<std::uint64_t>(platform::now_epoch_millis());
        if (c.index != Conversation::Index::Unknown)
            conversations->create_blank_clone(task, now_ms);
        if (c.index == Conversation::Index::Active)
            conversations->touch_and_persist(task, "hello", now_ms);
        auto ingress = std::make_shared<zerudur_core::ingress::IngressShared>();
        if (c.idle_for)
            ingress->mark_idle_at(platform::now_epoch_millis() - std::chrono::duration_cast<std::chrono::milliseconds>(*c.idle_for).count());
        auto done = std::make_shared<tav_run::SessionDone>();
        done->mark_done(); // the session's task has nothing left to close when it is retired
        std::filesystem::create_directories(zerudur_events::store::task_log_dir(registry.dir.path(), task));
        auto log = zerudur_runtime::factory::open_dormant_log(registry.dir.path(), task);
        EXPECT_TRUE(log.has_value());
        logs.push_back(std::move(log).value());
        tav_run::TavSlot::Live live {
            .writer = logs.back().writer,
            .session_token = {},
            .stop_switch = {},
            .ingress_shared = ingress,
            .ingress_token = {},
            .park_token = {},
            .background_jobs = std::make_shared<tav_run::BackgroundJobsCell>(),
            .done = done,
        };
        session_tokens.emplace(task, live.session_token);
        table->with_lock([&](tav_run::TavTableState& state) {
            state.slots[task] = tav_run::TavSlot {std::move(live)};
            if (c.canonical)
                state.canonical = task;
            if (c.active)
                state.active = task;
        });
        return task;
    }

    HibernateSweepInputs inputs() { return {.registry = registry.owned.ref(), .tav_sessions = table, .conversations = conversations}; }
};

// Only an idle, started conversation that is neither canonical nor active is retired; its slot rests.
TEST(HibernateSweep, RetiresOnlyIdleStartedConversationsOtherThanTheCanonicalAndActiveOne)
{
    const Conversation cases[] = {
        {"idle past the threshold", 31min, Conversation::Index::Active, false, false, true},
        {"idle exactly the threshold", 30min, Conversation::Index::Active, false, false, true},
        {"idle a while only", 10min, Conversation::Index::Active, false, false, false},
        {"working", std::nullopt, Conversation::Index::Active, false, false, false},
        {"never started", 31min, Conversation::Index::Pending, false, false, false},
        {"not in the index", 31min, Conversation::Index::Unknown, false, false, false},
        {"canonical", 31min, Conversation::Index::Active, true, false, false},
        {"active", 31min, Conversation::Index::Active, false, true, false},
    };
    Sweep sweep;
    std::vector<std::pair<const Conversation*, TaskId>> tasks;
    for (const auto& c : cases)
        tasks.emplace_back(&c, sweep.add(c));

    const auto tick = hibernate_tick(sweep.inputs());

    EXPECT_EQ(tick.subtrees, 0u);
    std::set<TaskId> retired(tick.retired.begin(), tick.retired.end());
    for (const auto& [c, task] : tasks) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(retired.contains(task), c->retired);
        EXPECT_EQ(sweep.session_tokens.at(task).is_cancelled(), c->retired);
        const auto slot = sweep.table->slot(task);
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(std::holds_alternative<tav_run::TavSlot::AtRest>(slot->value), c->retired);
    }
}

TEST(HibernateSweep, DoesNothingOnceTheRegistryIsShuttingDown)
{
    Sweep sweep;
    const auto task = sweep.add({"idle", 31min, Conversation::Index::Active, false, false, true});
    sweep.registry.owned->shutdown_now();
    const auto tick = hibernate_tick(sweep.inputs());
    EXPECT_TRUE(tick.retired.empty());
    EXPECT_FALSE(sweep.session_tokens.at(task).is_cancelled());
}

} // namespace
} // namespace vudivir_iduz::hibernate_sweep
