// The compact JSON writer under every record encoder: appends to one growing byte buffer with no
// white space between tokens. Strings escape only the quotation mark, the backslash and characters
// below U+0020 (as \b \t \n \f \r, else \u00XX in lower-case hex); everything else, "/" and non-ASCII
// included, is written as it is. Not thread-safe: one writer per encode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::codec {

class JsonWriter {
public:
    // The payload writer starts its buffer at this size, enough for most small events.
    static constexpr std::size_t kInitialCapacity = 128;

    explicit JsonWriter(std::string& out) : m_out(out) { }

    void raw(char character) { m_out.push_back(character); }
    void raw(std::string_view text) { m_out.append(text); }
    void string(std::string_view text);
    void key(std::string_view text)
    {
        string(text);
        raw(':');
    }
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void floating(double value);
    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
    void null() { raw(std::string_view("null")); }

    [[nodiscard]] std::string& buffer() { return m_out; }

    // Records are then written in their array form, every field included (omitted keys too), so a
    // test can check the array-form decoder against the same tables.
    void set_array_form_for_testing(bool enabled) { m_array_form = enabled; }
    [[nodiscard]] bool array_form() const { return m_array_form; }

private:
    std::string& m_out;
    bool m_array_form = false;
};

} // namespace platform::codec
