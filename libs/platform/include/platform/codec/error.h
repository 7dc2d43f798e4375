// The error of encoding and decoding records with the record codec (field_table.h).
//
// A decode error is plain data: what went wrong (`kind`), the reader's message for it (`detail`,
// such as "missing field `run_id`"), and where in the text the reader stood (line and column, both
// counted from 1). `to_string` gives the text that reaches log lines and the store's Corruption
// detail: the message, then " at line L column C" when the failure has a place. These texts are
// fixed: logs and stored diagnostics are compared against them, so they never change wording.
//
// The kinds exist so callers can branch without parsing texts. `UnknownVariant` is kept for one
// case only: a payload that is a JSON object whose single key names no variant of this build (a
// kind added later, or a foreign object); an unknown name anywhere else is `UnknownName`.
#pragma once

#include "platform/cause.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::codec {

enum class CodecErrorKind : std::uint8_t {
    Syntax,            // malformed JSON: the reader's own messages ("expected value", "trailing comma")
    EndOfText,         // the text ended early ("EOF while parsing a value")
    InvalidType,       // "invalid type: map, expected a string"
    InvalidValue,      // an integer outside its width ("invalid value: integer `-1`, expected u32")
    InvalidLength,     // an array form with too few elements
    UnknownVariant,    // the payload's single key names no variant; `name` holds the key
    UnknownName,       // any other enumeration name outside its table; `name` holds it
    MissingField,      // `name` holds the key
    DuplicateField,    // `name` holds the key
    InvalidUuid,       // "UUID parsing failed: …"
    InvalidDigest,     // "Odd number of digits", "Invalid string length", "Invalid character …"
    TrailingCharacters,
    RecursionLimit,
    Unserializable,    // encoding `Unrecognized`
};

// A short description of the kind, for the debug form and for tests; not the error's text.
[[nodiscard]] std::string_view display_text(CodecErrorKind kind);

struct TextPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 0;

    friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct CodecError {
    CodecErrorKind kind {};
    std::string detail;                   // the message without its position
    std::string name;                     // the key or variant name for the kinds that carry one
    std::optional<TextPosition> position; // none for encoding errors
    platform::Cause cause;                // always empty: decoding has no lower layer

    // The message, then " at line L column C" when the error has a position.
    [[nodiscard]] std::string to_string() const;
};

} // namespace platform::codec
