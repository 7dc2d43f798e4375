// Short previews of operator texts, for titles and notices.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::state {

// The text's words (runs of characters that are not Unicode white space) joined by single spaces,
// at most `word_limit` of them, followed by "…" when more words follow; nothing when the text has
// no word. Bytes that are not valid UTF-8 count as word characters and are kept as they are.
[[nodiscard]] std::optional<std::string> preview_first_words(std::string_view text, std::size_t word_limit);

} // namespace vudivir_iduz::state
