#include "settings_codec.h"
#include "platform/json.h"

#include "platform/utf8.h"

#include <platform/try.h>

#include <fmt/format.h>

namespace redozuv_ivadidad::codec {

using namespace json_read;

namespace {

const json* member(const json& object, std::string_view key)
{
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

template <typename T>
std::expected<T, std::string> fail(std::string message)
{
    return std::unexpected(std::move(message));
}

std::expected<EndpointKind, std::string> decode_endpoint_kind(const json& value)
{
    auto name = variant_name(value, "an endpoint kind", {"openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan"});
    if (!name)
        return std::unexpected(name.error());
    return *parse_endpoint_kind(*name);
}

std::expected<std::optional<std::string>, std::string> decode_effort(const json& value)
{
    if (value.is_null())
        return std::optional<std::string>();
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

// Entries of a role → binding object, dropped silently when the key is no role or the value does
// not decode.
RoleBindings read_bindings_silently(const json& object, const RepeatedKeys& repeated)
{
    RoleBindings bindings;
    for (const auto& [key, value] : object.items()) {
        auto role = parse_role_key(key);
        if (!role)
            continue;
        if (auto binding = decode_model_binding(value, repeated))
            bindings[*role] = std::move(*binding);
    }
    return bindings;
}

std::expected<HttpAuthSetting, std::string> decode_auth(const json& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "internally tagged enum HttpAuthSetting"));
    const json* tag = member(value, "mode");
    if (tag == nullptr)
        return std::unexpected(missing_field("mode"));
    auto mode = variant_name(*tag, "a mode name", {"none", "headers", "oauth"});
    if (!mode)
        return std::unexpected(mode.error());
    if (*mode == "none")
        return HttpAuthSetting(AuthNone{});
    if (*mode == "headers") {
        auto headers = KV_TRY(string_map_or_empty(value, "headers"));
        auto secret_headers = KV_TRY(string_list_or_empty(value, "secret_headers"));
        return HttpAuthSetting(AuthHeaders{.headers = std::move(headers), .secret_headers = std::move(secret_headers)});
    }
    auto scopes = KV_TRY(string_list_or_empty(value, "scopes"));
    return HttpAuthSetting(AuthOauth{.scopes = std::move(scopes)});
}

std::expected<McpTransportSetting, std::string> decode_transport(const json& value)
{
    if (!value.is_object())
        return std::unexpected(invalid_type(value, "internally tagged enum McpTransportSetting"));
    const json* tag = member(value, "kind");
    if (tag == nullptr)
        return std::unexpected(missing_field("kind"));
    auto kind = variant_name(*tag, "a transport kind", {"stdio", "http"});
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == "stdio") {
        auto command = KV_TRY(required_string(value, "command"));
        auto args = KV_TRY(string_list_or_empty(value, "args"));
        auto env = KV_TRY(string_map_or_empty(value, "env"));
        auto secret_env = KV_TRY(string_list_or_empty(value, "secret_env"));
        return McpTransportSetting(StdioTransport{
            .command = std::move(command), .args = std::move(args), .env = std::move(env), .secret_env = std::move(secret_env)});
    }
    auto url = KV_TRY(required_string(value, "url"));
    HttpAuthSetting auth = AuthNone{};
    if (const json* auth_value = member(value, "auth"))
        auth = KV_TRY(decode_auth(*auth_value));
    return McpTransportSetting(HttpTransport{.url = std::move(url), .auth = std::move(auth)});
}

ordered_json string_list(const std::vector<std::string>& values)
{
    ordered_json list = ordered_json::array();
    for (const auto& value : values)
        list.push_back(value);
    return list;
}

ordered_json string_map(const std::map<std::string, std::string>& values)
{
    ordered_json map = ordered_json::object();
    for (const auto& [key, value] : values)
        map[key] = value;
    return map;
}

} // namespace

