// Failures of model providers told in plain words: the catalog failure `CatalogError` with its log
// line and operator sentence, and the one-line description of a failed upstream model call.
//
// Provider text reaches the operator only after secret redaction, and catalog warnings never carry
// a response body. Nothing here fails.
#pragma once

#include "redozuv_ivadidad/model_binding.h"

#include <platform/cause.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace redozuv_ivadidad::operator_error {

// One failure of an OpenRouter catalog request; copyable so one failed shared fetch can be handed to
// every waiting caller.
struct CatalogError {
    struct Network {
        std::string text;
        bool operator==(const Network&) const = default;
    };
    struct Http {
        std::uint16_t status = 0;
        std::string body; // redacted; empty for model web pages
        bool operator==(const Http&) const = default;
    };
    struct Parse {
        std::string text;
        bool operator==(const Parse&) const = default;
    };
    struct AliasTargetMissing {
        std::string alias;
        bool operator==(const AliasTargetMissing&) const = default;
    };

    std::variant<Network, Http, Parse, AliasTargetMissing> detail;
    bool operator==(const CatalogError&) const = default;
};

inline constexpr std::size_t kMaxUpstreamDescriptionBytes = 512;
inline constexpr std::size_t kMaxErrorDetailChars = 300;

// The Network variant carrying the error and its causes on one line.
[[nodiscard]] CatalogError catalog_network_error(std::string_view error_text, const platform::Cause& cause);
template <typename E>
[[nodiscard]] CatalogError catalog_network_error(const E& error)
{
    return catalog_network_error(error.to_string(), error.cause);
}

// One warning under the target `redozuv_ivadidad`; never the response body.
void log_catalog_error(const CatalogError& error);
[[nodiscard]] std::string catalog_error_operator_message(const CatalogError& error);

// "<kind> HTTP <status>: <label>[ (<detail>)]", at most 512 bytes.
[[nodiscard]] std::string describe_upstream_error(EndpointKind kind, std::uint16_t status, std::string_view body);
[[nodiscard]] std::optional<std::string> openrouter_error_detail(std::string_view body);
// Without control characters, redacted, at most 300 characters; nothing when that leaves nothing.
[[nodiscard]] std::optional<std::string> sanitize_error_detail(std::string_view text);
// At most `max` bytes on a character boundary, with "…" when cut and `max` is 3 or more.
[[nodiscard]] std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

} // namespace redozuv_ivadidad::operator_error
