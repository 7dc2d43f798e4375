#include "state/json_file.h"

#include "state/file_io.h"

#include "platform/atomic_file.h"
#include "platform/json.h"

#include <fmt/format.h>

#include <chrono>

namespace vudivir_iduz::state {

namespace {

template <typename Json>
HostResult<void> write_json(const std::filesystem::path& path, const Json& value, std::string_view name)
{
    if (path.has_parent_path()) {
        if (auto created = platform::ensure_private_directory(path.parent_path()); !created)
            return std::unexpected(step_failed(fmt::format("create dir for {}", name), created.error()));
    }
    std::string text;
    text.reserve(128);
    try {
        text = value.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(step_failed(fmt::format("serialize {}", name), error));
    }
    if (auto written = platform::write_file_atomically(path, text, 0600); !written)
        return std::unexpected(step_failed(fmt::format("commit {}", name), written.error()));
    return {};
}

} // namespace

HostResult<void> write_json_atomically(const std::filesystem::path& path, const nlohmann::json& value, std::string_view name)
{
    return write_json(path, value, name);
}

HostResult<void> write_json_atomically(const std::filesystem::path& path, const nlohmann::ordered_json& value, std::string_view name)
{
    return write_json(path, value, name);
}

platform::codec::JsonValue to_json_value(const nlohmann::json& value)
{
    using platform::codec::JsonValue;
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
            array.push_back(to_json_value(element));
        return JsonValue(std::move(array));
    }
    case nlohmann::json::value_t::object: {
        JsonValue::Object object;
        for (const auto& [key, member] : value.items())
            object.emplace(key, to_json_value(member));
        return JsonValue(std::move(object));
    }
    case nlohmann::json::value_t::binary:
        break;
    }
    return JsonValue(nullptr);
}

nlohmann::json from_json_value(const platform::codec::JsonValue& value)
{
    using platform::codec::JsonValue;
    return std::visit(
        [](const auto& held) -> nlohmann::json {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, JsonValue::Array>) {
                auto array = nlohmann::json::array();
                for (const auto& element : held)
                    array.push_back(from_json_value(element));
                return array;
            } else if constexpr (std::is_same_v<Held, JsonValue::Object>) {
                auto object = nlohmann::json::object();
                for (const auto& [key, member] : held)
                    object[key] = from_json_value(member);
                return object;
            } else {
                return nlohmann::json(held);
            }
        },
        value.value);
}

std::optional<std::uint64_t> read_u64(const nlohmann::json& value)
{
    if (!value.is_number_unsigned())
        return std::nullopt;
    return value.get<std::uint64_t>();
}

std::string compact_json(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::filesystem::path, std::string> preserve_aside(const std::filesystem::path& path)
{
    auto backup = path;
    backup += fmt::format(".corrupt-{}", unix_millis_now());
    if (auto moved = move_aside(path, backup); !moved)
        return std::unexpected(moved.error().to_string());
    return backup;
}

std::uint64_t unix_millis_now()
{
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

std::expected<nlohmann::json, std::string> parse_index_document(std::string_view text, std::string_view list_key)
{
    auto parsed = platform::parse_json(text);
    if (!parsed)
        return std::unexpected(parsed.error().to_string());
    if (!parsed->is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected an object with `{}`", parsed->type_name(), list_key));
    if (const auto list = parsed->find(list_key); list != parsed->end() && !list->is_array())
        return std::unexpected(fmt::format("invalid type for `{}`: {}, expected an array", list_key, list->type_name()));
    return std::move(*parsed);
}

} // namespace vudivir_iduz::state