std::expected<ModelBinding, std::string> decode_model_binding(const json& value, const RepeatedKeys& repeated)
{
    ModelBinding binding;
    if (value.is_array()) {
        if (value.size() < 2)
            return fail<ModelBinding>(fmt::format("invalid length {}, expected struct ModelBinding with 2 to 4 elements", value.size()));
        if (value.size() > 4)
            return fail<ModelBinding>("trailing elements after struct ModelBinding (at most 4)");
        if (!value[0].is_string())
            return fail<ModelBinding>(invalid_type(value[0], "a string"));
        if (!value[1].is_string())
            return fail<ModelBinding>(invalid_type(value[1], "a string"));
        binding.model = value[0].get<std::string>();
        binding.upstream = value[1].get<std::string>();
        if (value.size() >= 3)
            binding.effort = KV_TRY(decode_effort(value[2]));
        if (value.size() == 4)
            binding.kind = KV_TRY(decode_endpoint_kind(value[3]));
        return binding;
    }
    if (!value.is_object())
        return fail<ModelBinding>(invalid_type(value, "struct ModelBinding"));
    if (auto key = repeated.repeated_key(value))
        return fail<ModelBinding>(duplicate_field(*key));
    binding.model = KV_TRY(required_string(value, "model"));
    binding.upstream = KV_TRY(required_string(value, "upstream"));
    if (const json* effort = member(value, "effort"))
        binding.effort = KV_TRY(decode_effort(*effort));
    if (const json* kind = member(value, "kind"))
        binding.kind = KV_TRY(decode_endpoint_kind(*kind));
    return binding;
}

ordered_json encode_model_binding(const ModelBinding& binding)
{
    ordered_json object = ordered_json::object();
    object["model"] = binding.model;
    object["upstream"] = binding.upstream;
    if (binding.effort)
        object["effort"] = *binding.effort;
    if (binding.kind != EndpointKind::Openrouter)
        object["kind"] = std::string(endpoint_kind_name(binding.kind));
    return object;
}

ordered_json encode_role_bindings(const RoleBindings& bindings)
{
    ordered_json object = ordered_json::object();
    for (const auto& [role, binding] : bindings)
        object[std::string(role_slug(role))] = encode_model_binding(binding);
    return object;
}

std::expected<WakeBindingDirective, std::string> decode_wake_directive(const json& value, const RepeatedKeys& repeated)
{
    if (!value.is_object())
        return fail<WakeBindingDirective>(invalid_type(value, "internally tagged enum WakeBindingDirective"));
    const json* tag = member(value, "kind");
    if (tag == nullptr)
        return fail<WakeBindingDirective>(missing_field("kind") + " of internally tagged enum WakeBindingDirective");
    auto kind = variant_name(*tag, "internally tagged enum WakeBindingDirective", {"set", "clear", "pin"});
    if (!kind)
        return std::unexpected(kind.error());
    auto binding_field = [&](std::string_view key) -> std::expected<ModelBinding, std::string> {
        const json* field = member(value, key);
        if (field == nullptr)
            return fail<ModelBinding>(missing_field(key));
        return decode_model_binding(*field, repeated);
    };
    if (*kind == "set") {
        auto binding = KV_TRY(binding_field("binding"));
        auto outgoing = KV_TRY(binding_field("outgoing"));
        return WakeBindingDirective(WakeSet{.binding = std::move(binding), .outgoing = std::move(outgoing)});
    }
    if (*kind == "clear")
        return WakeBindingDirective(WakeClear{.outgoing = KV_TRY(binding_field("outgoing"))});
    return WakeBindingDirective(WakePin{.binding = KV_TRY(binding_field("binding"))});
}

ordered_json encode_wake_directive(const WakeBindingDirective& directive)
{
    ordered_json object = ordered_json::object();
    std::visit(
        [&](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, WakeSet>) {
                object["kind"] = "set";
                object["binding"] = encode_model_binding(d.binding);
                object["outgoing"] = encode_model_binding(d.outgoing);
            } else if constexpr (std::is_same_v<T, WakeClear>) {
                object["kind"] = "clear";
                object["outgoing"] = encode_model_binding(d.outgoing);
            } else {
                object["kind"] = "pin";
                object["binding"] = encode_model_binding(d.binding);
            }
        },
        directive);
    return object;
}

