#include "zerudur_events/subscribe/subscription.h"
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

#include <thread>

namespace zerudur_events::subscribe {
namespace {

using store_test::make_task_log;
using store_test::run_started;

struct Item {
    std::optional<EventSeq> seq;
    std::optional<EventStoreErrorKind> error;
    EventStoreError detail;
};

Item take(EventSubscription& subscription)
{
    auto item = subscription.next();
    if (!item)
        return {};
    if (!*item)
        return {std::nullopt, item->error().kind, item->error()};
    return {(*item)->seq, std::nullopt, {}};
}

class SubscriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = make_task_log(m_temp.path());
        m_opened.emplace(writer::EventLog::open(m_log.path, m_log.scope).value());
    }
    void append(int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(m_opened->writer.append(run_started(), "operator:desktop"));
    }
    void delete_seqs(EventSeq first, EventSeq last)
    {
        auto connection = platform::Connection::open(m_log.path).value();
        auto statement = connection.prepare("DELETE FROM events WHERE seq BETWEEN ?1 AND ?2").value();
        ASSERT_TRUE(statement.bind_int64(1, first));
        ASSERT_TRUE(statement.bind_int64(2, last));
        ASSERT_TRUE(statement.step());
    }

    platform_test::TempDir m_temp;
    store_test::TaskLog m_log;
    std::optional<writer::EventLog> m_opened;
};

// The test thread reads the stream; the writer thread commits new events.
TEST_F(SubscriptionTest, CatchesUpInBatchesThenFollowsNewCommits)
{
    append(100);
    auto subscription = m_opened->subscribe(0, SkipGaps::Yes);
    EXPECT_EQ(active_subscriber_count(), 0u); // nothing happens before the first read
    for (EventSeq seq = 1; seq <= 100; ++seq)
        ASSERT_EQ(take(subscription).seq, seq);
    EXPECT_EQ(active_subscriber_count(), 1u);

    std::jthread appender([writer = m_opened->writer] { (void)writer.append(run_started(), "operator:desktop"); });
    EXPECT_EQ(take(subscription).seq, 101);
}

TEST_F(SubscriptionTest, StartsPastTheHeadAndWaitsForIt)
{
    append(2);
    auto subscription = m_opened->subscribe(4, SkipGaps::Yes);
    std::jthread appender([writer = m_opened->writer] {
        for (int i = 0; i < 3; ++i)
            (void)writer.append(run_started(), "operator:desktop");
    });
    EXPECT_EQ(take(subscription).seq, 4);
    EXPECT_EQ(take(subscription).seq, 5);
}

TEST_F(SubscriptionTest, GapsAreSkippedOrEndTheStream)
{
    append(10);
    delete_seqs(3, 4);
    delete_seqs(9, 10);
    {
        auto skipping = m_opened->subscribe(1, SkipGaps::Yes);
        std::vector<EventSeq> seqs;
        for (int i = 0; i < 6; ++i)
            seqs.push_back(take(skipping).seq.value_or(-1));
        EXPECT_EQ(seqs, (std::vector<EventSeq> {1, 2, 5, 6, 7, 8}));
    }
    {
        auto strict = m_opened->subscribe(1, SkipGaps::No);
        EXPECT_EQ(take(strict).seq, 1);
        EXPECT_EQ(take(strict).seq, 2);
        const auto gap = take(strict);
        ASSERT_EQ(gap.error, EventStoreErrorKind::CompactionGap);
        EXPECT_EQ(gap.detail.gap_start, 3);
        EXPECT_EQ(gap.detail.gap_end, 4);
        EXPECT_FALSE(strict.next().has_value());
    }
    {
        auto strict_tail = m_opened->subscribe(5, SkipGaps::No);
        for (EventSeq seq = 5; seq <= 8; ++seq)
            ASSERT_EQ(take(strict_tail).seq, seq);
        const auto gap = take(strict_tail);
        ASSERT_EQ(gap.error, EventStoreErrorKind::CompactionGap);
        EXPECT_EQ(gap.detail.gap_start, 9);
        EXPECT_EQ(gap.detail.gap_end, 10);
    }
    EXPECT_EQ(active_subscriber_count(), 0u);
}

TEST_F(SubscriptionTest, ABadRowEndsTheStreamAfterTheEventsBeforeIt)
{
    append(1);
    store_test::insert_raw_row(m_log.path, "run.started", schema::encode_payload(run_started()).value(), store_test::fresh_key(15));
    // The raw row bypassed the writer, so announce it by committing one more event.
    append(1);
    auto subscription = m_opened->subscribe(1, SkipGaps::Yes);
    EXPECT_EQ(take(subscription).seq, 1);
    EXPECT_EQ(take(subscription).error, EventStoreErrorKind::Sqlite);
    EXPECT_FALSE(subscription.next().has_value());
}

TEST_F(SubscriptionTest, EndsWithoutErrorWhenTheWriterEnds)
{
    append(2);
    auto subscription = m_opened->subscribe(1, SkipGaps::Yes);
    EXPECT_EQ(take(subscription).seq, 1);
    m_opened.reset(); // the last handle: the writer ends and its watches close
    EXPECT_EQ(take(subscription).seq, 2);
    const auto end = take(subscription);
    EXPECT_FALSE(end.seq.has_value());
    EXPECT_FALSE(end.error.has_value());
}

TEST_F(SubscriptionTest, CountsStartedSubscriptionsOnly)
{
    append(1);
    std::vector<EventSubscription> subscriptions;
    for (int i = 0; i < 101; ++i)
        subscriptions.push_back(m_opened->subscribe(1, SkipGaps::Yes));
    EXPECT_EQ(active_subscriber_count(), 0u);
    for (auto& subscription : subscriptions)
        ASSERT_EQ(take(subscription).seq, 1);
    EXPECT_EQ(active_subscriber_count(), 101u);
    subscriptions.pop_back();
    EXPECT_EQ(active_subscriber_count(), 100u);
    subscriptions.clear();
    EXPECT_EQ(active_subscriber_count(), 0u);
}

} // namespace
} // namespace zerudur_events::subscribe
