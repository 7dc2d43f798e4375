// The one way in for JSON that comes from outside the process: model providers, MCP servers, the
// settings file, stored payloads.
//
// nlohmann's parser itself keeps its nesting on the heap, but much of what happens to a parsed value
// afterwards recurses once per level: copying, comparing, printing, converting it to another JSON
// type. A few tens of kilobytes of brackets are then enough to run a thread out of stack. Every text
// from outside is therefore measured here first and refused when it nests deeper than the event
// codec allows its stored payloads: at most `kMaxJsonNesting` arrays and objects open at once. A value
// that came through here can then be walked recursively without a second thought.
//
// Readers that build their value themselves (a SAX builder that notes repeated keys, a parse with a
// key-watching callback) call `check_json_nesting` on the text before they parse it.
#pragma once

#include "platform/cause.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform {

// At most this many arrays and objects open at once; the event codec's budget of 128 admits the same.
inline constexpr int kMaxJsonNesting = 127;

enum class JsonErrorKind : std::uint8_t { TooDeep, Syntax };
[[nodiscard]] std::string_view display_text(JsonErrorKind kind);

struct JsonError {
    JsonErrorKind kind;
    std::string detail {};      // the parser's own words for a syntax error
    std::size_t position = 0;   // byte offset in the text where the problem was found
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

// Refuses a text whose arrays and objects nest deeper than `max_nesting`, without parsing it. Only
// brackets outside strings count, so the scan agrees with any JSON parser up to the first syntax error.
[[nodiscard]] std::expected<void, JsonError> check_json_nesting(std::string_view text, int max_nesting = kMaxJsonNesting);

// One whole JSON text (white space around it allowed), nested at most `kMaxJsonNesting` deep.
[[nodiscard]] std::expected<nlohmann::json, JsonError> parse_json(std::string_view text);
// The same, keeping object members in the order the text wrote them.
[[nodiscard]] std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text);

} // namespace platform
