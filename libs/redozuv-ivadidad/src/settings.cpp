#include "redozuv_ivadidad/settings.h"

#include "json_read.h"
#include "settings_codec.h"
#include "platform/utf8.h"

#include <platform/atomic_file.h>
#include <platform/log.h>
#include <platform/try.h>
#include <platform/uuid.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace redozuv_ivadidad {

namespace {

constexpr std::string_view kLogTarget = "redozuv_ivadidad::settings";

// The keys read entry by entry rather than as part of the strict record.
constexpr std::array<std::string_view, 8> kEntryKeys = {
    "permission_rules", "bindings", "committed_role_binding_transactions", "pending_wake_bindings",
    "applied_preset", "saved_setups", "mcp_servers", "project_mcp_servers"};
constexpr std::array<std::string_view, 5> kStrictKeys = {
    "permission_rules_seeded", "permission_mode", "allow_provider_fallback", "observer_enabled", "kimi_device_id"};

SettingsError settings_error(SettingsErrorKind kind, std::string detail, std::string role = {})
{
    return SettingsError{.kind = kind, .detail = std::move(detail), .role = std::move(role), .cause = nullptr};
}

SettingsError read_error(std::string_view operation, const std::filesystem::path& path, int error_number)
{
    return settings_error(SettingsErrorKind::Read, fmt::format("{} {}: {}", operation, path.string(), std::strerror(error_number)));
}

std::expected<std::string, SettingsError> read_whole_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(read_error("could not open", path, errno));
    std::string content;
    char buffer[16384];
    while (true) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            int error_number = errno;
            ::close(fd);
            return std::unexpected(read_error("could not read", path, error_number));
        }
        if (count == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

// The strict part of the document: the five plain keys, with unknown keys collected as they are.
std::expected<void, std::string> decode_strict_keys(const json_read::json& document, Settings& settings)
{
    using namespace json_read;
    settings.permission_rules_seeded = KV_TRY(bool_or(document, "permission_rules_seeded", false));
    settings.allow_provider_fallback = KV_TRY(bool_or(document, "allow_provider_fallback", false));
    settings.observer_enabled = KV_TRY(bool_or(document, "observer_enabled", true));
    if (auto mode = document.find("permission_mode"); mode != document.end())
        settings.permission_mode = *parse_permission_mode(KV_TRY(variant_name(*mode, "a permission mode", {"auto", "rules_only", "accept_all"})));
    settings.kimi_device_id = KV_TRY(optional_string(document, "kimi_device_id"));
    for (const auto& [key, value] : document.items()) {
        bool known = std::find(kEntryKeys.begin(), kEntryKeys.end(), key) != kEntryKeys.end()
            || std::find(kStrictKeys.begin(), kStrictKeys.end(), key) != kStrictKeys.end();
        if (!known)
            settings.extra.emplace(key, compact(value));
    }
    return {};
}

std::optional<std::string> environment_value(const EnvironmentLookup& environment, std::string_view name)
{
    auto value = environment(name);
    if (!value || !platform::is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

} // namespace

std::string SettingsError::to_string() const
{
    switch (kind) {
    case SettingsErrorKind::Read:
        return fmt::format("failed to read settings: {}", detail);
    case SettingsErrorKind::Parse:
        return fmt::format("failed to parse settings JSON: {}", detail);
    case SettingsErrorKind::NoParent:
        return "settings path has no parent directory";
    case SettingsErrorKind::InvalidMcp:
        return fmt::format("invalid MCP server configuration: {}", detail);
    case SettingsErrorKind::InvalidPermissionRule:
        return fmt::format("invalid permission rule: {}", detail);
    case SettingsErrorKind::InvalidSetup:
        return fmt::format("invalid saved setup: {}", detail);
    case SettingsErrorKind::InvalidBinding:
        return fmt::format("invalid model binding for {}: {}", role, detail);
    }
    return {};
}

std::string DataDirError::to_string() const
{
    return fmt::format("Kestrovin could not work out where to keep your data: this system has no {}. Set ZODOROR_EVOR_ODE to a folder you can write to and start Kestrovin again.",
                       "XDG_DATA_HOME or HOME set");
}

std::expected<std::filesystem::path, DataDirError> resolve_data_dir(const EnvironmentLookup& environment)
{
    if (auto explicit_dir = environment_value(environment, "ZODOROR_EVOR_ODE")) {
        std::string_view trimmed = platform::trim_unicode_whitespace(*explicit_dir);
        if (!trimmed.empty())
            return std::filesystem::path(std::string(trimmed));
    }
    if (auto xdg = environment_value(environment, "XDG_DATA_HOME"); xdg && !xdg->empty())
        return std::filesystem::path(*xdg) / "Kestrovin";
    if (auto home = environment_value(environment, "HOME"))
        return std::filesystem::path(*home) / ".local" / "share" / "Kestrovin";
    return std::unexpected(DataDirError{});
}

std::expected<std::filesystem::path, DataDirError> resolve_data_dir_from_environment()
{
    return resolve_data_dir([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    });
}

std::filesystem::path settings_file_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }

Settings Settings::defaults()
{
    Settings settings;
    settings.bindings = setup_preset_bindings(kDefaultPresetIndex);
    settings.applied_preset = AppliedPreset{.id = PresetId::Cheaper, .bindings = settings.bindings, .dismissed = std::nullopt};
    settings.permission_rules = default_permission_rules();
    settings.permission_rules_seeded = true;
    return settings;
}

void Settings::fill_unset_role_bindings() { redozuv_ivadidad::fill_unset_role_bindings(bindings); }

std::expected<LoadedSettings, SettingsError> Settings::load(const std::filesystem::path& data_dir)
{
    const std::filesystem::path path = settings_file_path(data_dir);
    LoadedSettings loaded;
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        loaded.settings = defaults();
        loaded.settings.data_dir = data_dir;
        return loaded;
    }
    std::string content = KV_TRY(read_whole_file(path));
    if (!platform::is_valid_utf8(content))
        return std::unexpected(settings_error(SettingsErrorKind::Read, fmt::format("{} is not valid UTF-8", path.string())));

    auto parsed = json_read::parse_document(content);
    if (!parsed)
        return std::unexpected(settings_error(SettingsErrorKind::Parse, parsed.error()));
    const json_read::json& document = parsed->value;
    const json_read::RepeatedKeys& repeated = parsed->repeated;
    if (!document.is_object())
        return std::unexpected(settings_error(SettingsErrorKind::Parse, json_read::invalid_type(document, "struct Settings")));

    auto entry = [&](std::string_view key) -> const json_read::json* {
        auto found = document.find(key);
        return found == document.end() ? nullptr : &*found;
    };

    Settings& settings = loaded.settings;
    if (auto strict = decode_strict_keys(document, settings); !strict)
        return std::unexpected(settings_error(SettingsErrorKind::Parse, strict.error()));

    settings.bindings = codec::read_bindings_value(entry("bindings"), repeated, loaded.binding_notes);
    settings.pending_wake_bindings = codec::read_pending_wake_bindings(entry("pending_wake_bindings"), repeated);
    settings.committed_role_binding_transactions = codec::read_committed_transactions(entry("committed_role_binding_transactions"));
    const json_read::json* applied = entry("applied_preset");
    settings.applied_preset = codec::read_applied_preset(applied, repeated);
    settings.mcp_servers = codec::read_mcp_servers(entry("mcp_servers"), loaded.mcp_notes);
    settings.project_mcp_servers = codec::read_project_mcp_servers(entry("project_mcp_servers"), loaded.mcp_notes);

    if (auto valid = validate_mcp_servers(settings.mcp_servers); !valid)
        return std::unexpected(settings_error(SettingsErrorKind::InvalidMcp, valid.error().to_string()));
    for (const auto& [project, servers] : settings.project_mcp_servers)
        if (auto valid = validate_mcp_servers(servers); !valid)
            return std::unexpected(settings_error(SettingsErrorKind::InvalidMcp, valid.error().to_string()));

    settings.permission_rules = codec::read_permission_rules(entry("permission_rules"), loaded.rule_notes);
    if (!settings.permission_rules_seeded)
        seed_missing_default_rules(settings.permission_rules);
    settings.permission_rules_seeded = true;
    assign_missing_rule_ids(settings.permission_rules);
    std::erase_if(settings.permission_rules, [&](const PermissionRule& rule) {
        auto valid = validate_permission_rule(rule);
        if (!valid)
            loaded.rule_notes.push_back({.subject = permission_rule_label(rule), .message = valid.error().to_string()});
        return !valid;
    });

    if (auto invalid = first_invalid_binding(settings.bindings))
        return std::unexpected(settings_error(SettingsErrorKind::InvalidBinding, display_text(invalid->error), std::string(role_slug(invalid->role))));
    for (const auto& [role, binding] : settings.bindings)
        if (!binding.model.empty() && binding.upstream.empty())
            return std::unexpected(settings_error(SettingsErrorKind::InvalidBinding, partial_binding_message("upstream"), std::string(role_slug(role))));

    settings.saved_setups = codec::read_saved_setups(entry("saved_setups"), repeated, loaded.setup_notes);
    for (LoadNote& note : retain_saved_setups(settings.saved_setups))
        loaded.setup_notes.push_back(std::move(note));

    settings.fill_unset_role_bindings();
    if (applied == nullptr) {
        if (auto preset = matching_preset(settings.bindings))
            settings.applied_preset = AppliedPreset{
                .id = *preset, .bindings = setup_preset_bindings(static_cast<std::size_t>(*preset)), .dismissed = std::nullopt};
    }
    settings.data_dir = data_dir;
    return loaded;
}

