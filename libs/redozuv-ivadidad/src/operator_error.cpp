#include "redozuv_ivadidad/operator_error.h"
#include "platform/json.h"

#include "redozuv_ivadidad/plan/plan_error.h"
#include "redozuv_ivadidad/secret_redact.h"
#include "platform/utf8.h"

#include <platform/log.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace redozuv_ivadidad::operator_error {

namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "redozuv_ivadidad::operator_error";
constexpr std::string_view kEllipsis = "…";

std::string_view status_label(std::uint16_t status)
{
    if (status == 400)
        return "bad request";
    if (status == 401 || status == 403)
        return "authentication failed";
    if (status == 429)
        return "rate limited";
    if (status >= 500 && status <= 599)
        return "upstream server error";
    return "request rejected";
}

// The value at `/error/message`, or the top-level `message` when that pointer does not exist.
const json* message_of(const json& value)
{
    static const json::json_pointer kErrorMessage("/error/message");
    if (value.contains(kErrorMessage))
        return &value.at(kErrorMessage);
    if (value.is_object())
        if (auto found = value.find("message"); found != value.end())
            return &*found;
    return nullptr;
}

const std::string* string_at(const json& value, const char* pointer)
{
    json::json_pointer path(pointer);
    if (!value.contains(path))
        return nullptr;
    const json& found = value.at(path);
    return found.is_string() ? &found.get_ref<const std::string&>() : nullptr;
}

} // namespace

CatalogError catalog_network_error(std::string_view error_text, const platform::Cause& cause)
{
    return CatalogError{CatalogError::Network{platform::render_chain(error_text, cause)}};
}

void log_catalog_error(const CatalogError& error)
{
    std::visit(
        [](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, CatalogError::Http>)
                platform::log::warn(kLogTarget, "OpenRouter catalog HTTP error", {{"status", d.status}, {"body_len", d.body.size()}});
            else if constexpr (std::is_same_v<T, CatalogError::Network>)
                platform::log::warn(kLogTarget, "OpenRouter catalog network error", {{"error", d.text}});
            else if constexpr (std::is_same_v<T, CatalogError::Parse>)
                platform::log::warn(kLogTarget, "OpenRouter catalog parse error", {{"detail", d.text}});
            else
                platform::log::warn(kLogTarget, "OpenRouter's model page no longer names this alias's target; its providers cannot be listed",
                                    {{"alias", d.alias}});
        },
        error.detail);
}

std::string catalog_error_operator_message(const CatalogError& error)
{
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, CatalogError::Network>) {
                return "Network error while loading provider catalog.";
            } else if constexpr (std::is_same_v<T, CatalogError::Http>) {
                if (d.status == 401 || d.status == 403)
                    return "Invalid or unauthorized OpenRouter API key.";
                if (d.status == 404)
                    return "Model not found in OpenRouter catalog.";
                if (d.status == 429)
                    return "OpenRouter rate limit exceeded. Try again shortly.";
                if (d.status >= 500 && d.status <= 599)
                    return "OpenRouter catalog temporarily unavailable.";
                return "Could not load provider catalog.";
            } else if constexpr (std::is_same_v<T, CatalogError::Parse>) {
                return "Unexpected response from OpenRouter catalog.";
            } else {
                return fmt::format("Could not determine which model {} currently points to, so its providers cannot be listed. This is a change on OpenRouter's side, not a problem with your setup — bind the concrete model instead.",
                                   d.alias);
            }
        },
        error.detail);
}

std::optional<std::string> sanitize_error_detail(std::string_view input)
{
    std::string kept;
    kept.reserve(input.size());
    for (std::size_t offset = 0; offset < input.size();) {
        // An invalid piece is kept as the U+FFFD it reads as, so the detail is always UTF-8.
        const auto [c, length] = platform::decode_utf8_lossy(input.substr(offset));
        if (c >= 32 && (c < 127 || c >= 160))
            platform::append_utf8(kept, c);
        offset += length;
    }
    std::string redacted = secret_redact::redact_secrets(kept);
    std::string result(platform::first_utf8_scalars(redacted, kMaxErrorDetailChars));
    if (result.empty())
        return std::nullopt;
    return result;
}

std::optional<std::string> openrouter_error_detail(std::string_view body)
{
    const auto parsed = platform::parse_json(body);
    if (!parsed.has_value())
        return std::nullopt;
    const json& value = *parsed;
    const json* message_value = message_of(value);
    if (message_value == nullptr || !message_value->is_string())
        return std::nullopt;
    const std::string& message = message_value->get_ref<const std::string&>();
    std::string detail = message;
    if (const std::string* raw = string_at(value, "/error/metadata/raw")) {
        std::string raw_detail = *raw;
        const auto inner = platform::parse_json(*raw);
        if (inner.has_value())
            if (const json* inner_message = message_of(*inner); inner_message != nullptr && inner_message->is_string())
                raw_detail = inner_message->get<std::string>();
        if (!platform::is_blank(raw_detail)) {
            if (const std::string* provider = string_at(value, "/error/metadata/provider_name"); provider != nullptr && !platform::is_blank(*provider))
                raw_detail = fmt::format("{}: {}", *provider, raw_detail);
            detail = fmt::format("{} — {}", message, raw_detail);
        }
    }
    return sanitize_error_detail(detail);
}

std::string describe_upstream_error(EndpointKind kind, std::uint16_t status, std::string_view body)
{
    std::optional<std::string> detail;
    if (kind == EndpointKind::Openrouter) {
        detail = openrouter_error_detail(body);
    } else if (auto message = plan::parse_error_body(body).message) {
        detail = sanitize_error_detail(*message);
    }
    std::string description = fmt::format("{} HTTP {}: {}{}", endpoint_kind_name(kind), status, status_label(status),
                                          detail ? fmt::format(" ({})", *detail) : std::string());
    if (description.size() <= kMaxUpstreamDescriptionBytes)
        return description;
    std::string cut(platform::utf8_prefix_on_boundary(description, kMaxUpstreamDescriptionBytes - kEllipsis.size()));
    cut.append(kEllipsis);
    return cut;
}

std::string truncate_with_ellipsis(std::string_view input, std::size_t max)
{
    if (input.size() <= max)
        return std::string(input);
    if (max >= kEllipsis.size()) {
        std::string cut(platform::utf8_prefix_on_boundary(input, max - kEllipsis.size()));
        cut.append(kEllipsis);
        return cut;
    }
    return std::string(platform::utf8_prefix_on_boundary(input, max));
}

} // namespace redozuv_ivadidad::operator_error
