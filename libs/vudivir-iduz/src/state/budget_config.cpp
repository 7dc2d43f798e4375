#include "vudivir_iduz/state/budget_config.h"

#include "state/file_io.h"
#include "state/json_file.h"

#include "platform/json.h"

#include <fmt/format.h>

#include <array>

namespace vudivir_iduz::state {

namespace {

constexpr std::string_view kFileName = "budget.json";
constexpr std::string_view kGlobalKey = "global_cap_usd_micros";
constexpr std::string_view kProjectKey = "per_project_cap_usd_micros";
constexpr std::string_view kDeviceKey = "per_device_model_cap_usd_micros";

// A reader complaint as an error of the step convention.
struct BudgetParseError {
    std::string message;
    platform::Cause cause {};
    [[nodiscard]] std::string to_string() const { return message; }
};

std::expected<std::uint64_t, std::string> read_cap(const nlohmann::json& value, std::string_view where)
{
    if (auto number = read_u64(value))
        return *number;
    return std::unexpected(fmt::format("invalid value for {}: {}, expected an unsigned 64-bit integer", where, compact_json(value)));
}

template <typename Key>
std::expected<std::map<Key, std::uint64_t>, std::string> read_cap_map(const nlohmann::json& value, std::string_view key)
{
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a map", key, value.type_name()));
    std::map<Key, std::uint64_t> caps;
    for (const auto& [id_text, cap] : value.items()) {
        auto id = platform::parse_uuid(id_text);
        if (!id)
            return std::unexpected(fmt::format("invalid key in `{}`: {}", key, id.error().to_string()));
        caps[Key {*id}] = KV_TRY(read_cap(cap, fmt::format("`{}`.`{}`", key, id_text)));
    }
    return caps;
}

} // namespace

std::expected<BudgetConfig, std::string> parse_budget_config(std::string_view text)
{
    if (auto nesting = platform::check_json_nesting(text); !nesting)
        return std::unexpected(nesting.error().to_string());

    // The reader keeps the last of repeated keys; the three known ones must appear once at most.
    std::array<int, 3> seen {};
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (key == kGlobalKey)
                    ++seen[0];
                else if (key == kProjectKey)
                    ++seen[1];
                else if (key == kDeviceKey)
                    ++seen[2];
            }
            return true;
        });
    } catch (const nlohmann::json::parse_error& error) {
        std::string_view message = error.what();
        if (message.starts_with('[')) {
            if (const auto close = message.find("] "); close != std::string_view::npos)
                message.remove_prefix(close + 2);
        }
        return std::unexpected(std::string(message));
    }
    if (!document.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a budget configuration object", document.type_name()));
    const std::array<std::string_view, 3> keys {kGlobalKey, kProjectKey, kDeviceKey};
    for (std::size_t index = 0; index < keys.size(); ++index)
        if (seen[index] > 1)
            return std::unexpected(fmt::format("duplicate field `{}`", keys[index]));

    BudgetConfig config;
    for (const auto& [key, value] : document.items()) {
        if (key == kGlobalKey) {
            if (!value.is_null())
                config.global_cap_usd_micros = KV_TRY(read_cap(value, fmt::format("`{}`", key)));
        } else if (key == kProjectKey) {
            config.per_project_cap_usd_micros = KV_TRY(read_cap_map<zerudur_events::ProjectId>(value, key));
        } else if (key == kDeviceKey) {
            config.per_device_model_cap_usd_micros = KV_TRY(read_cap_map<platform::Uuid>(value, key));
        } else {
            config.extra_fields.emplace(key, to_json_value(value));
        }
    }
    return config;
}

std::expected<void, std::string> BudgetConfig::validate() const
{
    if (global_cap_usd_micros == 0u)
        return std::unexpected(std::string("global budget cap must be greater than zero (clear it to disable, or pause to halt spending)"));
    for (const auto& [project, cap] : per_project_cap_usd_micros)
        if (cap == 0)
            return std::unexpected(std::string("a project budget cap must be greater than zero (remove it to disable)"));
    for (const auto& [device, cap] : per_device_model_cap_usd_micros)
        if (cap == 0)
            return std::unexpected(std::string("a device model spend cap must be greater than zero (remove it to disable)"));
    return {};
}

std::vector<CapBreach> BudgetConfig::exceeded_caps(const std::map<zerudur_events::ProjectId, std::uint64_t>& per_project_spend,
                                                   std::uint64_t total_spend_usd_micros,
                                                   const std::optional<platform::Uuid>& device_id) const
{
    std::vector<CapBreach> breaches;
    for (const auto& [project, spent] : per_project_spend) {
        const auto cap = per_project_cap_usd_micros.find(project);
        if (cap != per_project_cap_usd_micros.end() && spent >= cap->second)
            breaches.push_back(CapBreach {.scope = CapScopeKind::Project, .scope_id = project.value, .spent_usd_micros = spent, .cap_usd_micros = cap->second});
    }
    if (global_cap_usd_micros && total_spend_usd_micros >= *global_cap_usd_micros)
        breaches.push_back(CapBreach {.scope = CapScopeKind::Global, .spent_usd_micros = total_spend_usd_micros, .cap_usd_micros = *global_cap_usd_micros});
    if (device_id) {
        const auto cap = per_device_model_cap_usd_micros.find(*device_id);
        if (cap != per_device_model_cap_usd_micros.end() && total_spend_usd_micros >= cap->second)
            breaches.push_back(CapBreach {.scope = CapScopeKind::DeviceModel, .scope_id = *device_id, .spent_usd_micros = total_spend_usd_micros, .cap_usd_micros = cap->second});
    }
    return breaches;
}

HostResult<BudgetConfig> load_budget_config(const std::filesystem::path& data_dir)
{
    auto text = read_text_file(data_dir / kFileName);
    if (!text) {
        if (text.error().error_number == ENOENT)
            return BudgetConfig {};
        return std::unexpected(step_failed("read budget.json", text.error()));
    }
    auto config = parse_budget_config(*text);
    if (!config)
        return std::unexpected(step_failed("parse budget.json", BudgetParseError {.message = std::move(config).error()}));
    return std::move(*config);
}

HostResult<void> save_budget_config(const std::filesystem::path& data_dir, const BudgetConfig& config)
{
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document[kGlobalKey] = config.global_cap_usd_micros ? nlohmann::ordered_json(*config.global_cap_usd_micros) : nlohmann::ordered_json(nullptr);
    auto projects = nlohmann::ordered_json::object();
    for (const auto& [project, cap] : config.per_project_cap_usd_micros)
        projects[project.to_string()] = cap;
    document[kProjectKey] = std::move(projects);
    auto devices = nlohmann::ordered_json::object();
    for (const auto& [device, cap] : config.per_device_model_cap_usd_micros)
        devices[device.to_string()] = cap;
    document[kDeviceKey] = std::move(devices);
    for (const auto& [key, value] : config.extra_fields)
        document[key] = nlohmann::ordered_json::parse(from_json_value(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return write_json_atomically(data_dir / kFileName, document, "budget");
}

void carry_stored_extra_fields(const std::filesystem::path& data_dir, BudgetConfig& config)
{
    if (!config.extra_fields.empty())
        return;
    if (auto stored = load_budget_config(data_dir))
        config.extra_fields = std::move(stored->extra_fields);
}

} // namespace vudivir_iduz::state
