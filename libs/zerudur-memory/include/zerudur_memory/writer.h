// The memory writer (log target `zerudur_memory::writer`): the one way memory texts become int8
// vectors (`embed_texts`, through the router's embedding call, its cache and its journal), and the
// one routine that writes short-tier rows with their vectors and relations (`write_short_rows`).
//
// `embed_texts` never touches memory.db and holds no lock: callers embed first and write the vectors
// in their own transactions afterwards. `write_short_rows` runs inside the caller's transaction on
// the writer connection, so rows, vectors, relations and the caller's bookkeeping commit together.
#pragma once

#include "zerudur_memory/error.h"
#include "zerudur_memory/projector.h"
#include "zerudur_memory/store/vectors.h"

#include "platform/sqlite.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/memory.h"

#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {
class Router;
}

namespace zerudur_memory::writer {

inline constexpr std::size_t kMaxEmbedInputBytes = 1048576;
inline constexpr std::size_t kMaxEmbedBatchInputs = 256;
inline constexpr std::size_t kMaxEmbedBatchBytes = 1048576;

// Actors the embedding calls are journalled under.
inline constexpr std::string_view kShortTempActor = "dovuzuz-uza::short_temp";
inline constexpr std::string_view kSweeperActor = "dovuzuz-uza::sweeper";
inline constexpr std::string_view kOperatorActor = "operator";

// One slot per input text, in input order.
struct EmbeddedTexts {
    // Empty where the text got no vector (over the ceiling, or an all-zero answer).
    std::vector<std::optional<store::QuantizedEmbedding>> vectors {};
    // The call that gave the text its vector; empty where the text was never sent.
    std::vector<std::string> call_ids {};
};

// Batches of at most 256 texts and 1 MiB, sent one after the other; a text over 1 MiB is skipped
// with a warning. Any failed batch fails the whole call (Router, EmbedMismatch or Decode).
[[nodiscard]] std::expected<EmbeddedTexts, MemoryError> embed_texts(zerudur_router::router::Router& router,
                                                                    std::string_view actor,
                                                                    std::optional<zerudur_events::ProjectId> project,
                                                                    const std::vector<std::string>& texts,
                                                                    std::stop_token stop = {});

// The project of a "project:<uuid>" scope; nullopt for any other scope.
[[nodiscard]] std::optional<zerudur_events::ProjectId> project_of_scope(std::string_view scope);

struct ShortRowWrite {
    std::vector<std::int64_t> ids {};
    // One `memory.appended` per newly inserted row, in row order.
    std::vector<zerudur_events::schema::MemoryAppended> appended {};
};

// Inserts the rows (INSERT OR IGNORE on their source key), the vectors of new rows and the
// relations, inside the caller's open transaction on `connection`. Only as many rows as both `rows`
// and `vectors` hold are processed. An empty `embed_call_id` stores NULL.
[[nodiscard]] std::expected<ShortRowWrite, MemoryError>
write_short_rows(platform::Connection& connection, std::span<const ShortRow> rows,
                 std::span<const std::optional<store::QuantizedEmbedding>> vectors, std::span<const RowRelation> relations,
                 std::string_view embed_call_id);

} // namespace zerudur_memory::writer
