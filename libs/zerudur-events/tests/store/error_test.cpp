#include "zerudur_events/error.h"

#include <gtest/gtest.h>

namespace zerudur_events {
namespace {

TEST(EventStoreError, EveryKindRendersItsFixedText)
{
    struct Case {
        EventStoreError error;
        std::string_view text;
        std::string_view debug;
    };
    const Case cases[] = {
        {EventStoreError::sqlite("database is locked", 5), "sqlite: database is locked", "Sqlite(\"database is locked\")"},
        {EventStoreError::from_io(IoError::custom(IoErrorKind::NotFound, "gone")), "io: gone", "Io(\"gone\")"},
        {EventStoreError::json("bad"), "json: bad", "Json(\"bad\")"},
        {EventStoreError::idempotent(), "idempotency-key collision", "Idempotent"},
        {EventStoreError::corruption("x"), "substrate corruption: x", "Corruption { detail: \"x\" }"},
        {EventStoreError::writer_channel_closed(), "writer-actor channel closed unexpectedly", "WriterChannelClosed"},
        {EventStoreError::writer_reply_closed(), "writer-actor reply channel closed unexpectedly", "WriterReplyClosed"},
        {EventStoreError::invalid_input("no"), "invalid input: no", "InvalidInput { reason: \"no\" }"},
        {EventStoreError::schema_version_too_new(2, 1),
            "event log is at schema version 2, but this build only understands version 1; it was written by a newer Kestrovin",
            "SchemaVersionTooNew { stored: 2, supported: 1 }"},
        {EventStoreError::schema_version_unreadable("abc"), "event log has an unreadable schema version stamp: `abc`",
            "SchemaVersionUnreadable { value: \"abc\" }"},
        {EventStoreError::compaction_gap(5, 7),
            "subscribe stream sequence gap: seqs [5..=7] missing \u2014 caller did not opt into compaction-skip mode",
            "CompactionGap { gap_start: 5, gap_end: 7 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.debug_string(), c.debug);
    }
}

TEST(ErrorChainText, ComparesEachCauseWithItsDirectParentOnly)
{
    struct Case {
        std::string_view name;
        std::string display;
        platform::Cause cause;
        std::string_view expected;
    };
    const Case cases[] = {
        {"no causes", "plain", nullptr, "plain"},
        {"quoted and empty causes skipped", "open failed: disk full", platform::make_cause("disk full", platform::make_cause("")), "open failed: disk full"},
        {"repeat of a grandparent is appended again", "x", platform::make_cause("y", platform::make_cause("x")), "x: y: x"},
        {"a skipped cause is still the next reference", "a: b", platform::make_cause("b", platform::make_cause("b")), "a: b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_chain_text(c.display, c.cause), c.expected);
    }
    // A Sqlite error already quotes its cause, so the chain is its own text alone.
    const auto sqlite = EventStoreError::sqlite("disk I/O error", 10);
    EXPECT_EQ(error_chain_text(sqlite), "sqlite: disk I/O error");
}

TEST(IndexedId, FormatsAndRecognisesIds)
{
    EXPECT_EQ(format_indexed_id(42, 3), "42.3");
    EXPECT_EQ(format_indexed_id(-5, 0), "-5.0");
    struct Case {
        std::string_view text;
        bool expected;
    };
    const Case cases[] = {
        {"42.3", true},
        {"+0.+7", true},
        {"9223372036854775807.18446744073709551615", true},
        {"9223372036854775808.1", false},
        {"1.18446744073709551616", false},
        {"-1.2", false},
        {"-5.0", false},
        {"4.2.1", false},
        {"a.1", false},
        {".1", false},
        {"1.", false},
        {"+.1", false},
        {"12", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_indexed_id(c.text), c.expected);
    }
}

} // namespace
} // namespace zerudur_events
