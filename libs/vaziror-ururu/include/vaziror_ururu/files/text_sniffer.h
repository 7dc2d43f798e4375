// Decides, while a file streams past, whether its content is text: binary content is caught from a
// sample of its first 8,192 bytes, and every chunk is checked as UTF-8 with a carry for a character
// split across two chunks. One sniffer per stream, owned by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vaziror_ururu::files {

enum class SniffVerdict : std::uint8_t { Continue, Text, Binary, InvalidUtf8 };

class TextSniffer {
public:
    static constexpr std::size_t kSampleCapacity = 8192;

    // `Continue`, or a final `Binary`/`InvalidUtf8` that ends the stream.
    [[nodiscard]] SniffVerdict feed(std::string_view chunk);
    // `Text`, `Binary` or `InvalidUtf8` for everything fed so far.
    [[nodiscard]] SniffVerdict finish() const;

private:
    std::string m_sample;
    std::string m_carry; // at most 3 bytes of a character cut at a chunk's end
};

} // namespace vaziror_ururu::files
