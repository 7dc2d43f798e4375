// Recorded response bodies for the stream decoders: pieces handed out one per read, the way a
// network delivers them, optionally ending in a transport failure.
#pragma once

#include "zerudur_router/sse/stream_event.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_router::test {

inline std::string sse_data(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

inline sse::ChunkSource recorded_chunks(std::vector<std::string> chunks, std::optional<platform::HttpError> failure = std::nullopt)
{
    return [pieces = std::deque<std::string>(chunks.begin(), chunks.end()), failure](
               std::stop_token) mutable -> std::expected<std::optional<std::string>, platform::HttpError> {
        if (!pieces.empty()) {
            std::string piece = std::move(pieces.front());
            pieces.pop_front();
            return piece;
        }
        if (failure.has_value())
            return std::unexpected(*failure);
        return std::optional<std::string> {};
    };
}

// The same bytes cut into pieces of `size` bytes, so events and lines straddle reads.
inline std::vector<std::string> rechunk(const std::vector<std::string>& chunks, std::size_t size)
{
    std::string joined;
    for (const auto& chunk : chunks)
        joined += chunk;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < joined.size(); at += size)
        pieces.push_back(joined.substr(at, size));
    return pieces;
}

} // namespace zerudur_router::test
