#include "call/event_stream_check.h"
#include "platform/json.h"

#include "upstream/upstream_http.h"

#include "redozuv_ivadidad/operator_error.h"
#include "redozuv_ivadidad/secret_redact.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/ascii.h"

namespace zerudur_router::call {

using nlohmann::json;
using zerudur_core::model::RouterError;

namespace {

constexpr std::string_view kRefusedByDefault = "the endpoint refused the call";

// A signed 64-bit whole number; a fraction or a value out of range counts as absent.
std::optional<std::int64_t> whole_number(const json& value)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(unsigned_value);
    }
    return std::nullopt;
}

std::string string_member_or(const json& object, std::string_view key, std::string_view fallback)
{
    if (object.is_object()) {
        const auto found = object.find(key);
        if (found != object.end() && found->is_string())
            return found->get<std::string>();
    }
    return std::string(fallback);
}

RouterError refusal_from_body(std::string_view body, redozuv_ivadidad::EndpointKind kind)
{
    json document = platform::parse_json(body).value_or(json::object());
    if (!document.is_object())
        document = json::object();

    if (const auto base = document.find("base_resp"); base != document.end() && base->is_object()) {
        std::optional<std::int64_t> code;
        if (const auto status = base->find("status_code"); status != base->end())
            code = whole_number(*status);
        if (code.has_value() && *code != 0) {
            const auto message = string_member_or(*base, "status_msg", kRefusedByDefault);
            if (*code == 1004)
                return RouterError::auth(kind, fmt::format("MiniMax rejected the session ({}) — reconnect your account in Settings", message));
            return RouterError::generation_failed(fmt::format("{} ({})", message, *code));
        }
    }
    if (const auto error = document.find("error"); error != document.end()) {
        const auto message = string_member_or(*error, "message", kRefusedByDefault);
        const auto type = platform::ascii_lowered(string_member_or(*error, "type", ""));
        if (type.find("overload") != std::string::npos)
            return RouterError::overloaded(fmt::format("{} ({})", message, type));
        if (type.find("authentication") != std::string::npos)
            return RouterError::auth(kind, fmt::format("{} — reconnect your account in Settings", message));
        return RouterError::generation_failed(fmt::format("{} ({})", message, type));
    }
    // The excerpt reaches the journal and the operator: credential-shaped text is masked first.
    const auto excerpt = redozuv_ivadidad::operator_error::truncate_with_ellipsis(redozuv_ivadidad::secret_redact::redact_secrets(body), kRefusedBodyExcerptBytes);
    return RouterError::generation_failed(fmt::format("the endpoint answered 200 without an event stream: {}", excerpt));
}

} // namespace

bool is_event_stream_content_type(std::string_view content_type)
{
    const bool printable = std::ranges::all_of(content_type, [](unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); });
    return printable && platform::ascii_lowered(content_type).find("text/event-stream") != std::string::npos;
}

std::expected<platform::HttpStream, RouterError> check_event_stream(platform::HttpStream answer, redozuv_ivadidad::EndpointKind kind,
                                                                    std::stop_token stop)
{
    const int status = answer.status();
    if (status < 200 || status > 299)
        return answer;
    if (const auto content_type = answer.headers().find("content-type"); content_type.has_value() && is_event_stream_content_type(*content_type))
        return answer;
    auto body = upstream::read_upstream_body(std::move(answer), std::move(stop));
    if (!body)
        return std::unexpected(std::move(body.error()));
    return std::unexpected(refusal_from_body(*body, kind));
}

} // namespace zerudur_router::call
