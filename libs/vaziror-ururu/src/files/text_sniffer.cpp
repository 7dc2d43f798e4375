#include "vaziror_ururu/files/text_sniffer.h"

#include "files/text.h"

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
    // Only a sequence cut by the end of the chunk that could still complete is carried over; the
    // rest must be whole UTF-8 already.
    const std::size_t tail = platform::cut_utf8_tail_length(joined);
    std::string_view body(joined.data(), joined.size() - tail);
    if (!is_valid_utf8(body))
        return SniffVerdict::InvalidUtf8;
    std::string_view rest(joined.data() + body.size(), tail);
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
