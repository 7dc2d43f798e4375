#include "json_read.h"
#include "platform/json.h"

#include <fmt/format.h>

#include <vector>

namespace redozuv_ivadidad::json_read {

namespace {

// Builds the DOM like nlohmann's own builder, but notes repeated keys instead of hiding them.
class DomBuilder {
public:
    DomBuilder(json& root, RepeatedKeys& repeated)
        : m_root(root)
        , m_repeated(repeated)
    {
    }

    bool null() { return add(json(nullptr)); }
    bool boolean(bool value) { return add(json(value)); }
    bool number_integer(json::number_integer_t value) { return add(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return add(json(value)); }
    bool string(json::string_t& value) { return add(json(std::move(value))); }
    bool binary(json::binary_t& value) { return add(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json(json::value_t::object)); }
    bool key(json::string_t& key)
    {
        auto& object = m_stack.back()->get_ref<json::object_t&>();
        auto found = object.find(key);
        if (found != object.end()) {
            m_repeated.forget_subtree(found->second);
            m_repeated.mark(&object, key);
            found->second = nullptr;
            m_slot = &found->second;
        } else {
            m_slot = &object[key];
        }
        return true;
    }
    bool end_object()
    {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json(json::value_t::array)); }
    bool end_array()
    {
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        std::string_view text = error.what();
        // Drop the library's "[json.exception.parse_error.101] " tag: operators read these.
        if (text.starts_with('[')) {
            if (std::size_t close = text.find("] "); close != std::string_view::npos)
                text.remove_prefix(close + 2);
        }
        m_error = std::string(text);
        return false;
    }

    [[nodiscard]] const std::string& error() const { return m_error; }

private:
    json* place(json value)
    {
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json& parent = *m_stack.back();
        if (parent.is_array()) {
            auto& array = parent.get_ref<json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }
    bool add(json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(json value)
    {
        m_stack.push_back(place(std::move(value)));
        return true;
    }

    json& m_root;
    RepeatedKeys& m_repeated;
    std::vector<json*> m_stack;
    json* m_slot = nullptr;
    std::string m_error;
};

} // namespace

std::optional<std::string_view> RepeatedKeys::repeated_key(const json& object) const
{
    const auto* pointer = object.get_ptr<const json::object_t*>();
    if (pointer == nullptr)
        return std::nullopt;
    auto found = m_objects.find(pointer);
    if (found == m_objects.end())
        return std::nullopt;
    return found->second;
}

void RepeatedKeys::mark(const json::object_t* object, std::string key) { m_objects.try_emplace(object, std::move(key)); }

void RepeatedKeys::forget_subtree(const json& value)
{
    // A replaced value is freed; its address may be reused by a later object that has no repeats.
    if (const auto* object = value.get_ptr<const json::object_t*>()) {
        m_objects.erase(object);
        for (const auto& [key, member] : *object)
            forget_subtree(member);
    } else if (value.is_array()) {
        for (const auto& element : value)
            forget_subtree(element);
    }
}

std::expected<JsonDocument, std::string> parse_document(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("a byte-order mark is not allowed before the JSON value at line 1, column 1");
    // Measured before the builder runs: the document is later copied, printed and walked key by key,
    // each a recursion per level.
    if (auto nesting = platform::check_json_nesting(text); !nesting)
        return std::unexpected(nesting.error().to_string());
    JsonDocument document;
    DomBuilder builder(document.value, document.repeated);
    if (!json::sax_parse(text, &builder, json::input_format_t::json, true))
        return std::unexpected(builder.error());
    return document;
}

std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
        return fmt::format("string {}", value.dump());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_type(const json& value, std::string_view expected)
{
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string missing_field(std::string_view field) { return fmt::format("missing field `{}`", field); }
std::string duplicate_field(std::string_view field) { return fmt::format("duplicate field `{}`", field); }

std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> accepted)
{
    std::string names;
    for (std::string_view name : accepted) {
        if (!names.empty())
            names += ", ";
        names += fmt::format("`{}`", name);
    }
    return fmt::format("unknown variant `{}`, expected one of {}", value, names);
}

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

const json* member(const json& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

} // namespace

std::expected<std::string, std::string> required_string(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return std::unexpected(missing_field(key));
    if (!value->is_string())
        return std::unexpected(invalid_type(*value, "a string"));
    return value->get<std::string>();
}

std::expected<std::string, std::string> string_or(const json& object, std::string_view key, std::string fallback)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return fallback;
    if (!value->is_string())
        return std::unexpected(invalid_type(*value, "a string"));
    return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    if (value == nullptr || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return std::unexpected(invalid_type(*value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<bool, std::string> bool_or(const json& object, std::string_view key, bool fallback)
{
    const json* value = member(object, key);
    if (value == nullptr)
        return fallback;
    if (!value->is_boolean())
        return std::unexpected(invalid_type(*value, "a boolean"));
    return value->get<bool>();
}

std::expected<std::vector<std::string>, std::string> string_list_or_empty(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    std::vector<std::string> list;
    if (value == nullptr)
        return list;
    if (!value->is_array())
        return std::unexpected(invalid_type(*value, "a sequence"));
    for (const json& element : *value) {
        if (!element.is_string())
            return std::unexpected(invalid_type(element, "a string"));
        list.push_back(element.get<std::string>());
    }
    return list;
}

std::expected<std::map<std::string, std::string>, std::string> string_map_or_empty(const json& object, std::string_view key)
{
    const json* value = member(object, key);
    std::map<std::string, std::string> map;
    if (value == nullptr)
        return map;
    if (!value->is_object())
        return std::unexpected(invalid_type(*value, "a map"));
    for (const auto& [name, entry] : value->items()) {
        if (!entry.is_string())
            return std::unexpected(invalid_type(entry, "a string"));
        map.emplace(name, entry.get<std::string>());
    }
    return map;
}

std::expected<std::string, std::string> variant_name(const json& value, std::string_view expected,
                                                     std::initializer_list<std::string_view> accepted)
{
    std::string name;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        name = value.begin().key();
    } else {
        return std::unexpected(invalid_type(value, expected));
    }
    for (std::string_view candidate : accepted)
        if (candidate == name)
            return name;
    return std::unexpected(unknown_variant(name, accepted));
}

} // namespace redozuv_ivadidad::json_read
