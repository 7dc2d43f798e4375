// ASCII case folding for protocol texts (header names, media types, host names, model ids): only
// 'A'..'Z' fold, so neither the process locale nor a UTF-8 byte can change what two names compare as.
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] constexpr char ascii_lower(char c) noexcept
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string ascii_lowered(std::string_view text)
{
    std::string lowered(text);
    std::ranges::transform(lowered, lowered.begin(), ascii_lower);
    return lowered;
}

[[nodiscard]] constexpr bool ascii_equals_ignoring_case(std::string_view a, std::string_view b) noexcept
{
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

} // namespace platform
