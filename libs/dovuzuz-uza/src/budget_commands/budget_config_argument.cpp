#include "dovuzuz_uza/budget_commands/budget_config_argument.h"

namespace dovuzuz_uza::budget_commands {

namespace {

using namespace platform::codec;

constexpr std::string_view kGlobalKey = "global_cap_usd_micros";
constexpr std::string_view kProjectKey = "per_project_cap_usd_micros";
constexpr std::string_view kDeviceKey = "per_device_model_cap_usd_micros";

// An object of UUID text to cap; the map is ordered by id, so of two spellings of one id the later
// key in byte order is the one kept.
template <typename Id>
Status read_caps(const JsonValue& value, std::map<Id, std::uint64_t>& out)
{
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr)
        return std::unexpected(value_invalid_type(value, "a map"));
    std::map<Id, std::uint64_t> caps;
    for (const auto& [key, member] : *object) {
        Id id {};
        KV_TRY(read_value(JsonValue(key), UuidCodec<Id> {}, id));
        std::uint64_t cap = 0;
        KV_TRY(read_value(member, kU64, cap));
        caps.insert_or_assign(id, cap);
    }
    out = std::move(caps);
    return {};
}

} // namespace

Status BudgetConfigCodec::read_value(const JsonValue& value, vudivir_iduz::state::BudgetConfig& out) const
{
    const auto* object = std::get_if<JsonValue::Object>(&value.value);
    if (object == nullptr)
        return std::unexpected(value_invalid_type(value, "struct BudgetConfig"));
    vudivir_iduz::state::BudgetConfig config;
    for (const auto& [key, member] : *object) {
        if (key == kGlobalKey) {
            KV_TRY(platform::codec::read_value(member, OptionalCodec<U64Codec> { kU64 }, config.global_cap_usd_micros));
        } else if (key == kProjectKey) {
            KV_TRY(read_caps(member, config.per_project_cap_usd_micros));
        } else if (key == kDeviceKey) {
            KV_TRY(read_caps(member, config.per_device_model_cap_usd_micros));
        } else {
            config.extra_fields.insert_or_assign(key, member);
        }
    }
    out = std::move(config);
    return {};
}

std::expected<vudivir_iduz::state::BudgetConfig, args::ArgumentError> read_budget_config(const args::CommandArguments& arguments)
{
    return arguments.required("config", BudgetConfigCodec {});
}

} // namespace dovuzuz_uza::budget_commands
