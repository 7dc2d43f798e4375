#include "platform/codec/json_writer.h"

#include "platform/codec/json_reader.h"

#include <charconv>
#include <cmath>

namespace platform::codec {

void JsonWriter::string(std::string_view text)
{
    static constexpr char kHexDigits[] = "0123456789abcdef";
    m_out.push_back('"');
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        m_out.append(text.substr(plain_start, i - plain_start));
        plain_start = i + 1;
        switch (byte) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\b': m_out += "\\b"; break;
        case '\t': m_out += "\\t"; break;
        case '\n': m_out += "\\n"; break;
        case '\f': m_out += "\\f"; break;
        case '\r': m_out += "\\r"; break;
        default:
            m_out += "\\u00";
            m_out.push_back(kHexDigits[byte >> 4]);
            m_out.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    m_out.append(text.substr(plain_start));
    m_out.push_back('"');
}

void JsonWriter::unsigned_integer(std::uint64_t value)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)error;
    m_out.append(buffer, end);
}

void JsonWriter::signed_integer(std::int64_t value)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)error;
    m_out.append(buffer, end);
}

void JsonWriter::floating(double value)
{
    // Parsed numbers are always finite; a non-finite value built in code has no JSON form, and
    // null is what a reader of the stored format expects in its place.
    if (!std::isfinite(value)) {
        null();
        return;
    }
    m_out += format_double(value);
}

} // namespace platform::codec
