#include "vudivir_iduz/tav_policy/text_preview.h"

#include "platform/utf8.h"

namespace vudivir_iduz::tav_policy {

std::string preview_text(std::string_view text)
{
    const auto trimmed = platform::trim_unicode_whitespace(text);
    if (platform::count_utf8_scalars(trimmed) <= kPreviewCharacters)
        return std::string(trimmed);
    std::string preview(platform::first_utf8_scalars(trimmed, kPreviewCharacters));
    preview += "\u2026";
    return preview;
}

} // namespace vudivir_iduz::tav_policy
