#include "platform/codec/error.h"

#include <array>

namespace platform::codec {

namespace {

constexpr std::array<std::string_view, 14> kKindTexts {
    "malformed JSON",
    "unexpected end of text",
    "invalid type",
    "invalid value",
    "invalid length",
    "payload names no known variant",
    "unknown name",
    "missing field",
    "duplicate field",
    "malformed UUID",
    "malformed digest",
    "trailing characters",
    "nesting too deep",
    "cannot be serialized",
};

} // namespace

std::string_view display_text(CodecErrorKind kind)
{
    return kKindTexts.at(static_cast<std::size_t>(kind));
}

std::string CodecError::to_string() const
{
    if (!position)
        return detail;
    return detail + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

} // namespace platform::codec
