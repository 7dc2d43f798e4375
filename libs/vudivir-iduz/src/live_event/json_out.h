// A compact JSON writer for the live events: appends tokens to one string with no white space.
// Strings escape only the quotation mark, the backslash and characters below U+0020.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vudivir_iduz::live_event {

class JsonOut {
public:
    explicit JsonOut(std::string& out) : m_out(out) { }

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
    void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
    void null() { raw(std::string_view("null")); }

private:
    std::string& m_out;
};

} // namespace vudivir_iduz::live_event
