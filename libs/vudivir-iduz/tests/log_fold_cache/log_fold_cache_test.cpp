// The log-fold cache over real task logs in a temporary data folder: refreshes read only what was
// appended since, bad and deleted logs drop their entries, and the inbox lists the freezes and parks
// no ruling resolved, marked when a cached spawn made their task a subagent.
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"

#include "platform_test/temp_dir.h"
#include "support/task_log.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace vudivir_iduz::log_fold_cache {
namespace {

namespace schema = zerudur_events::schema;
using test_support::TaskLog;

schema::HumanEscalation escalation(std::string summary)
{
    return schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {std::move(summary)}};
}
schema::EventPayload frozen(std::int64_t at) { return schema::AwaitingHumanEntered {escalation("frozen"), at}; }
schema::EventPayload parked(std::int64_t at) { return schema::EscalationParked {escalation("parked"), at, std::nullopt}; }
schema::EventPayload ruled(zerudur_events::EventSeq seq)
{
    schema::Ruling ruling;
    ruling.escalation_seq = seq;
    ruling.ruler = schema::RulerProvenance {schema::RulerProvenance::Operator {}};
    ruling.rationale = "go";
    return schema::RulingApplied {ruling};
}
schema::EventPayload spawned(const zerudur_events::TaskId& child, schema::ChildRole role)
{
    return schema::Spawn {child, role, "spawn"};
}

std::vector<zerudur_events::EventSeq> seqs(const std::vector<PendingFreeze>& freezes)
{
    std::vector<zerudur_events::EventSeq> result;
    for (const auto& freeze : freezes)
        result.push_back(freeze.seq);
    return result;
}

TEST(LogFoldCache, RefreshReadsOnlyWhatWasAppendedSinceAndDropsDeletedLogs)
{
    platform_test::TempDir data;
    TaskLog first(data.path(), "leader");
    TaskLog second(data.path(), "implementer");
    TaskLog third(data.path(), "tester");
    first.append(frozen(10));
    first.append(schema::SessionTitleSet {}); // not an inbox kind
    second.append(schema::SessionScope {});
    second.append(parked(20));
    third.append(schema::AssistantTextAppended {"only other kinds"});

    LogFoldCache cache;
    const auto initial = cache.refresh(data.path(), inbox_kinds(), append_events);
    ASSERT_TRUE(initial) << initial.error();
    EXPECT_EQ(initial->events_read, 3U);
    EXPECT_EQ(initial->skipped_logs, 0U);
    EXPECT_EQ(cache.entries().size(), 3U);
    EXPECT_EQ(cache.entries().at(first.path().generic_string()).folded_to, 2U);

    const auto again = cache.refresh(data.path(), inbox_kinds(), append_events);
    EXPECT_EQ(again->events_read, 0U);

    const auto ruling_seq = second.append(ruled(2));
    const auto after_append = cache.refresh(data.path(), inbox_kinds(), append_events);
    EXPECT_EQ(after_append->events_read, 1U);
    const auto& entry = cache.entries().at(second.path().generic_string());
    ASSERT_EQ(entry.events.size(), 3U);
    EXPECT_EQ(entry.events.back().seq, ruling_seq);
    EXPECT_EQ(entry.folded_to, static_cast<std::uint64_t>(ruling_seq));

    third.close();
    std::filesystem::remove_all(third.path().parent_path());
    const auto after_delete = cache.refresh(data.path(), inbox_kinds(), append_events);
    EXPECT_EQ(after_delete->events_read, 0U);
    EXPECT_EQ(cache.entries().size(), 2U);
    EXPECT_FALSE(cache.entries().contains(third.path().generic_string()));
}

TEST(LogFoldCache, BadLogsAreSkippedAndNeverBreakTheRefresh)
{
    platform_test::TempDir data;
    TaskLog good(data.path(), "leader");
    good.append(frozen(1));
    // A folder that is no task id, and a task folder whose log is not a database.
    std::filesystem::create_directories(data.path() / "task-not-a-uuid");
    std::ofstream(data.path() / "task-not-a-uuid" / "events.db") << "x";
    const auto broken = data.path() / ("task-" + zerudur_events::TaskId {platform::new_uuid_v7()}.to_string());
    std::filesystem::create_directories(broken);
    std::ofstream(broken / "events.db") << "this is not sqlite";

    LogFoldCache cache;
    const auto outcome = cache.refresh(data.path(), inbox_kinds(), append_events);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->skipped_logs, 2U);
    EXPECT_EQ(outcome->events_read, 1U);
    EXPECT_EQ(cache.entries().size(), 1U);

    LogFoldCache empty;
    platform_test::TempDir nothing;
    const auto none = empty.refresh(nothing.path(), inbox_kinds(), append_events);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->skipped_logs, 0U);

    EXPECT_FALSE(empty.refresh(nothing.path() / "missing", inbox_kinds(), append_events).has_value());
}