std::expected<PermissionRule, std::string> decode_permission_rule(const json& value)
{
    if (!value.is_object())
        return fail<PermissionRule>(invalid_type(value, "struct PermissionRule"));
    PermissionRule rule;
    rule.id = KV_TRY(string_or(value, "id", ""));
    rule.tool = KV_TRY(optional_string(value, "tool"));
    rule.specifier = KV_TRY(optional_string(value, "specifier"));
    rule.enabled = KV_TRY(bool_or(value, "enabled", true));
    if (const json* mode = member(value, "mode"))
        rule.mode = *parse_rule_mode(KV_TRY(variant_name(*mode, "a rule mode", {"deny", "ask"})));
    if (const json* approver = member(value, "approver"))
        rule.approver = *parse_ask_approver(KV_TRY(variant_name(*approver, "an approver", {"leader", "orchestrator", "operator"})));
    rule.reason = KV_TRY(string_or(value, "reason", ""));
    return rule;
}

ordered_json encode_permission_rule(const PermissionRule& rule)
{
    ordered_json object = ordered_json::object();
    object["id"] = rule.id;
    object["tool"] = rule.tool ? ordered_json(*rule.tool) : ordered_json(nullptr);
    object["specifier"] = rule.specifier ? ordered_json(*rule.specifier) : ordered_json(nullptr);
    object["enabled"] = rule.enabled;
    object["mode"] = std::string(rule_mode_name(rule.mode));
    object["approver"] = std::string(ask_approver_name(rule.approver));
    object["reason"] = rule.reason;
    return object;
}

std::expected<McpServerSetting, std::string> decode_mcp_server(const json& value)
{
    if (!value.is_object())
        return fail<McpServerSetting>(invalid_type(value, "struct McpServerSetting"));
    McpServerSetting server;
    server.name = KV_TRY(required_string(value, "name"));
    server.enabled = KV_TRY(bool_or(value, "enabled", true));
    const json* transport = member(value, "transport");
    if (transport == nullptr)
        return fail<McpServerSetting>(missing_field("transport"));
    server.transport = KV_TRY(decode_transport(*transport));
    server.undeferred_roles = KV_TRY(string_list_or_empty(value, "undeferred_roles"));
    for (const auto& [key, extra] : value.items())
        if (key != "name" && key != "enabled" && key != "transport" && key != "undeferred_roles")
            server.extra.emplace(key, compact(extra));
    return server;
}

ordered_json encode_mcp_server(const McpServerSetting& server)
{
    ordered_json object = ordered_json::object();
    object["name"] = server.name;
    object["enabled"] = server.enabled;
    ordered_json transport = ordered_json::object();
    if (const auto* stdio = std::get_if<StdioTransport>(&server.transport)) {
        transport["kind"] = "stdio";
        transport["command"] = stdio->command;
        transport["args"] = string_list(stdio->args);
        transport["env"] = string_map(stdio->env);
        transport["secret_env"] = string_list(stdio->secret_env);
    } else {
        const auto& http = std::get<HttpTransport>(server.transport);
        transport["kind"] = "http";
        transport["url"] = http.url;
        ordered_json auth = ordered_json::object();
        if (std::holds_alternative<AuthNone>(http.auth)) {
            auth["mode"] = "none";
        } else if (const auto* headers = std::get_if<AuthHeaders>(&http.auth)) {
            auth["mode"] = "headers";
            auth["headers"] = string_map(headers->headers);
            auth["secret_headers"] = string_list(headers->secret_headers);
        } else {
            auth["mode"] = "oauth";
            auth["scopes"] = string_list(std::get<AuthOauth>(http.auth).scopes);
        }
        transport["auth"] = std::move(auth);
    }
    object["transport"] = std::move(transport);
    object["undeferred_roles"] = string_list(server.undeferred_roles);
    for (const auto& [key, text] : server.extra)
        object[key] = ordered_from_text(text);
    return object;
}

ordered_json encode_applied_preset(const AppliedPreset& preset)
{
    ordered_json object = ordered_json::object();
    object["id"] = std::string(preset_id_name(preset.id));
    object["bindings"] = encode_role_bindings(preset.bindings);
    if (preset.dismissed)
        object["dismissed"] = encode_role_bindings(*preset.dismissed);
    return object;
}

