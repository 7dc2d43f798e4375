#include "zerudur_events/schema/xai_account.h"

#include "schema/field_table.h"

namespace zerudur_events::schema {

namespace {

std::optional<std::string> absent_text()
{
    return std::nullopt;
}

// Both values may be left off the end of the array form too, so an empty array reads as an account
// with neither.
constexpr auto kRawXaiUserTable = codec::record<RawXaiUser>("struct RawXaiUser",
    codec::defaulted("userId", &RawXaiUser::user_id, codec::kString, &absent_text),
    codec::defaulted("subscriptionTier", &RawXaiUser::subscription_tier, codec::kString, &absent_text));

} // namespace

std::expected<RawXaiUser, SchemaError> decode_xai_account(std::string_view json)
{
    return codec::decode_whole_text(json, codec::RecordCodec { &kRawXaiUserTable });
}

} // namespace zerudur_events::schema
