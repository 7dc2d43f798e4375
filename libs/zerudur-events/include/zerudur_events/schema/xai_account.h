// The xAI service's answer about the operator's account, as the cost resolver reads it to find the
// user id for its billing read of the operator's xAI plan.
//
// The record is only ever read, never written. Its keys are the service's own (lower camel case);
// either may be missing or null, and keys of other names are skipped, so a service that adds fields
// does not break the resolver. Decoding follows the event payload rules and their error texts.
#pragma once

#include "zerudur_events/schema/error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_events::schema {

struct RawXaiUser {
    std::optional<std::string> user_id;           // JSON key "userId"
    std::optional<std::string> subscription_tier; // JSON key "subscriptionTier"

    friend bool operator==(const RawXaiUser&, const RawXaiUser&) = default;
};

// Reads one whole text: an object (or an array of up to the two values in that order), then only
// white space.
[[nodiscard]] std::expected<RawXaiUser, SchemaError> decode_xai_account(std::string_view json);

} // namespace zerudur_events::schema
