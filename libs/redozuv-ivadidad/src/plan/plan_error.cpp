#include "redozuv_ivadidad/plan/plan_error.h"
#include "platform/json.h"

#include "platform/utf8.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace redozuv_ivadidad::plan {

namespace {

using nlohmann::json;

std::optional<json> parse_json(std::string_view body)
{
    auto value = platform::parse_json(body);
    if (!value.has_value())
        return std::nullopt;
    return std::move(*value);
}

bool contains(std::initializer_list<std::string_view> codes, std::string_view code)
{
    for (std::string_view candidate : codes)
        if (candidate == code)
            return true;
    return false;
}

} // namespace

PlanError PlanError::simple(PlanErrorKind kind, std::string text)
{
    PlanError error{.kind = kind};
    error.text = std::move(text);
    return error;
}

PlanError PlanError::status_error(std::string message, std::optional<std::string> code, std::uint16_t status)
{
    PlanError error{.kind = PlanErrorKind::Status};
    error.text = std::move(message);
    error.code = std::move(code);
    error.status = status;
    return error;
}

std::string PlanError::to_string() const
{
    switch (kind) {
    case PlanErrorKind::Network:
        return fmt::format("network error reaching the plan endpoint: {}", text);
    case PlanErrorKind::Status:
        return text;
    case PlanErrorKind::Expired:
        return "your sign-in has expired — connect the account again";
    case PlanErrorKind::RefreshFailed:
        return fmt::format("the plan's access token could not be refreshed: {}", text);
    case PlanErrorKind::UnreadableResponse:
        return "the sign-in service returned a response Kestrovin could not read";
    case PlanErrorKind::NotCompleted:
        return fmt::format("the sign-in was not completed: {}", text);
    case PlanErrorKind::NotVerified:
        return "the sign-in could not be verified — start it again from Kestrovin";
    case PlanErrorKind::Cancelled:
        return "the sign-in was cancelled";
    case PlanErrorKind::TimedOut:
        return "the sign-in was not completed in time";
    case PlanErrorKind::PortsInUse:
        return fmt::format("ports {} and {} are both in use — the sign-in only redirects to those two, so close whatever is holding them and try again",
                           port, second_port);
    case PlanErrorKind::PortInUse:
        return fmt::format("port {} is in use — the sign-in only redirects to that one, so close whatever is holding it and try again", port);
    case PlanErrorKind::Listen:
        return fmt::format("could not listen for the sign-in redirect: {}", text);
    case PlanErrorKind::KeychainUnavailable:
        return fmt::format("the OS keychain is unavailable, so the connection cannot be saved: {}", text);
    case PlanErrorKind::CredentialsTooLarge:
        return fmt::format("Kestrovin's plan credentials are {} bytes, past the {} this OS keychain accepts per credential — this is a bug, please report it",
                           size, limit);
    }
    return {};
}

std::string LoopbackError::to_string() const
{
    switch (kind) {
    case LoopbackErrorKind::Accept:
        return fmt::format("loopback accept failed: {}", text);
    case LoopbackErrorKind::Failed:
        return text;
    case LoopbackErrorKind::Cancelled:
        return "the sign-in was cancelled";
    case LoopbackErrorKind::TimedOut:
        return "the redirect did not arrive in time";
    }
    return {};
}

OauthErrorBody parse_oauth_error_body(std::string_view body)
{
    auto value = parse_json(body);
    if (!value || !value->is_object())
        return {};
    OauthErrorBody result;
    for (auto [key, slot] : {std::pair{"error", &result.error}, std::pair{"error_description", &result.error_description}}) {
        auto found = value->find(key);
        if (found == value->end() || found->is_null())
            continue;
        if (!found->is_string())
            return {};
        *slot = found->get<std::string>();
    }
    return result;
}

ErrorBodyDetail parse_error_body(std::string_view body)
{
    auto value = parse_json(body);
    if (!value)
        return {};
    const json* error = nullptr;
    if (value->is_object())
        if (auto found = value->find("error"); found != value->end())
            error = &*found;
    auto lookup = [&](std::string_view key) -> std::optional<std::string> {
        const json* candidate = nullptr;
        if (error != nullptr && error->is_object()) {
            if (auto found = error->find(key); found != error->end())
                candidate = &*found;
        }
        if (candidate == nullptr && value->is_object()) {
            if (auto found = value->find(key); found != value->end())
                candidate = &*found;
        }
        if (candidate == nullptr || !candidate->is_string())
            return std::nullopt;
        std::string_view trimmed = platform::trim_unicode_whitespace(candidate->get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    };
    ErrorBodyDetail detail;
    detail.message = lookup("message");
    if (!detail.message)
        detail.message = lookup("detail");
    if (detail.message)
        if (auto param = lookup("param"))
            detail.message = fmt::format("{} ({})", *detail.message, *param);
    detail.code = lookup("code");
    return detail;
}

PlanError classify_sign_in_error(const OauthErrorBody& body, std::uint16_t status, std::initializer_list<std::string_view> expired_codes)
{
    if (body.error && contains(expired_codes, *body.error))
        return PlanError::simple(PlanErrorKind::Expired);
    std::string message;
    if (body.error_description)
        message = *body.error_description;
    else if (body.error)
        message = *body.error;
    else
        message = fmt::format("the sign-in service returned status {}", status);
    return PlanError::status_error(std::move(message), body.error, status);
}

PlanError classify_openai_sign_in_error(const ErrorBodyDetail& detail, std::uint16_t status,
                                        std::initializer_list<std::string_view> expired_codes)
{
    if (detail.code && contains(expired_codes, *detail.code))
        return PlanError::simple(PlanErrorKind::Expired);
    std::string message = detail.message ? *detail.message : fmt::format("the OpenAI sign-in service returned status {}", status);
    return PlanError::status_error(std::move(message), detail.code, status);
}

PlanError plan_endpoint_error(std::uint16_t status, std::string_view body)
{
    ErrorBodyDetail detail = parse_error_body(body);
    std::string message = detail.message ? *detail.message : fmt::format("the plan endpoint returned status {}", status);
    return PlanError::status_error(std::move(message), std::move(detail.code), status);
}

PlanError plan_error_from_loopback(LoopbackError error)
{
    switch (error.kind) {
    case LoopbackErrorKind::Accept:
        return PlanError::simple(PlanErrorKind::Listen, error.to_string());
    case LoopbackErrorKind::Failed:
        return PlanError::simple(PlanErrorKind::NotCompleted, std::move(error.text));
    case LoopbackErrorKind::Cancelled:
        return PlanError::simple(PlanErrorKind::Cancelled);
    case LoopbackErrorKind::TimedOut:
        return PlanError::simple(PlanErrorKind::TimedOut);
    }
    return PlanError::simple(PlanErrorKind::Cancelled);
}

PlanError plan_error_from_secret(keyring::SecretError error)
{
    if (const auto* too_large = std::get_if<keyring::SecretError::TooLarge>(&error.detail)) {
        PlanError result{.kind = PlanErrorKind::CredentialsTooLarge};
        result.size = too_large->size;
        result.limit = too_large->limit;
        return result;
    }
    return PlanError::simple(PlanErrorKind::KeychainUnavailable, error.to_string());
}

} // namespace redozuv_ivadidad::plan
