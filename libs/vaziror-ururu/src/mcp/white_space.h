// Splitting texts from servers and models at Unicode white space, shared by the tool search and the
// reading of granted OAuth scopes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::mcp {

// The pieces between runs of Unicode white space, in order; no empty pieces.
[[nodiscard]] std::vector<std::string> split_on_unicode_white_space(std::string_view text);

} // namespace vaziror_ururu::mcp
