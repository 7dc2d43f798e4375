// The host of a URL, for the rule matcher. UTF-8 decoding, validity, trimming and ASCII case
// folding are the platform's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zerudur_automode::text {

// The host of an absolute URL ("scheme://[userinfo@]host[:port]..."), brackets kept for an IPv6
// literal; nothing when the text is not such a URL or its host is empty.
[[nodiscard]] std::optional<std::string> url_host(std::string_view url);

} // namespace zerudur_automode::text
