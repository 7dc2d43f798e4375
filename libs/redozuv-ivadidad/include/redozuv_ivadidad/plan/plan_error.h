// The one error of provider-plan sign-in, plan tokens and calls to a plan's API, with the texts the
// operator sees; the readers of the error bodies sign-in services and plan APIs send back; and the
// rules that turn a failed answer, a failed browser redirect or a keychain failure into it.
//
// Everything here is a pure function of its inputs and may be called from any thread. A failed
// answer never reaches the operator as raw JSON: it becomes Expired, or a Status carrying the
// provider's own description, or a text naming the HTTP status.
#pragma once

#include "redozuv_ivadidad/keyring/store.h"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace redozuv_ivadidad::plan {

enum class PlanErrorKind : std::uint8_t {
    Network,
    Status,
    Expired,
    RefreshFailed,
    UnreadableResponse,
    NotCompleted,
    NotVerified,
    Cancelled,
    TimedOut,
    PortsInUse,
    PortInUse,
    Listen,
    KeychainUnavailable,
    CredentialsTooLarge,
};

struct PlanError {
    PlanErrorKind kind = PlanErrorKind::Network;
    std::string text {};               // Network, RefreshFailed, NotCompleted, Listen, KeychainUnavailable; Status: the message
    std::optional<std::string> code {}; // Status
    std::uint16_t status = 0;        // Status
    std::uint16_t port = 0;          // PortInUse; PortsInUse: the first port
    std::uint16_t second_port = 0;   // PortsInUse
    std::uint64_t size = 0;          // CredentialsTooLarge
    std::uint32_t limit = 0;         // CredentialsTooLarge

    [[nodiscard]] std::string to_string() const;
    bool operator==(const PlanError&) const = default;

    [[nodiscard]] static PlanError simple(PlanErrorKind kind, std::string text = {});
    [[nodiscard]] static PlanError status_error(std::string message, std::optional<std::string> code, std::uint16_t status);
};

enum class LoopbackErrorKind : std::uint8_t { Accept, Failed, Cancelled, TimedOut };

// The outcome of a failed wait for the browser redirect of a sign-in.
struct LoopbackError {
    LoopbackErrorKind kind;
    std::string text; // Accept, Failed
    [[nodiscard]] std::string to_string() const;
};

struct ErrorBodyDetail {
    std::optional<std::string> code {};
    std::optional<std::string> message {};
    bool operator==(const ErrorBodyDetail&) const = default;
};

struct OauthErrorBody {
    std::optional<std::string> error {};
    std::optional<std::string> error_description {};
    bool operator==(const OauthErrorBody&) const = default;
};

// `error` and `error_description` of an OAuth error body; anything else reads as both absent.
[[nodiscard]] OauthErrorBody parse_oauth_error_body(std::string_view body);
// Message (with its param) and code of an API error body, looked up inside `error` first.
[[nodiscard]] ErrorBodyDetail parse_error_body(std::string_view body);

[[nodiscard]] PlanError classify_sign_in_error(const OauthErrorBody& body, std::uint16_t status,
                                               std::initializer_list<std::string_view> expired_codes);
[[nodiscard]] PlanError classify_openai_sign_in_error(const ErrorBodyDetail& detail, std::uint16_t status,
                                                      std::initializer_list<std::string_view> expired_codes);
// Status error of a plan API answer outside 2xx.
[[nodiscard]] PlanError plan_endpoint_error(std::uint16_t status, std::string_view body);
[[nodiscard]] PlanError plan_error_from_loopback(LoopbackError error);

// TooLarge keeps its size and limit; every other keychain error becomes KeychainUnavailable.
[[nodiscard]] PlanError plan_error_from_secret(keyring::SecretError error);

template <typename T>
[[nodiscard]] std::expected<T, PlanError> map_secret_result(std::expected<T, keyring::SecretError> result)
{
    if (!result)
        return std::unexpected(plan_error_from_secret(std::move(result).error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

} // namespace redozuv_ivadidad::plan
