// Small text helpers of the rule matcher and the path checks: UTF-8 validity, lossy decoding, ASCII
// case folding, white-space trimming and the host of a URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zerudur_automode::text {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] std::string ascii_lower(std::string_view text);
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);
// The host of an absolute URL ("scheme://[userinfo@]host[:port]..."), brackets kept for an IPv6
// literal; nothing when the text is not such a URL or its host is empty.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

} // namespace zerudur_automode::text