ordered_json encode_saved_setup(const SavedSetup& setup)
{
    ordered_json object = ordered_json::object();
    object["name"] = setup.name;
    object["bindings"] = encode_role_bindings(setup.bindings);
    for (const auto& [key, text] : setup.extra)
        object[key] = ordered_from_text(text);
    return object;
}

RoleBindings read_bindings_value(const json* value, const RepeatedKeys& repeated, std::vector<LoadNote>& notes)
{
    RoleBindings bindings;
    if (value == nullptr || value->is_null())
        return bindings;
    if (!value->is_object()) {
        notes.push_back({.subject = compact(*value), .message = "bindings must be an object of role → binding"});
        return bindings;
    }
    for (const auto& [key, entry] : value->items()) {
        auto role = parse_role_key(key);
        if (!role) {
            notes.push_back({.subject = key, .message = "not a role this build knows"});
            continue;
        }
        auto binding = decode_model_binding(entry, repeated);
        if (!binding) {
            notes.push_back({.subject = key, .message = binding.error()});
            continue;
        }
        bindings[*role] = std::move(*binding);
    }
    return bindings;
}

PendingWakeBindings read_pending_wake_bindings(const json* value, const RepeatedKeys& repeated)
{
    PendingWakeBindings pending;
    if (value == nullptr || !value->is_object())
        return pending;
    for (const auto& [key, entry] : value->items())
        if (auto directive = decode_wake_directive(entry, repeated))
            pending.emplace(key, std::move(*directive));
    return pending;
}

CommittedTransactions read_committed_transactions(const json* value)
{
    CommittedTransactions committed;
    if (value == nullptr || !value->is_object())
        return committed;
    for (const auto& [key, entry] : value->items()) {
        auto role = parse_role_key(key);
        if (!role || !entry.is_array())
            continue;
        std::vector<std::string> ids;
        bool all_strings = true;
        for (const json& id : entry) {
            if (!id.is_string()) {
                all_strings = false;
                break;
            }
            ids.push_back(id.get<std::string>());
        }
        if (all_strings)
            committed.emplace(*role, std::move(ids));
    }
    return committed;
}

std::optional<AppliedPreset> read_applied_preset(const json* value, const RepeatedKeys& repeated)
{
    if (value == nullptr || !value->is_object())
        return std::nullopt;
    const json* id_value = member(*value, "id");
    if (id_value == nullptr)
        return std::nullopt;
    auto id_name = variant_name(*id_value, "a preset id", {"minimum", "cheaper", "balanced", "better", "openai_plan"});
    if (!id_name)
        return std::nullopt;
    const json* bindings = member(*value, "bindings");
    if (bindings == nullptr || !bindings->is_object())
        return std::nullopt;
    AppliedPreset preset{.id = *parse_preset_id(*id_name), .bindings = read_bindings_silently(*bindings, repeated), .dismissed = std::nullopt};
    if (const json* dismissed = member(*value, "dismissed"); dismissed != nullptr && dismissed->is_object())
        preset.dismissed = read_bindings_silently(*dismissed, repeated);
    return preset;
}

std::optional<SavedSetup> parse_saved_setup(const json& element, const RepeatedKeys& repeated, std::vector<LoadNote>& notes)
{
    auto subject = [&] {
        if (const json* name = element.is_object() ? member(element, "name") : nullptr; name != nullptr && name->is_string()) {
            std::string_view trimmed = platform::trim_unicode_whitespace(name->get_ref<const std::string&>());
            if (!trimmed.empty())
                return std::string(platform::first_utf8_scalars(trimmed, kMaxSetupNameChars));
        }
        return compact(element);
    };
    auto decode = [&]() -> std::expected<SavedSetup, std::string> {
        if (!element.is_object())
            return fail<SavedSetup>(invalid_type(element, "struct RawSetup"));
        if (auto key = repeated.repeated_key(element))
            return fail<SavedSetup>(duplicate_field(*key));
        SavedSetup setup;
        setup.name = KV_TRY(string_or(element, "name", ""));
        if (const json* bindings = member(element, "bindings")) {
            if (!bindings->is_object())
                return fail<SavedSetup>(invalid_type(*bindings, "a map"));
            for (const auto& [key, entry] : bindings->items()) {
                auto role = parse_role_key(key);
                if (!role)
                    continue;
                auto binding = decode_model_binding(entry, repeated);
                if (!binding)
                    return fail<SavedSetup>(fmt::format("binding for {}: {}", key, binding.error()));
                setup.bindings[*role] = std::move(*binding);
            }
        }
        for (const auto& [key, extra] : element.items())
            if (key != "name" && key != "bindings")
                setup.extra.emplace(key, compact(extra));
        return setup;
    };
    auto setup = decode();
    if (!setup) {
        notes.push_back({.subject = subject(), .message = setup.error()});
        return std::nullopt;
    }
    return std::move(*setup);
}

