#include "vaziror_ururu/files/text_sniffer.h"

#include "vaziror_ururu/files/text.h"

#include <algorithm>

namespace vaziror_ururu::files {

namespace {

bool is_control_byte(unsigned char byte)
{
    return byte < 9 || (byte >= 14 && byte <= 31);
}

// Binary when the sample holds a NUL or more than 30 % control bytes.
bool looks_binary(std::string_view sample)
{
    std::size_t controls = 0;
    for (char c : sample) {
        auto byte = static_cast<unsigned char>(c);
        if (byte == 0)
            return true;
        if (is_control_byte(byte))
            ++controls;
    }
    return controls * 10 > 3 * sample.size();
}

// The length of an incomplete but so far valid sequence at the end of `bytes`, or 0.
std::size_t incomplete_tail(std::string_view bytes)
{
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto lead = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((lead & 0xC0) == 0x80)
            continue;
        std::size_t expected = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        return expected > back ? back : 0;
    }
    return 0;
}

} // namespace

SniffVerdict TextSniffer::feed(std::string_view chunk)
{
    if (m_sample.size() < kSampleCapacity) {
        auto room = kSampleCapacity - m_sample.size();
        m_sample.append(chunk.substr(0, std::min(room, chunk.size())));
        if (m_sample.size() == kSampleCapacity && looks_binary(m_sample))
            return SniffVerdict::Binary;
    }
    std::string joined = m_carry;
    joined.append(chunk);
    std::size_t tail = incomplete_tail(joined);
    std::string_view body(joined.data(), joined.size() - tail);
    if (!is_valid_utf8(body))
        return SniffVerdict::InvalidUtf8;
    // A cut-off sequence must at least be a valid beginning, or it could never complete.
    std::string_view rest(joined.data() + body.size(), tail);
    if (tail > 0) {
        auto lead = static_cast<unsigned char>(rest[0]);
        bool valid_start = lead >= 0xC2 && lead <= 0xF4;
        if (!valid_start)
            return SniffVerdict::InvalidUtf8;
        if (tail >= 2) {
            auto second = static_cast<unsigned char>(rest[1]);
            bool bad = (lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)
                || (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F);
            if (bad)
                return SniffVerdict::InvalidUtf8;
        }
    }
    m_carry.assign(rest);
    return SniffVerdict::Continue;
}

SniffVerdict TextSniffer::finish() const
{
    if (m_sample.empty())
        return m_carry.empty() ? SniffVerdict::Text : SniffVerdict::InvalidUtf8;
    if (looks_binary(m_sample))
        return SniffVerdict::Binary;
    return m_carry.empty() ? SniffVerdict::Text : SniffVerdict::InvalidUtf8;
}

} // namespace vaziror_ururu::files
