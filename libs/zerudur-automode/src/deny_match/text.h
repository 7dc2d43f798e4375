// Small text helpers of the rule matcher and the path checks: the matcher's lossy decoding, ASCII
// case folding and the host of a URL. UTF-8 validity and trimming are the platform's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zerudur_automode::text {

// Every byte that does not start a valid sequence becomes its own U+FFFD. Path rules match this
// form of a path, so the replacement count must stay one per byte.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
[[nodiscard]] std::string ascii_lower(std::string_view text);
// The host of an absolute URL ("scheme://[userinfo@]host[:port]..."), brackets kept for an IPv6
// literal; nothing when the text is not such a URL or its host is empty.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

} // namespace zerudur_automode::text
