// Every kind of MemoryError with its fixed display text.
#include "zerudur_memory/error.h"

#include <gtest/gtest.h>

namespace zerudur_memory {
namespace {

TEST(MemoryErrorText, EveryKindRendersItsFixedText)
{
    struct Case {
        MemoryError error;
        std::string_view text;
    };
    const Case cases[] = {
        {MemoryError::sqlite_conversion("no such table: x"), "sqlite: no such table: x"},
        {MemoryError::event_log("closed"), "event log: closed"},
        {MemoryError::router("429"), "router: 429"},
        {MemoryError::embed_mismatch(3, 2), "embed returned 2 vectors for 3 inputs"},
        {MemoryError::embedding_stamp_mismatch("a/b", "1024", "c/d", 1024),
         "memory.db vectors were embedded with a/b (1024 dims), but this build embeds with c/d (1024 dims); the store "
         "must be re-embedded before it can be opened"},
        {MemoryError::schema_version_too_new(4, 3),
         "memory.db is at schema version 4, but this build only understands version 3; it was written by a newer "
         "Kestrovin"},
        {MemoryError::schema_version_unreadable("x"), "memory.db has an unreadable schema version stamp: `x`"},
        {MemoryError::database_file("delete obsolete", "/d/memory.db-wal", "Permission denied"),
         "could not delete obsolete memory database `/d/memory.db-wal`: Permission denied"},
        {MemoryError::recall_timed_out("scan cancelled"), "recall scan cancelled timed out"},
        {MemoryError::compaction_missing_seqs({12, 15}), "compaction evicted seqs missing from event log: [12, 15]"},
        {MemoryError::compaction_missing_seqs({12}), "compaction evicted seqs missing from event log: [12]"},
        {MemoryError::empty_content(), "content must not be empty"},
        {MemoryError::content_too_long(40000, 32768), "content exceeds maximum length (40000 > 32768 characters)"},
        {MemoryError::invalid_category("raw"), "invalid category raw"},
        {MemoryError::decode("bad json"), "decode: bad json"},
        {MemoryError::projection("no payload"), "projection: no payload"},
        {MemoryError::not_found(), "entry not found or not visible in scope"},
        {MemoryError::consolidator("bad draft"), "consolidator: bad draft"},
        {MemoryError::background_task("panicked"), "background task: panicked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kind_name(c.error.kind));
        EXPECT_EQ(c.error.to_string(), c.text);
    }
}

} // namespace
} // namespace zerudur_memory
