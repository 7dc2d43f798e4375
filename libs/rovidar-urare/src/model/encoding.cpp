#include "rovidar_urare/model/encoding.h"

namespace rovidar_urare::model {

namespace detail {

std::expected<bool, codec::CodecError> resolve_integer_tag(const codec::JsonValue& value, std::string_view tag,
    std::span<const std::string_view> names, codec::JsonValue& resolved)
{
    const codec::JsonValue* found = nullptr;
    if (const auto* object = std::get_if<codec::JsonValue::Object>(&value.value)) {
        auto member = object->find(tag);
        if (member != object->end())
            found = &member->second;
    } else if (const auto* array = std::get_if<codec::JsonValue::Array>(&value.value); array != nullptr && !array->empty()) {
        found = &array->front();
    }
    const auto* position = found == nullptr ? nullptr : std::get_if<std::uint64_t>(&found->value);
    if (position == nullptr)
        return false;
    if (*position >= names.size()) {
        codec::CodecError error;
        error.kind = codec::CodecErrorKind::InvalidValue;
        error.detail = "invalid value: integer `" + std::to_string(*position) + "`, expected variant index 0 <= i < "
            + std::to_string(names.size());
        return std::unexpected(std::move(error));
    }
    resolved = value;
    codec::JsonValue name(std::string(names[*position]));
    if (auto* object = std::get_if<codec::JsonValue::Object>(&resolved.value))
        (*object)[std::string(tag)] = std::move(name);
    else
        std::get<codec::JsonValue::Array>(resolved.value).front() = std::move(name);
    return true;
}

} // namespace detail

codec::JsonValue value_tree_of_text(std::string_view compact_text)
{
    // The text was just written by a record codec: it always parses.
    auto tree = codec::parse_json_value(compact_text);
    return tree ? std::move(*tree) : codec::JsonValue();
}

} // namespace rovidar_urare::model
