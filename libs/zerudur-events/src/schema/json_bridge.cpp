#include "zerudur_events/schema/json_bridge.h"

#include <nlohmann/json.hpp>

namespace zerudur_events::schema {

nlohmann::json to_wire_json(const JsonValue& value)
{
    return std::visit(
        [](const auto& held) -> nlohmann::json {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<Held, JsonValue::Array>) {
                nlohmann::json array = nlohmann::json::array();
                for (const auto& element : held)
                    array.push_back(to_wire_json(element));
                return array;
            } else if constexpr (std::is_same_v<Held, JsonValue::Object>) {
                nlohmann::json object = nlohmann::json::object();
                for (const auto& [key, member] : held)
                    object[key] = to_wire_json(member);
                return object;
            } else {
                return held;
            }
        },
        value.value);
}

JsonValue from_wire_json(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
        return JsonValue(nullptr);
    case nlohmann::json::value_t::boolean:
        return JsonValue(value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
        return JsonValue(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
        return JsonValue(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
        return JsonValue(value.get<double>());
    case nlohmann::json::value_t::string:
        return JsonValue(value.get<std::string>());
    case nlohmann::json::value_t::array: {
        JsonValue::Array array;
        array.reserve(value.size());
        for (const auto& element : value)
            array.push_back(from_wire_json(element));
        return JsonValue(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        JsonValue::Object object;
        for (const auto& [key, member] : value.items())
            object.insert_or_assign(key, from_wire_json(member));
        return JsonValue(std::move(object));
    }
    case nlohmann::json::value_t::binary:
        break;
    }
    return JsonValue(nullptr);
}

} // namespace zerudur_events::schema
