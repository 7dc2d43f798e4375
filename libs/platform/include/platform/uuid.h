// 128-bit identifiers: time-ordered version-7 ids for tasks, projects and runs, and name-based
// version-5 ids (SHA-1) for ids that must come out the same from the same name.
//
// Text form is always 36 characters, lower case, hyphenated. Parsing is strict and accepts only that
// form (upper case included in the refusals): ids are stored and compared as text (SQLite keys, log
// file names), so one id must have exactly one spelling, and parse(text).to_string() == text holds
// for every accepted text.
//
// `new_uuid_v7` is safe from any thread and strictly increasing within the process, also within one
// millisecond and across a clock that steps back (RFC 9562, method 1: a 42-bit counter seeded at
// random in rand_a and the top of rand_b, the remaining 32 bits random).
#pragma once

#include "platform/cause.h"

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Uuid {
    std::array<std::uint8_t, 16> bytes {}; // network byte order, as the text reads

    [[nodiscard]] int version() const { return bytes[6] >> 4; }
    [[nodiscard]] bool is_nil() const;
    // The Unix time in milliseconds of a version-7 id; nullopt for other versions.
    [[nodiscard]] std::optional<std::int64_t> timestamp_ms() const;
    [[nodiscard]] std::string to_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

enum class UuidParseErrorKind : std::uint8_t { BadLength, BadHyphen, BadDigit };
[[nodiscard]] std::string_view display_text(UuidParseErrorKind kind);

struct UuidParseError {
    UuidParseErrorKind kind;
    std::string detail;
    Cause cause {};

    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text);

[[nodiscard]] Uuid new_uuid_v7();
[[nodiscard]] Uuid uuid_v5(const Uuid& namespace_id, std::string_view name);

// The name spaces of RFC 9562 for version-5 ids.
inline constexpr Uuid kUuidNamespaceDns {{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
inline constexpr Uuid kUuidNamespaceUrl {{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// The state behind `new_uuid_v7`, with the clock and the random bits passed in so the ordering
// rules can be driven directly. Not thread-safe on its own; `new_uuid_v7` guards one instance.
class UuidV7Generator {
public:
    struct RandomBits {
        std::uint64_t counter_seed = 0; // low 41 bits seed the counter of a new millisecond
        std::uint32_t tail = 0;         // the last 32 bits of the id
    };

    [[nodiscard]] Uuid next(std::int64_t unix_ms, RandomBits random);

private:
    std::int64_t m_last_ms = -1;
    std::uint64_t m_counter = 0;
};

} // namespace platform
