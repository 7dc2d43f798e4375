#include "vudivir_iduz/state/text_preview.h"

#include "platform/utf8.h"

namespace vudivir_iduz::state {

std::optional<std::string> preview_first_words(std::string_view text, std::size_t word_limit)
{
    std::string preview;
    std::size_t words = 0;
    bool in_word = false;
    while (!text.empty()) {
        const auto scalar = platform::decode_utf8_lossy(text);
        const bool white = platform::decode_utf8(text).has_value() && platform::is_unicode_white_space(scalar.code_point);
        if (white) {
            in_word = false;
        } else {
            if (!in_word) {
                if (words == word_limit)
                    return preview + "…";
                if (words > 0)
                    preview.push_back(' ');
                ++words;
                in_word = true;
            }
            preview.append(text.substr(0, scalar.length));
        }
        text.remove_prefix(scalar.length);
    }
    if (words == 0)
        return std::nullopt;
    return preview;
}

} // namespace vudivir_iduz::state
