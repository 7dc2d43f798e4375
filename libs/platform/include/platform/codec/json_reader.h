// The positioned JSON reader under every record decoder.
//
// It reads one text in place, keeps a read index, a scratch buffer for strings with escapes and the
// nesting budget, and produces the exact error texts of the stored format ("expected `,` or `}`",
// "EOF while parsing a list", "invalid type: map, expected a string", …) with their line and column.
// The helpers mirror the steps a record decoder takes: peek the next token, read a key, read an
// element, close an object or an array. Not thread-safe: one reader per decode, on one thread.
#pragma once

#include "platform/codec/error.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::codec {

using Status = std::expected<void, CodecError>;

// A JSON number as read: non-negative integers that fit are unsigned, negative ones that fit are
// signed, everything else (fractions, exponents, -0, integers beyond 64 bits) is a double.
using JsonNumber = std::variant<std::uint64_t, std::int64_t, double>;

// How an unexpected value is described in "invalid type" and "invalid value" texts.
[[nodiscard]] std::string describe_number(const JsonNumber& number);
[[nodiscard]] std::string describe_string(std::string_view text);
// The shortest text that reads back to the same double, always with a decimal point or exponent.
[[nodiscard]] std::string format_double(double value);

class JsonReader {
public:
    // Every whole-text decode starts with this budget: at most 127 arrays and objects open at once.
    static constexpr int kInitialDepth = 128;

    explicit JsonReader(std::string_view text) : m_text(text) { }

    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // Skips space, tab, line feed and carriage return, then gives the next byte without taking it.
    [[nodiscard]] std::optional<char> peek_token();
    [[nodiscard]] std::optional<char> peek() const;
    void advance() { ++m_index; }
    [[nodiscard]] std::size_t index() const { return m_index; }

    // Errors positioned at the bytes read so far, or at the next byte.
    [[nodiscard]] CodecError error(CodecErrorKind kind, std::string detail, std::string name = {}) const;
    [[nodiscard]] CodecError peek_error(CodecErrorKind kind, std::string detail, std::string name = {}) const;
    [[nodiscard]] CodecError syntax_error(std::string_view detail) const;
    [[nodiscard]] CodecError peek_syntax_error(std::string_view detail) const;

    // One unit of the nesting budget for an array or object being read; "recursion limit exceeded"
    // when the budget runs out.
    [[nodiscard]] Status enter_nested();
    void leave_nested() { ++m_remaining_depth; }

    // After the first letter of null, true or false: the rest of the literal.
    [[nodiscard]] Status parse_ident(std::string_view rest);
    // At a quotation mark: the unescaped text, valid until the next string is read.
    [[nodiscard]] std::expected<std::string_view, CodecError> parse_string();
    // At a minus sign or digit.
    [[nodiscard]] std::expected<JsonNumber, CodecError> parse_number();
    // Checks the syntax of any one value and drops it. Its arrays and objects count against what is
    // left of the nesting budget; one too many is refused in the words of `platform/json.h`
    // ("JSON nests deeper than allowed"), as any other outside JSON text nested that deep is.
    [[nodiscard]] Status skip_value();

    // "invalid type: <what stands next>, expected <expected>", reading the value to describe it.
    [[nodiscard]] CodecError invalid_type_here(std::string_view expected);
    // At the end of the text: "EOF while parsing a value"; elsewhere the invalid-type error.
    [[nodiscard]] CodecError unexpected_value(std::string_view expected);

    // The steps of an object: whether another key follows (consuming the comma), and the colon.
    [[nodiscard]] std::expected<bool, CodecError> has_next_key(bool& first);
    [[nodiscard]] Status parse_object_colon();
    // Reads an object key (the next byte is a quotation mark).
    [[nodiscard]] std::expected<std::string_view, CodecError> parse_key() { return parse_string(); }
    // The steps of an array: whether another element follows (consuming the comma), and the end.
    [[nodiscard]] std::expected<bool, CodecError> has_next_element(bool& first);
    [[nodiscard]] Status end_array();
    [[nodiscard]] Status end_object();

    // Reads an enumeration name where one is expected: a string, else "variant identifier".
    [[nodiscard]] std::expected<std::string_view, CodecError> parse_identifier();

    // After the whole value of a whole-text decode: only white space may follow.
    [[nodiscard]] Status finish_text();

private:
    [[nodiscard]] TextPosition position_of(std::size_t index) const;
    [[nodiscard]] Status parse_escape(std::string& out);
    [[nodiscard]] Status skip_string();
    [[nodiscard]] Status skip_number();
    [[nodiscard]] CodecError error_at_number_start(std::size_t begin) const;

    std::string_view m_text;
    std::size_t m_index = 0;
    int m_remaining_depth = kInitialDepth;
    std::string m_scratch;
};

} // namespace platform::codec
