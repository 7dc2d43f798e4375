// The spend folded out of a real journal log written through the event writer: the full re-scan,
// the catch-up after it, the totals after a restart (a fresh cache folding the same file again),
// and a log that cannot be read.
#include "vudivir_iduz/spend/spend_log_fold.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vudivir_iduz::spend {
namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::writer::EventLog;

const ProjectId kProject {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-00000000000a").value()};
constexpr const char* kActor = "agent:leader:leader-0191c1a2-7b3c-7d4e-8f50-000000000001";

class JournalLog {
public:
    JournalLog()
        : m_task {platform::new_uuid_v7()}
    {
        reopen();
    }

    [[nodiscard]] std::filesystem::path path() const { return zerudur_events::store::task_events_db_path(m_dir.path(), m_task); }

    void reopen()
    {
        std::filesystem::create_directories(path().parent_path());
        auto log = EventLog::open(path(), zerudur_events::store::LogScope::task(m_task));
        ASSERT_TRUE(log) << log.error().to_string();
        m_log.emplace(std::move(*log));
    }
    void close() { m_log.reset(); }

    void append(const schema::EventPayload& payload)
    {
        const auto seq = m_log->writer.append(payload, kActor);
        ASSERT_TRUE(seq) << seq.error().to_string();
    }

    [[nodiscard]] zerudur_events::reader::EventReader reader() const { return zerudur_events::reader::EventReader::open(path()).value(); }

private:
    platform_test::TempDir m_dir;
    zerudur_events::TaskId m_task;
    std::optional<EventLog> m_log;
};

schema::EventPayload started(std::string id, std::optional<ProjectId> project)
{
    schema::LlmCallStarted event;
    event.call_id = std::move(id);
    event.project_id = project;
    return event;
}
schema::EventPayload completed(std::string id, std::optional<std::uint64_t> cost)
{
    schema::LlmCallCompleted event;
    event.call_id = std::move(id);
    event.cost_usd_micros = cost;
    return event;
}

TEST(SpendLogFold, TotalsSurviveARestartByFoldingTheLogAgain)
{
    JournalLog journal;
    // A priced call, a call priced later, a failed attempt and its billed retry, and events of
    // other kinds in between.
    journal.append(schema::SessionTitleSet {});
    journal.append(started("a", kProject));
    journal.append(completed("a", 120));
    journal.append(started("b", kProject));
    journal.append(completed("b", std::nullopt));
    journal.append(schema::CostResolutionPending {"b", "gen-b"});
    journal.append(started("r1", std::nullopt));
    journal.append(schema::LlmCallFailed {"r1", "overloaded", true, std::nullopt});
    journal.append(started("r2", std::nullopt));
    journal.append(completed("r2", 5));

    SpendCache before;
    {
        auto reader = journal.reader();
        auto snapshot = scan_spend_from_log(reader);
        ASSERT_TRUE(snapshot) << snapshot.error().to_string();
        EXPECT_EQ(snapshot->seq, 10U);
        EXPECT_EQ(snapshot->state.calls.size(), 2U) << "b waits for its price, r1 for its resolution";
        EXPECT_TRUE(before.replace_if_fresher(std::move(snapshot->state), snapshot->seq));
    }
    EXPECT_EQ(before.totals(), (SpendTotals {{{kProject, 120}}, 125}));

    // The price arrives; the running cache catches up event by event.
    journal.append(schema::CallCostResolved {"b", 80});
    {
        auto reader = journal.reader();
        const auto folded = bring_spend_cache_up_to_date(before, reader);
        ASSERT_TRUE(folded) << folded.error().to_string();
        EXPECT_EQ(*folded, 11U);
    }
    EXPECT_EQ(before.totals(), (SpendTotals {{{kProject, 200}}, 205}));

    // A restart: the log is closed and reopened, and a fresh cache asks for a full fold.
    journal.close();
    journal.reopen();
    SpendCache after;
    after.request_refold();
    {
        auto reader = journal.reader();
        const auto folded = bring_spend_cache_up_to_date(after, reader);
        ASSERT_TRUE(folded) << folded.error().to_string();
        EXPECT_EQ(*folded, 11U);
    }
    EXPECT_FALSE(after.needs_refold());
    EXPECT_EQ(after.totals(), before.totals());

    // The file scan sees the same, and a catch-up with nothing new changes nothing.
    const auto again = scan_spend_from_log_file(journal.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->state.global_total_usd_micros, 205U);
    auto reader = journal.reader();
    EXPECT_EQ(bring_spend_cache_up_to_date(after, reader).value_or(0), 11U);
    EXPECT_EQ(after.totals(), before.totals());
}

TEST(SpendLogFold, AnEmptyLogFoldsToNothing)
{
    JournalLog journal;
    auto reader = journal.reader();
    const auto snapshot = scan_spend_from_log(reader);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->seq, 0U);
    EXPECT_EQ(snapshot->state, SpendState {});
}

TEST(SpendLogFold, AnUnreadableLogKeepsTheTotalsAndTheRefoldRequest)
{
    JournalLog journal;
    journal.append(started("a", kProject));
    journal.append(completed("a", 9));
    SpendCache cache;
    {
        auto reader = journal.reader();
        ASSERT_TRUE(bring_spend_cache_up_to_date(cache, reader));
    }
    ASSERT_EQ(cache.totals().global_total_usd_micros, 9U);

    const auto missing = scan_spend_from_log_file(journal.path().parent_path() / "absent" / "events.db");
    EXPECT_FALSE(missing);

    // A log file that is not a database: the refold fails and stays requested.
    platform_test::TempDir other;
    const auto garbage = other.path() / "events.db";
    std::ofstream(garbage) << "not a database at all, just text long enough to be read as a header...............";
    cache.request_refold();
    auto opened = zerudur_events::reader::EventReader::open(garbage);
    if (opened) {
        EXPECT_FALSE(bring_spend_cache_up_to_date(cache, *opened));
    }
    EXPECT_TRUE(cache.needs_refold());
    EXPECT_EQ(cache.totals().global_total_usd_micros, 9U) << "the last-known totals stay";
}

} // namespace
} // namespace vudivir_iduz::spend