std::expected<std::string, SettingsError> serialize_settings(const Settings& settings)
{
    using nlohmann::ordered_json;
    ordered_json document = ordered_json::object();
    document["bindings"] = codec::encode_role_bindings(settings.bindings);
    ordered_json pending = ordered_json::object();
    for (const auto& [key, directive] : settings.pending_wake_bindings)
        pending[key] = codec::encode_wake_directive(directive);
    document["pending_wake_bindings"] = std::move(pending);
    if (!settings.committed_role_binding_transactions.empty()) {
        ordered_json committed = ordered_json::object();
        for (const auto& [role, ids] : settings.committed_role_binding_transactions)
            committed[std::string(role_slug(role))] = ids;
        document["committed_role_binding_transactions"] = std::move(committed);
    }
    document["applied_preset"] = settings.applied_preset ? codec::encode_applied_preset(*settings.applied_preset) : ordered_json(nullptr);
    ordered_json setups = ordered_json::array();
    for (const SavedSetup& setup : settings.saved_setups)
        setups.push_back(codec::encode_saved_setup(setup));
    document["saved_setups"] = std::move(setups);
    ordered_json servers = ordered_json::array();
    for (const McpServerSetting& server : settings.mcp_servers)
        servers.push_back(codec::encode_mcp_server(server));
    document["mcp_servers"] = std::move(servers);
    ordered_json projects = ordered_json::object();
    for (const auto& [project, list] : settings.project_mcp_servers) {
        ordered_json project_servers = ordered_json::array();
        for (const McpServerSetting& server : list)
            project_servers.push_back(codec::encode_mcp_server(server));
        projects[project] = std::move(project_servers);
    }
    document["project_mcp_servers"] = std::move(projects);
    ordered_json rules = ordered_json::array();
    for (const PermissionRule& rule : settings.permission_rules)
        rules.push_back(codec::encode_permission_rule(rule));
    document["permission_rules"] = std::move(rules);
    document["permission_rules_seeded"] = settings.permission_rules_seeded;
    document["permission_mode"] = std::string(permission_mode_name(settings.permission_mode));
    document["allow_provider_fallback"] = settings.allow_provider_fallback;
    document["observer_enabled"] = settings.observer_enabled;
    if (settings.kimi_device_id)
        document["kimi_device_id"] = *settings.kimi_device_id;
    try {
        for (const auto& [key, text] : settings.extra)
            document[key] = codec::ordered_from_text(text);
        return document.dump(2);
    } catch (const nlohmann::json::exception& error) {
        // Only reachable with text that is not UTF-8 in a value or an extra value that is not JSON.
        return std::unexpected(settings_error(SettingsErrorKind::Parse, error.what()));
    }
}

