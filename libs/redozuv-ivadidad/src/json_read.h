// Reading JSON documents the way the settings rules need: the whole text must be one value, a key
// repeated inside a nested record can be told apart from a clean one, and decode failures read as
// short sentences that name the problem ("missing field `upstream`").
//
// nlohmann keeps the last value of a repeated key without a word, which is right for the top level
// of settings.json but not for the records whose decoders must refuse a repeated key. The document
// therefore remembers, per object, the first key that occurred twice in it.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace redozuv_ivadidad::json_read {

using nlohmann::json;

class RepeatedKeys {
public:
    // The first key that occurred twice in this object, if any.
    [[nodiscard]] std::optional<std::string_view> repeated_key(const json& object) const;
    void mark(const json::object_t* object, std::string key);
    void forget_subtree(const json& value);

private:
    std::map<const json::object_t*, std::string> m_objects;
};

// Object addresses stay stable while the document lives (nlohmann keeps each object behind a
// pointer), so the marks hold as long as the value is not copied; decode from the parsed value.
struct JsonDocument {
    json value;
    RepeatedKeys repeated;
};

// One JSON value and nothing after it but white space; a byte-order mark is refused.
[[nodiscard]] std::expected<JsonDocument, std::string> parse_document(std::string_view text);

// Descriptions in decoder messages: "null", "boolean `true`", "integer `7`", "string \"x\"",
// "sequence", "map", "floating point `1.5`".
[[nodiscard]] std::string describe(const json& value);
[[nodiscard]] std::string invalid_type(const json& value, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view field);
[[nodiscard]] std::string duplicate_field(std::string_view field);
[[nodiscard]] std::string unknown_variant(std::string_view value, std::initializer_list<std::string_view> accepted);
// No white space, object members in key order.
[[nodiscard]] std::string compact(const json& value);

// Field readers over an object; a missing key yields the fallback, a wrong type an error text.
[[nodiscard]] std::expected<std::string, std::string> required_string(const json& object, std::string_view key);
[[nodiscard]] std::expected<std::string, std::string> string_or(const json& object, std::string_view key, std::string fallback);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(const json& object, std::string_view key);
[[nodiscard]] std::expected<bool, std::string> bool_or(const json& object, std::string_view key, bool fallback);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> string_list_or_empty(const json& object, std::string_view key);
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> string_map_or_empty(const json& object, std::string_view key);

// A unit-variant name written as a string, or as a one-member object whose key is the name and
// whose value is null. Returns the name, or an error naming the accepted names.
[[nodiscard]] std::expected<std::string, std::string> variant_name(const json& value, std::string_view expected,
                                                                   std::initializer_list<std::string_view> accepted);

} // namespace redozuv_ivadidad::json_read
