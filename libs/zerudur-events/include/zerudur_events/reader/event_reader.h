// A read-only connection on one log file with the typed queries every reader of the system uses.
//
// Registries, projections, the design tree, spend accounting, transcripts and the cloud state are all
// rebuilt through an `EventReader`. It never writes; each query is one statement and so reads one
// consistent state of the file, while write-ahead logging lets it read beside the log's writer
// thread. Nothing spans two queries: `max_seq` followed by `range` may see rows appended in between.
//
// Opening is cheap (no schema work): callers open one per piece of work, on the blocking pool, use it
// from one thread at a time and drop it. Every row goes through `decode_event_row`: a payload that is
// a JSON object this build cannot type reads as `Unrecognized` (warned once per kind per process);
// anything else that does not decode fails its row with `Corruption`.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/reader/stored_event.h"

#include "platform/sqlite.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_events::reader {

enum class VisitControl : std::uint8_t { Continue, Stop };

// A row's outcome as the visiting forms hand it over: the decoded event, or what reading it produced.
using RowOutcome = std::expected<StoredEvent, EventStoreError>;
// Continue, stop (the visit succeeds), or fail the visit with an error.
using EventVisitor = std::function<std::expected<VisitControl, EventStoreError>(RowOutcome)>;

class EventReader {
public:
    // Opens the file read-only, never creating it; waits up to 5000 ms on a locked database.
    [[nodiscard]] static std::expected<EventReader, EventStoreError> open(const std::filesystem::path& path);

    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    EventReader(EventReader&&) noexcept = default;
    EventReader& operator=(EventReader&&) noexcept = default;
    ~EventReader() = default;

    [[nodiscard]] std::expected<std::optional<EventSeq>, EventStoreError> max_seq();
    [[nodiscard]] std::expected<std::optional<EventSeq>, EventStoreError> max_seq_of_kind_up_to(std::string_view kind, EventSeq bound);
    [[nodiscard]] std::expected<std::optional<StoredEvent>, EventStoreError> first_of_kind(std::string_view kind);
    [[nodiscard]] std::expected<std::optional<StoredEvent>, EventStoreError> latest_of_kind(std::string_view kind);
    [[nodiscard]] std::expected<std::optional<StoredEvent>, EventStoreError> next_of_kind_after(std::string_view kind, EventSeq after);
    [[nodiscard]] std::expected<std::optional<StoredEvent>, EventStoreError> event_at(EventSeq seq);
    [[nodiscard]] std::expected<std::optional<StoredEvent>, EventStoreError> by_idempotency_key(const IdempotencyKey& key);

    // List forms: ascending seq, both bounds inclusive; the first failed row fails the whole query.
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> all_events();
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> range(EventSeq from, EventSeq to);
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> of_kind_in_range(std::string_view kind, EventSeq from, EventSeq to);
    // At most `limit` events of the kind at or below the bound, newest first.
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> of_kind_up_to(std::string_view kind, EventSeq bound, std::uint64_t limit);
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> of_kinds_in_range(std::span<const std::string> kinds, EventSeq from, EventSeq to);

    // Visiting forms: the visitor gets each row's outcome in ascending seq before the next row is
    // read. A failure of the statement itself ends the visit with that error without a visitor call.
    [[nodiscard]] std::expected<void, EventStoreError> for_each_of_kinds_in_range(std::span<const std::string> kinds, EventSeq from, EventSeq to, const EventVisitor& visitor);
    [[nodiscard]] std::expected<void, EventStoreError> for_each_in_range(EventSeq from, EventSeq to, const EventVisitor& visitor);
    [[nodiscard]] std::expected<void, EventStoreError> for_each_event(const EventVisitor& visitor);

    // The newest operator prompts ("prompt.received") or answers ("user_question.answered") by their
    // own send or answer time (falling back to the row's creation time), read straight from the
    // partial index; `since` and `until` are inclusive bounds in epoch microseconds. Another kind is
    // refused with InvalidInput. Needs the indexes of `store::ensure_operator_ts_indexes`.
    [[nodiscard]] std::expected<std::vector<StoredEvent>, EventStoreError> top_operator_rows_by_window(
        std::string_view kind, std::optional<std::int64_t> since, std::optional<std::int64_t> until, std::uint64_t limit);
    [[nodiscard]] std::expected<bool, EventStoreError> operator_ts_indexes_present();

    [[nodiscard]] std::expected<std::optional<std::string>, EventStoreError> meta_value(std::string_view key);

private:
    explicit EventReader(platform::Connection connection)
        : m_connection(std::move(connection))
    {
    }

    platform::Connection m_connection;
};

// Turns one stored row into a `StoredEvent` (the subscription stream decodes through this too).
[[nodiscard]] std::expected<StoredEvent, EventStoreError> decode_event_row(std::string_view payload, std::string kind,
    EventSeq seq, std::string actor_id, const IdempotencyKey& key, std::int64_t created_at);

// The 16-byte key in a result column; another storage class or length fails as Sqlite.
[[nodiscard]] std::expected<IdempotencyKey, EventStoreError> read_idempotency_key(const platform::Statement& row, int column);

} // namespace zerudur_events::reader