std::vector<SavedSetup> read_saved_setups(const json* value, const RepeatedKeys& repeated, std::vector<LoadNote>& notes)
{
    std::vector<SavedSetup> setups;
    if (value == nullptr || value->is_null())
        return setups;
    if (!value->is_array()) {
        notes.push_back({.subject = compact(*value), .message = "saved_setups must be a list of setups"});
        return setups;
    }
    for (const json& element : *value)
        if (auto setup = parse_saved_setup(element, repeated, notes))
            setups.push_back(std::move(*setup));
    return setups;
}

std::vector<PermissionRule> read_permission_rules(const json* value, std::vector<LoadNote>& notes)
{
    std::vector<PermissionRule> rules;
    if (value == nullptr || value->is_null())
        return rules;
    if (!value->is_array()) {
        notes.push_back({.subject = compact(*value), .message = "permission_rules must be a list of rules"});
        return rules;
    }
    for (const json& element : *value) {
        auto rule = decode_permission_rule(element);
        if (!rule) {
            notes.push_back({.subject = compact(element), .message = rule.error()});
            continue;
        }
        rules.push_back(std::move(*rule));
    }
    return rules;
}

std::optional<McpServerSetting> decode_mcp_server_entry(const json& value, const std::string* scope, std::vector<LoadNote>& notes)
{
    auto server = decode_mcp_server(value);
    if (server)
        return std::move(*server);
    std::string subject;
    if (const json* name = value.is_object() ? member(value, "name") : nullptr; name != nullptr && name->is_string())
        subject = name->get<std::string>();
    else
        subject = compact(value);
    if (scope != nullptr)
        subject = fmt::format("{}: {}", *scope, subject);
    notes.push_back({.subject = std::move(subject), .message = server.error()});
    return std::nullopt;
}

std::vector<McpServerSetting> read_mcp_servers(const json* value, std::vector<LoadNote>& notes)
{
    std::vector<McpServerSetting> servers;
    if (value == nullptr || value->is_null())
        return servers;
    if (!value->is_array()) {
        notes.push_back({.subject = compact(*value), .message = "mcp_servers must be a list of servers"});
        return servers;
    }
    for (const json& element : *value)
        if (auto server = decode_mcp_server_entry(element, nullptr, notes))
            servers.push_back(std::move(*server));
    return servers;
}

std::map<std::string, std::vector<McpServerSetting>> read_project_mcp_servers(const json* value, std::vector<LoadNote>& notes)
{
    std::map<std::string, std::vector<McpServerSetting>> projects;
    if (value == nullptr || value->is_null())
        return projects;
    if (!value->is_object()) {
        notes.push_back({.subject = compact(*value), .message = "project_mcp_servers must be an object of project → servers"});
        return projects;
    }
    for (const auto& [key, entry] : value->items()) {
        if (!entry.is_array()) {
            notes.push_back({.subject = fmt::format("{}: {}", key, compact(entry)), .message = "project entry must be a list of servers"});
            continue;
        }
        std::vector<McpServerSetting> servers;
        for (const json& element : entry)
            if (auto server = decode_mcp_server_entry(element, &key, notes))
                servers.push_back(std::move(*server));
        projects.emplace(key, std::move(servers));
    }
    return projects;
}

// The text was written by `compact` from a value the settings reader accepted, so it always parses.
ordered_json ordered_from_text(const std::string& compact_text) { return platform::parse_ordered_json(compact_text).value(); }

} // namespace redozuv_ivadidad::codec
