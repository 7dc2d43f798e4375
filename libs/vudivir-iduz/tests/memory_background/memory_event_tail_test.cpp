// The memory event tail end to end on a real session log and a real memory.db, with embeddings from
// the fake OpenRouter: events are staged as they land, a compaction makes short rows from the staged
// vectors without an embedding call, memory.appended lands once, and the session drain writes the
// rest. The tail runs on its own task; the test waits for each effect with a deadline.
#include "vudivir_iduz/memory_background/memory_background.h"

#include "../../../zerudur-memory/tests/fake_embedder.h"
#include "../../../zerudur-memory/tests/memory_test_support.h"

#include "zerudur_memory/compaction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace vudivir_iduz::memory_background {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_memory::test::count_rows;

bool eventually(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(30))
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

struct TailHarness {
    platform_test::TempDir folder;
    zerudur_memory::test::FakeEmbedder embedder;
    zerudur_router::test::JournalLog session;
    std::shared_ptr<zerudur_memory::store::MemoryStore> store = zerudur_memory::test::open_test_store(folder.path());
    std::shared_ptr<MemoryBackground> memory = std::make_shared<MemoryBackground>(MemoryServices {.store = store, .router = embedder.router});
    platform::CancellationToken token;
    std::string log_key = session.path().parent_path().filename().string().substr(5);

    void launch()
    {
        auto launcher = with_memory_tails(nullptr, memory);
        launcher->launch(zerudur_runtime::factory::SessionTailStart {
            .handle = "worker-" + log_key,
            .scope_key = "project:0190a0c4-0000-7000-8000-000000000001",
            .writer = session.writer(),
            .start_tip = 0,
            .subagent = std::nullopt,
            .token = token,
        });
    }
    std::int64_t append(schema::EventPayload payload)
    {
        auto seq = session.writer().append(payload, "worker-1");
        EXPECT_TRUE(seq.has_value());
        return seq.value_or(0);
    }
    std::int64_t memory_count(const std::string& sql) { return count_rows(*store, sql); }
};

TEST(MemoryEventTail, StagesAsEventsLandAndMovesThemAtTheCompaction)
{
    TailHarness harness;
    const auto before = harness.append(schema::AssistantTextAppended {.content = "written before the tail started"});
    harness.launch();
    const auto first = harness.append(schema::AssistantTextAppended {.content = "the build uses ninja"});
    const auto thinking = harness.append(schema::AssistantThinkingAppended {.content = "check the wrapper", .headline = false});
    ASSERT_TRUE(eventually([&] { return harness.memory_count("SELECT count(*) FROM short_temp WHERE embedding IS NOT NULL") == 3; }));
    const auto requests = harness.embedder.requests();

    const auto compaction = harness.append(schema::Compaction {.evicted_from_frame_seqs = {before, first, thinking},
                                                               .frame_handoff_text = "", .prev_frame_seq = std::nullopt,
                                                               .frame_head = ""});
    ASSERT_TRUE(eventually([&] { return harness.session.payloads_of<schema::MemoryAppended>().size() == 3; }));
    ASSERT_TRUE(eventually([&] {
        return zerudur_memory::compaction::compaction_cursor(*harness.store, harness.log_key).value_or(0) == compaction;
    }));
    EXPECT_EQ(harness.embedder.requests(), requests) << "the boundary embeds nothing";
    EXPECT_EQ(harness.memory_count("SELECT count(*) FROM entries WHERE embedding_present = 1 AND embed_call_id = 'moved'"), 3);
    EXPECT_EQ(harness.memory_count("SELECT count(*) FROM short_temp WHERE source_event_seq <= " + std::to_string(thinking)), 0);

    // What the session runner does when the session ends: the events above the compaction cursor.
    const auto last = harness.append(schema::AssistantTextAppended {.content = "the session's last words"});
    harness.token.cancel();
    harness.memory->stop_all();
    MemorySessionDrain drain(harness.store);
    const auto cursor = drain.compaction_cursor(harness.log_key).value();
    EXPECT_EQ(cursor, compaction);
    auto reader = zerudur_events::reader::EventReader::open(harness.session.path());
    ASSERT_TRUE(reader.has_value());
    auto rest = reader->range(cursor + 1, last).value();
    auto projected = drain.project_session_events("project:0190a0c4-0000-7000-8000-000000000001", harness.log_key, std::move(rest));
    ASSERT_TRUE(projected.has_value()) << projected.error();
    EXPECT_EQ(harness.memory_count("SELECT count(*) FROM entries"), 4);
    EXPECT_EQ(harness.memory_count("SELECT count(*) FROM entries WHERE max_aged = 1"), 4);
    EXPECT_EQ(projected->claim_ids.size(), 1u);
    EXPECT_EQ(projected->consolidator_ticks, 1u);
    EXPECT_EQ(harness.session.payloads_of<schema::MemoryAppended>().size(), 3u) << "memory.appended landed once each";
}

TEST(MemoryEventTail, ARestartedTailResumesFromItsCursorsWithoutRepeats)
{
    TailHarness harness;
    harness.launch();
    const auto first = harness.append(schema::AssistantTextAppended {.content = "alpha beta"});
    ASSERT_TRUE(eventually([&] { return harness.memory_count("SELECT count(*) FROM short_temp") == 1; }));
    harness.token.cancel();
    harness.memory->stop_all();

    // While no tail runs, the session goes on and compacts.
    const auto second = harness.append(schema::AssistantTextAppended {.content = "gamma delta"});
    const auto compaction = harness.append(schema::Compaction {.evicted_from_frame_seqs = {first, second},
                                                               .frame_handoff_text = "", .prev_frame_seq = std::nullopt,
                                                               .frame_head = ""});
    harness.memory = std::make_shared<MemoryBackground>(MemoryServices {.store = harness.store, .router = harness.embedder.router});
    harness.token = platform::CancellationToken {};
    harness.launch();
    ASSERT_TRUE(eventually([&] {
        return zerudur_memory::compaction::compaction_cursor(*harness.store, harness.log_key).value_or(0) == compaction;
    }));
    EXPECT_EQ(harness.session.payloads_of<schema::MemoryAppended>().size(), 2u);
    EXPECT_EQ(harness.memory_count("SELECT count(*) FROM entries WHERE embedding_present = 1"), 2)
        << "the backlog was staged before the compaction was caught up";
    harness.token.cancel();
    harness.memory->stop_all();
    EXPECT_EQ(harness.memory->running_for_testing(), 0u);
}

} // namespace
} // namespace vudivir_iduz::memory_background
