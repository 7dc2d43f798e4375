#include "live_event/json_out.h"

#include <charconv>

namespace vudivir_iduz::live_event {

void JsonOut::string(std::string_view text)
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

void JsonOut::unsigned_integer(std::uint64_t value)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)error;
    m_out.append(buffer, end);
}

void JsonOut::signed_integer(std::int64_t value)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)error;
    m_out.append(buffer, end);
}

} // namespace vudivir_iduz::live_event
