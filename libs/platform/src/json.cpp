#include "platform/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace platform {

std::string_view display_text(JsonErrorKind kind)
{
    switch (kind) {
    case JsonErrorKind::TooDeep:
        return "JSON nests deeper than allowed";
    case JsonErrorKind::Syntax:
        return "invalid JSON";
    }
    return "invalid JSON";
}

std::string JsonError::to_string() const
{
    if (kind == JsonErrorKind::TooDeep)
        return fmt::format("{} ({} arrays and objects open at once, at offset {})", display_text(kind), kMaxJsonNesting, position);
    if (detail.empty())
        return fmt::format("{} (at offset {})", display_text(kind), position);
    return fmt::format("{}: {}", display_text(kind), detail);
}

std::expected<void, JsonError> check_json_nesting(std::string_view text, int max_nesting)
{
    int depth = 0;
    bool in_string = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char byte = text[index];
        if (in_string) {
            if (byte == '\\')
                ++index; // the escaped byte can be neither a quote that ends the string nor a bracket
            else if (byte == '"')
                in_string = false;
            continue;
        }
        switch (byte) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > max_nesting)
                return std::unexpected(JsonError {.kind = JsonErrorKind::TooDeep, .position = index});
            break;
        case ']':
        case '}':
            // A stray closer is the parser's to report; it must not buy room for more openers.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return {};
}

namespace {

template <typename Json>
std::expected<Json, JsonError> parse_checked(std::string_view text)
{
    if (auto nesting = check_json_nesting(text); !nesting)
        return std::unexpected(std::move(nesting).error());
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        std::string_view message = error.what();
        // The library's "[json.exception.parse_error.101] " tag means nothing to whoever reads this.
        if (message.starts_with('[')) {
            if (const std::size_t close = message.find("] "); close != std::string_view::npos)
                message.remove_prefix(close + 2);
        }
        const std::size_t position = error.byte > 0 ? error.byte - 1 : 0;
        return std::unexpected(JsonError {.kind = JsonErrorKind::Syntax, .detail = std::string(message), .position = position});
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(JsonError {.kind = JsonErrorKind::Syntax, .detail = error.what()});
    }
}

} // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text) { return parse_checked<nlohmann::json>(text); }

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text)
{
    return parse_checked<nlohmann::ordered_json>(text);
}

} // namespace platform
