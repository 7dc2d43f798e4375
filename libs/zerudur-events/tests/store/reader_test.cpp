#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/log_file.h"
#include "zerudur_events/writer/writer_handle.h"

#include "store_fixture.h"

#include "platform_test/temp_dir.h"

namespace zerudur_events::reader {
namespace {

using store_test::fresh_key;
using store_test::insert_raw_row;
using store_test::make_task_log;
using store_test::run_started;

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_log = make_task_log(m_temp.path());
        ASSERT_TRUE(store::create_event_log_file(m_log.path));
    }
    [[nodiscard]] EventReader open() const { return EventReader::open(m_log.path).value(); }
    void insert(std::string_view kind, std::string_view payload, std::size_t key_length = 16) const
    {
        insert_raw_row(m_log.path, kind, payload, fresh_key(key_length));
    }
    void insert_run_started() const { insert("run.started", schema::encode_payload(run_started()).value()); }

    platform_test::TempDir m_temp;
    store_test::TaskLog m_log;
};

TEST_F(ReaderTest, EmptyLogAndMissingFile)
{
    auto reader = open();
    EXPECT_EQ(reader.max_seq().value(), std::nullopt);
    EXPECT_EQ(reader.first_of_kind("run.started").value(), std::nullopt);
    EXPECT_EQ(reader.latest_of_kind("run.started").value(), std::nullopt);
    EXPECT_TRUE(reader.all_events().value().empty());
    EXPECT_EQ(reader.meta_value("absent").value(), std::nullopt);
    EXPECT_EQ(reader.by_idempotency_key(IdempotencyKey {}).value(), std::nullopt);

    const auto missing = m_temp.path() / "no-log" / "events.db";
    auto refused = EventReader::open(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EventStoreErrorKind::Sqlite);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ReaderTest, TypedQueriesSelectByKindSeqAndLimit)
{
    for (int i = 0; i < 3; ++i) {
        insert_run_started();
        insert("design.node.ratified", R"({"DesignNodeRatified":{"id":"n"}})");
    }
    auto reader = open();
    EXPECT_EQ(reader.max_seq().value(), 6);
    EXPECT_EQ(reader.max_seq_of_kind_up_to("run.started", 4).value(), 3);
    EXPECT_EQ(reader.max_seq_of_kind_up_to("run.started", 0).value(), std::nullopt);
    EXPECT_EQ(reader.first_of_kind("design.node.ratified").value()->seq, 2);
    EXPECT_EQ(reader.latest_of_kind("run.started").value()->seq, 5);
    EXPECT_EQ(reader.next_of_kind_after("run.started", 3).value()->seq, 5);
    EXPECT_EQ(reader.event_at(4).value()->seq, 4);
    EXPECT_EQ(reader.event_at(4).value()->kind, "design.node.ratified");
    EXPECT_EQ(reader.event_at(7).value(), std::nullopt);

    const auto seqs = [](const std::vector<StoredEvent>& events) {
        std::vector<EventSeq> out;
        for (const auto& event : events)
            out.push_back(event.seq);
        return out;
    };
    EXPECT_EQ(seqs(reader.range(2, 4).value()), (std::vector<EventSeq> {2, 3, 4}));
    EXPECT_TRUE(reader.range(4, 2).value().empty());
    EXPECT_EQ(seqs(reader.of_kind_in_range("run.started", 1, 6).value()), (std::vector<EventSeq> {1, 3, 5}));
    EXPECT_EQ(seqs(reader.of_kind_up_to("run.started", 6, 2).value()), (std::vector<EventSeq> {5, 3}));
    EXPECT_TRUE(reader.of_kind_up_to("run.started", 6, 0).value().empty());
    EXPECT_EQ(seqs(reader.of_kind_up_to("run.started", 6, std::numeric_limits<std::uint64_t>::max()).value()), (std::vector<EventSeq> {5, 3, 1}));
    const std::vector<std::string> kinds = {"design.node.ratified", "run.started", "run.started"};
    EXPECT_EQ(seqs(reader.of_kinds_in_range(kinds, 2, 5).value()), (std::vector<EventSeq> {2, 3, 4, 5}));
    EXPECT_TRUE(reader.of_kinds_in_range({}, 1, 6).value().empty());
}

