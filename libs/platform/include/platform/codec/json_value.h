// A free JSON value carried inside an event (tool arguments, workflow phases, reasoning details,
// cloud events) for another subsystem that gives it meaning.
//
// The value is held as a parsed tree so that re-encoding is canonical: object members come out in
// ascending byte order of their keys (a key repeated in the text keeps its last value), integers in
// decimal and other numbers in the shortest form that reads back to the same double. Numbers keep
// the width they were read with: a non-negative integer that fits is unsigned, a negative one that
// fits is signed, anything else (a fraction, an exponent, -0, a huge integer) is a double. The
// constructors apply the same rule, so a value built in code compares equal to the same value read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::codec {

struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

    Storage value;

    JsonValue() : value(nullptr) { }
    JsonValue(std::nullptr_t) : value(nullptr) { }
    JsonValue(bool boolean) : value(boolean) { }
    JsonValue(int number) : JsonValue(static_cast<std::int64_t>(number)) { }
    JsonValue(std::int64_t number);
    JsonValue(std::uint64_t number) : value(number) { }
    JsonValue(double number) : value(number) { }
    JsonValue(const char* text) : value(std::string(text)) { }
    JsonValue(std::string text) : value(std::move(text)) { }
    JsonValue(Array array) : value(std::move(array)) { }
    JsonValue(Object object) : value(std::move(object)) { }

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
    [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(value); }

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

// The compact canonical text of a value (no white space, sorted keys).
[[nodiscard]] std::string to_json_text(const JsonValue& value);

} // namespace platform::codec
