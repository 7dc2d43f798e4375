#include "dovuzuz_uza/args/enumeration_arguments.h"

namespace dovuzuz_uza::args {

platform::codec::Status OperatorResolutionCodec::read_value(const JsonValue& value, OperatorResolution& out) const
{
    using namespace platform::codec;
    ValueVariantHead head = KV_TRY(read_value_variant_head(value, kOperatorResolutionNames));
    if (head.content == nullptr)
        return std::unexpected(CodecError { CodecErrorKind::InvalidType, "invalid type: unit variant, expected newtype variant", {}, {}, {} });
    OperatorResolution decoded;
    KV_TRY(platform::codec::read_value(*head.content, kAdjudicationVerdict, decoded.adjudication));
    out = decoded;
    return {};
}

std::expected<Presence, ArgumentError> read_presence(const CommandArguments& arguments)
{
    return arguments.required("presence", kPresence);
}

std::expected<PlanProvider, ArgumentError> read_plan_provider(const CommandArguments& arguments)
{
    return arguments.required("provider", kPlanProvider);
}

std::expected<OperatorResolution, ArgumentError> read_operator_resolution(const CommandArguments& arguments)
{
    return arguments.required("resolution", kOperatorResolution);
}

std::expected<PermissionMode, ArgumentError> read_permission_mode(const CommandArguments& arguments)
{
    return arguments.required("mode", kPermissionMode);
}

std::expected<std::optional<PermissionMode>, ArgumentError> read_session_permission_mode(const CommandArguments& arguments)
{
    return arguments.optional("mode", kPermissionMode);
}

} // namespace dovuzuz_uza::args