std::expected<void, SettingsError> Settings::save() const
{
    if (auto valid = validate_mcp_servers(mcp_servers); !valid)
        return std::unexpected(settings_error(SettingsErrorKind::InvalidMcp, valid.error().to_string()));
    for (const auto& [project, servers] : project_mcp_servers)
        if (auto valid = validate_mcp_servers(servers); !valid)
            return std::unexpected(settings_error(SettingsErrorKind::InvalidMcp, valid.error().to_string()));
    if (auto valid = validate_permission_rules(permission_rules); !valid)
        return std::unexpected(settings_error(SettingsErrorKind::InvalidPermissionRule, valid.error().to_string()));
    if (auto valid = validate_saved_setups(saved_setups); !valid)
        return std::unexpected(settings_error(SettingsErrorKind::InvalidSetup, valid.error().to_string()));

    // The data directory holds conversation logs and memory as well: it is private to the user.
    if (auto created = platform::ensure_private_directory(data_dir); !created)
        return std::unexpected(SettingsError{
            .kind = SettingsErrorKind::Read, .detail = created.error().to_string(), .role = {}, .cause = created.error().cause});
    std::string text = KV_TRY(serialize_settings(*this));
    if (auto written = platform::write_file_atomically(settings_file_path(data_dir), text, 0600); !written)
        return std::unexpected(SettingsError{
            .kind = SettingsErrorKind::Read, .detail = written.error().to_string(), .role = {}, .cause = written.error().cause});
    return {};
}

std::string ensure_kimi_device_id(Settings& settings)
{
    if (settings.kimi_device_id && !platform::is_blank(*settings.kimi_device_id))
        return *settings.kimi_device_id;
    std::string id = platform::new_uuid_v7().to_string();
    std::erase(id, '-');
    settings.kimi_device_id = id;
    if (auto saved = settings.save(); !saved)
        platform::log::warn(kLogTarget, "could not persist the minted Kimi device id; the next boot will mint another",
                            {{"error", saved.error().to_string()}});
    return id;
}

} // namespace redozuv_ivadidad