TEST(LogFoldCache, FreezesWaitUntilARulingResolvesTheirSequenceNumber)
{
    const auto stored = [](zerudur_events::EventSeq seq, schema::EventPayload payload) {
        StoredEvent event;
        event.seq = seq;
        event.payload = std::move(payload);
        return event;
    };
    struct Case {
        std::string_view name;
        std::vector<StoredEvent> events;
        std::vector<zerudur_events::EventSeq> pending;
    };
    const Case cases[] = {
        {"ruled", {stored(10, frozen(1)), stored(12, ruled(10))}, {}},
        {"ruled then frozen again", {stored(10, frozen(1)), stored(12, ruled(10)), stored(14, frozen(2))}, {14}},
        {"a ruling for another seq", {stored(10, frozen(1)), stored(12, ruled(9))}, {10}},
        {"two open", {stored(3, frozen(1)), stored(7, frozen(2))}, {3, 7}},
        {"parks are not freezes", {stored(3, parked(1))}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seqs(fold_log_events_by_seq(c.events)), c.pending);
    }
}

TEST(LogFoldCache, TheInboxListsWaitingEscalationsAndMarksSubagents)
{
    platform_test::TempDir data;
    TaskLog root(data.path(), "orchestrator");
    TaskLog child(data.path(), "explorer");
    TaskLog peer(data.path(), "implementer");

    root.append(spawned(child.task(), schema::ChildRole::SubAgent));
    root.append(spawned(peer.task(), schema::ChildRole::Peer));
    const auto root_freeze = root.append(frozen(300));
    const auto child_park = child.append(parked(100));
    const auto child_freeze = child.append(frozen(200));
    child.append(ruled(child_freeze));
    const auto peer_freeze = peer.append(frozen(50));

    SharedLogFoldCache inbox;
    const auto waiting = inbox.scan_escalation_inbox(data.path());
    ASSERT_TRUE(waiting) << waiting.error();
    ASSERT_EQ(waiting->size(), 3U);
    // Oldest first.
    EXPECT_EQ((*waiting)[0].task_id, peer.task());
    EXPECT_EQ((*waiting)[0].escalation_seq, peer_freeze);
    EXPECT_FALSE((*waiting)[0].spawned_as_subagent);
    EXPECT_EQ((*waiting)[1].task_id, child.task());
    EXPECT_EQ((*waiting)[1].kind, WaitingKind::Parked);
    EXPECT_EQ((*waiting)[1].escalation_seq, child_park);
    EXPECT_TRUE((*waiting)[1].spawned_as_subagent);
    EXPECT_EQ((*waiting)[2].task_id, root.task());
    EXPECT_EQ((*waiting)[2].escalation_seq, root_freeze);
    EXPECT_FALSE((*waiting)[2].spawned_as_subagent);

    // The second scan reads nothing new; a ruling appended later removes its freeze.
    ASSERT_TRUE(inbox.scan_escalation_inbox(data.path()));
    EXPECT_EQ(inbox.last_refresh_for_testing().events_read, 0U);
    root.append(ruled(root_freeze));
    const auto after = inbox.scan_escalation_inbox(data.path());
    EXPECT_EQ(inbox.last_refresh_for_testing().events_read, 1U);
    EXPECT_EQ(after->size(), 2U);

    // One task read directly, with the caller's flag.
    const auto single = read_task_escalations(data.path(), child.task(), true);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single[0].escalation_seq, child_park);
    EXPECT_TRUE(single[0].spawned_as_subagent);
    EXPECT_TRUE(read_task_escalations(data.path(), zerudur_events::TaskId {platform::new_uuid_v7()}, false).empty());
}

} // namespace
} // namespace vudivir_iduz::log_fold_cache

namespace vudivir_iduz::log_fold_cache {
namespace {

// Four threads scan one shared cache at once: each gets the whole inbox, and together they read
// every event exactly once, since refreshes take turns with the one cache.
TEST(SharedLogFoldCache, ConcurrentScansTakeTurns)
{
    platform_test::TempDir data;
    TaskLog log(data.path(), "leader");
    log.append(frozen(1));
    log.append(parked(2));

    SharedLogFoldCache inbox;
    std::vector<std::size_t> sizes(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < sizes.size(); ++index)
            threads.emplace_back([&, index] { sizes[index] = inbox.scan_escalation_inbox(data.path()).value().size(); });
    }
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 2U));
    // A failed scan hands the cache back too, or the next one would wait for ever.
    EXPECT_FALSE(inbox.scan_escalation_inbox(data.path() / "missing"));
    ASSERT_TRUE(inbox.scan_escalation_inbox(data.path()));
    EXPECT_EQ(inbox.last_refresh_for_testing().events_read, 0U);
}

} // namespace
} // namespace vudivir_iduz::log_fold_cache