TEST_F(ReaderTest, VisitorsStopContinueAndFail)
{
    for (int i = 0; i < 3; ++i)
        insert_run_started();
    auto reader = open();
    int calls = 0;
    ASSERT_TRUE(reader.for_each_event([&](RowOutcome) -> std::expected<VisitControl, EventStoreError> {
        ++calls;
        return VisitControl::Stop;
    }));
    EXPECT_EQ(calls, 1);

    calls = 0;
    ASSERT_TRUE(reader.for_each_in_range(3, 1, [&](RowOutcome) -> std::expected<VisitControl, EventStoreError> {
        ++calls;
        return VisitControl::Continue;
    }));
    EXPECT_EQ(calls, 0);

    const auto failed = reader.for_each_event([&](RowOutcome) -> std::expected<VisitControl, EventStoreError> {
        return std::unexpected(EventStoreError::corruption("folded wrong"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "folded wrong");
}

TEST_F(ReaderTest, WrongLengthKeysFailTheirRowOnly)
{
    insert_run_started();
    insert("run.started", schema::encode_payload(run_started()).value(), 15);
    insert("run.started", schema::encode_payload(run_started()).value(), 17);
    insert_run_started();
    auto reader = open();
    const auto list = reader.all_events();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, EventStoreErrorKind::Sqlite);

    std::vector<bool> outcomes;
    ASSERT_TRUE(reader.for_each_event([&](RowOutcome outcome) -> std::expected<VisitControl, EventStoreError> {
        outcomes.push_back(outcome.has_value());
        return VisitControl::Continue;
    }));
    EXPECT_EQ(outcomes, (std::vector<bool> {true, false, false, true}));
    EXPECT_FALSE(reader.event_at(2));
}

TEST_F(ReaderTest, PayloadsOutsideTheVocabularyAreUnrecognizedOrCorrupt)
{
    struct Case {
        std::string_view name;
        std::string_view kind;
        std::string_view payload;
        bool unrecognized;
    };
    const Case cases[] = {
        {"a later kind", "later.kind", R"({"LaterKind":{"x":1}})", true},
        {"known variant missing a field", "run.started", R"({"RunStarted":{}})", true},
        {"a bare variant name", "run.started", R"("RunStarted")", false},
        {"not JSON", "run.started", "not json", false},
        {"trailing text", "run.started", R"({"LaterKind":{}} x)", false},
        {"an array", "run.started", "[1]", false},
        {"too deep to parse at all", "deep.kind", std::string_view(), false},
    };
    const std::string deep = R"({"Deep":)" + std::string(130, '[') + std::string(130, ']') + "}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = c.payload.empty() ? deep : std::string(c.payload);
        auto event = decode_event_row(payload, std::string(c.kind), 7, "operator:desktop", IdempotencyKey {}, 1);
        if (c.unrecognized) {
            ASSERT_TRUE(event) << event.error().to_string();
            ASSERT_TRUE(event->payload.is<schema::Unrecognized>());
            EXPECT_EQ(std::get<schema::Unrecognized>(event->payload.value).text, payload);
            EXPECT_EQ(event->kind, c.kind);
            EXPECT_EQ(event->payload.kind(), "unrecognized");
        } else {
            ASSERT_FALSE(event);
            EXPECT_EQ(event.error().kind, EventStoreErrorKind::Corruption);
            EXPECT_TRUE(event.error().detail.starts_with("events.payload JSON decode failed: ")) << event.error().detail;
        }
    }
}

TEST_F(ReaderTest, OperatorWindowReadsNewestByEffectiveTime)
{
    const auto prompt = [](std::string_view source, std::optional<std::int64_t> sent) {
        std::string text = R"({"PromptReceived":{"source":)" + std::string(source) + R"(,"body":"b","client_refs":[],"sent_at_epoch_micros":)";
        text += sent ? std::to_string(*sent) : "null";
        return text + "}}";
    };
    const std::string op = R"({"Operator":{"channel":"desktop"}})";
    insert_raw_row(m_log.path, "prompt.received", prompt(op, 100), fresh_key(), "operator:desktop", 1);         // 1: time 100
    insert_raw_row(m_log.path, "prompt.received", prompt(op, std::nullopt), fresh_key(), "operator:desktop", 250); // 2: time 250
    insert_raw_row(m_log.path, "prompt.received", prompt(R"({"Agent":{"handle":"h","role":"Worker"}})", 300), fresh_key(), "agent:h:worker", 1);
    insert_raw_row(m_log.path, "prompt.received", prompt(op, std::nullopt), fresh_key(), "operator:b", 200);      // 4: time 200
    insert_raw_row(m_log.path, "prompt.received", prompt(op, 200), fresh_key(), "operator:a", 1);              // 5: time 200
    insert_raw_row(m_log.path, "prompt.received", prompt(op, 200), fresh_key(), "operator:a", 1);              // 6: time 200

    auto reader = open();
    const auto window = [&](std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
        std::vector<EventSeq> out;
        const auto events = reader.top_operator_rows_by_window("prompt.received", since, until, 10);
        if (!events)
            ADD_FAILURE() << events.error().to_string();
        for (const auto& event : events.value_or(std::vector<StoredEvent> {}))
            out.push_back(event.seq);
        return out;
    };
    // Without its index the statement cannot be prepared.
    EXPECT_FALSE(reader.top_operator_rows_by_window("prompt.received", std::nullopt, std::nullopt, 10));
    ASSERT_TRUE(store::ensure_operator_ts_indexes(m_log.path));
    reader = open();

    EXPECT_EQ(window(std::nullopt, std::nullopt), (std::vector<EventSeq> {2, 4, 6, 5, 1}));
    EXPECT_EQ(window(200, std::nullopt), (std::vector<EventSeq> {2, 4, 6, 5}));
    EXPECT_EQ(window(std::nullopt, 200), (std::vector<EventSeq> {4, 6, 5, 1}));
    EXPECT_EQ(window(150, 200), (std::vector<EventSeq> {4, 6, 5}));

    for (const std::string_view kind : {"run.started", "Prompt.received"}) {
        const auto refused = reader.top_operator_rows_by_window(kind, std::nullopt, std::nullopt, 10);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().to_string(), "invalid input: top_operator_rows_by_window has no effective-ts index for kind " + std::string(kind)
                                                   + "; only prompt.received and user_question.answered are indexed");
    }

    // A payload that is not an object passes the filter, so the window reaches it and its row fails.
    insert_raw_row(m_log.path, "prompt.received", "[1]", fresh_key(), "operator:c", 1);
    const auto corrupt = reader.top_operator_rows_by_window("prompt.received", std::nullopt, std::nullopt, 10);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind, EventStoreErrorKind::Corruption);
}

} // namespace
} // namespace zerudur_events::reader
