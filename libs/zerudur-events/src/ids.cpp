#include "zerudur_events/ids.h"

#include "schema/field_table.h"

namespace zerudur_events {

platform::Uuid new_v7_uuid()
{
    return platform::new_uuid_v7();
}

std::string uuid_to_string(const platform::Uuid& uuid)
{
    return uuid.to_string();
}

std::optional<UuidSuffix> split_uuid_suffix(std::string_view text)
{
    constexpr std::size_t kUuidLength = 36;
    if (text.size() <= kUuidLength)
        return std::nullopt;
    std::size_t hyphen = text.size() - kUuidLength - 1;
    if (text[hyphen] != '-')
        return std::nullopt;
    std::string_view tail = text.substr(hyphen + 1);
    // Only the hyphenated form: the other UUID forms are never the suffix of a handle.
    if (tail[8] != '-' || tail[13] != '-' || tail[18] != '-' || tail[23] != '-')
        return std::nullopt;
    auto uuid = schema::codec::parse_uuid_text(tail);
    if (!uuid)
        return std::nullopt;
    return UuidSuffix { std::string(text.substr(0, hyphen)), *uuid };
}

} // namespace zerudur_events
