// The field tables of the settings types. Each type is declared once here; the decoders of
// settings_decode.h and the binding writer all run over these tables.
#include "redozuv_ivadidad/settings_decode.h"

#include <platform/codec/value_decode.h>

#include <type_traits>

namespace redozuv_ivadidad::settings_decode {

namespace {

using namespace platform::codec;

template <typename T>
constexpr T (*empty())()
{
    return +[] { return T {}; };
}

constexpr auto kEndpointKind = unit_enum<EndpointKind>(kEndpointKindNames);
constexpr auto kPermissionMode = unit_enum<PermissionMode>(kPermissionModeNames);
constexpr auto kPresetId = unit_enum<PresetId>(kPresetIdNames);
constexpr auto kRuleMode = unit_enum<RuleMode>(kRuleModeNames);
constexpr auto kAskApprover = unit_enum<AskApprover>(kAskApproverNames);
constexpr auto kStringList = list(kString);

constexpr auto kModelBindingTable = record<ModelBinding>("struct ModelBinding",
    required("model", &ModelBinding::model, kString),
    required("upstream", &ModelBinding::upstream, kString),
    omitted_when_absent(defaulted("effort", &ModelBinding::effort, kString, empty<std::optional<std::string>>())),
    omitted_when(defaulted("kind", &ModelBinding::kind, kEndpointKind, +[] { return EndpointKind::Openrouter; }),
        +[](const EndpointKind& kind) { return kind == EndpointKind::Openrouter; }));
constexpr RecordCodec kModelBinding { &kModelBindingTable };

std::expected<ModelRole, CodecError> parse_role(std::string_view key) { return parse_model_role(key); }

constexpr auto kRoleBindings = keyed_map(&parse_role, kModelBinding);

// Wake directives: tagged by `kind`, listed in their wire order (clear, pin, set).
constexpr auto kWakeClearTable = record<WakeClear>("struct variant WakeBindingDirective::Clear",
    required("outgoing", &WakeClear::outgoing, kModelBinding));
constexpr auto kWakePinTable = record<WakePin>("struct variant WakeBindingDirective::Pin",
    required("binding", &WakePin::binding, kModelBinding));
constexpr auto kWakeSetTable = record<WakeSet>("struct variant WakeBindingDirective::Set",
    required("binding", &WakeSet::binding, kModelBinding),
    required("outgoing", &WakeSet::outgoing, kModelBinding));
constexpr auto kWakeDirective = internally_tagged<WakeBindingDirective>("internally tagged enum WakeBindingDirective", "kind",
    tagged_body("clear", &kWakeClearTable), tagged_body("pin", &kWakePinTable), tagged_body("set", &kWakeSetTable));

// MCP servers: the transport tagged by `kind`, its authentication by `mode`.
constexpr auto kAuthNoneTable = record<AuthNone>("struct variant HttpAuthSetting::None");
constexpr auto kAuthHeadersTable = record<AuthHeaders>("struct variant HttpAuthSetting::Headers",
    defaulted("headers", &AuthHeaders::headers, text_map(kString), empty<std::map<std::string, std::string>>()),
    defaulted("secret_headers", &AuthHeaders::secret_headers, kStringList, empty<std::vector<std::string>>()));
constexpr auto kAuthOauthTable = record<AuthOauth>("struct variant HttpAuthSetting::Oauth",
    defaulted("scopes", &AuthOauth::scopes, kStringList, empty<std::vector<std::string>>()));
constexpr auto kHttpAuth = internally_tagged<HttpAuthSetting>("internally tagged enum HttpAuthSetting", "mode",
    tagged_body("none", &kAuthNoneTable), tagged_body("headers", &kAuthHeadersTable), tagged_body("oauth", &kAuthOauthTable));

constexpr auto kStdioTable = record<StdioTransport>("struct variant McpTransportSetting::Stdio",
    required("command", &StdioTransport::command, kString),
    defaulted("args", &StdioTransport::args, kStringList, empty<std::vector<std::string>>()),
    defaulted("env", &StdioTransport::env, text_map(kString), empty<std::map<std::string, std::string>>()),
    defaulted("secret_env", &StdioTransport::secret_env, kStringList, empty<std::vector<std::string>>()));
constexpr auto kHttpTable = record<HttpTransport>("struct variant McpTransportSetting::Http",
    required("url", &HttpTransport::url, kString),
    defaulted("auth", &HttpTransport::auth, kHttpAuth, +[] { return HttpAuthSetting(AuthNone {}); }));
constexpr auto kTransport = internally_tagged<McpTransportSetting>("internally tagged enum McpTransportSetting", "kind",
    tagged_body("stdio", &kStdioTable), tagged_body("http", &kHttpTable));

constexpr auto kMcpServerTable = record<McpServerSetting>("struct McpServerSetting",
    required("name", &McpServerSetting::name, kString),
    defaulted("enabled", &McpServerSetting::enabled, kBool, +[] { return true; }),
    required("transport", &McpServerSetting::transport, kTransport),
    defaulted("undeferred_roles", &McpServerSetting::undeferred_roles, kStringList, empty<std::vector<std::string>>()));
constexpr auto kMcpServer = side_map_record(&kMcpServerTable, &McpServerSetting::extra);

constexpr auto kPermissionRuleTable = record<PermissionRule>("struct PermissionRule",
    defaulted("id", &PermissionRule::id, kString, empty<std::string>()),
    defaulted("tool", &PermissionRule::tool, kString, empty<std::optional<std::string>>()),
    defaulted("specifier", &PermissionRule::specifier, kString, empty<std::optional<std::string>>()),
    defaulted("enabled", &PermissionRule::enabled, kBool, +[] { return true; }),
    defaulted("mode", &PermissionRule::mode, kRuleMode, +[] { return RuleMode::Deny; }),
    defaulted("approver", &PermissionRule::approver, kAskApprover, +[] { return AskApprover::Operator; }),
    defaulted("reason", &PermissionRule::reason, kString, empty<std::string>()));
constexpr RecordCodec kPermissionRule { &kPermissionRuleTable };

constexpr auto kAppliedPresetTable = record<AppliedPreset>("struct AppliedPreset",
    required("id", &AppliedPreset::id, kPresetId),
    defaulted("bindings", &AppliedPreset::bindings, kRoleBindings, empty<RoleBindings>()),
    defaulted("dismissed", &AppliedPreset::dismissed, kRoleBindings, empty<std::optional<RoleBindings>>()));
constexpr RecordCodec kAppliedPreset { &kAppliedPresetTable };

constexpr auto kSavedSetupTable = record<SavedSetup>("struct SavedSetup",
    required("name", &SavedSetup::name, kString),
    required("bindings", &SavedSetup::bindings, kRoleBindings));
constexpr auto kSavedSetup = side_map_record(&kSavedSetupTable, &SavedSetup::extra);

// The thirteen keys of settings.json. Every key may be missing; the missing values are those of a
// document that says nothing (no bindings, no rules, not seeded, `auto`, observer on), never the
// defaults of a first start.
constexpr auto kSettingsTable = record<Settings>("struct Settings",
    defaulted("bindings", &Settings::bindings, kRoleBindings, empty<RoleBindings>()),
    defaulted("pending_wake_bindings", &Settings::pending_wake_bindings, text_map(kWakeDirective), empty<PendingWakeBindings>()),
    defaulted("committed_role_binding_transactions", &Settings::committed_role_binding_transactions, keyed_map(&parse_role, kStringList),
        empty<CommittedTransactions>()),
    optional("applied_preset", &Settings::applied_preset, kAppliedPreset),
    defaulted("saved_setups", &Settings::saved_setups, list(kSavedSetup), empty<std::vector<SavedSetup>>()),
    defaulted("mcp_servers", &Settings::mcp_servers, list(kMcpServer), empty<std::vector<McpServerSetting>>()),
    defaulted("project_mcp_servers", &Settings::project_mcp_servers, text_map(list(kMcpServer)),
        empty<std::map<std::string, std::vector<McpServerSetting>>>()),
    defaulted("permission_rules", &Settings::permission_rules, list(kPermissionRule), empty<std::vector<PermissionRule>>()),
    defaulted("permission_rules_seeded", &Settings::permission_rules_seeded, kBool, +[] { return false; }),
    defaulted("permission_mode", &Settings::permission_mode, kPermissionMode, +[] { return PermissionMode::Auto; }),
    defaulted("allow_provider_fallback", &Settings::allow_provider_fallback, kBool, +[] { return false; }),
    defaulted("observer_enabled", &Settings::observer_enabled, kBool, +[] { return true; }),
    optional("kimi_device_id", &Settings::kimi_device_id, kString));
constexpr auto kSettings = side_map_record(&kSettingsTable, &Settings::extra);

} // namespace

std::expected<ModelRole, CodecError> parse_model_role(std::string_view key)
{
    for (std::size_t i = 0; i < kModelRoleNames.size(); ++i) {
        if (kModelRoleNames[i] == key)
            return static_cast<ModelRole>(i);
    }
    return std::unexpected(value_unknown_variant(key, kModelRoleNames));
}

std::expected<EndpointKind, CodecError> decode_endpoint_kind(const JsonValue& value) { return decode_value(value, kEndpointKind); }
std::expected<PermissionMode, CodecError> decode_permission_mode(const JsonValue& value) { return decode_value(value, kPermissionMode); }
std::expected<ModelBinding, CodecError> decode_model_binding(const JsonValue& value) { return decode_value(value, kModelBinding); }
std::expected<RoleBindings, CodecError> decode_role_bindings(const JsonValue& value) { return decode_value(value, kRoleBindings); }
std::expected<WakeBindingDirective, CodecError> decode_wake_directive(const JsonValue& value) { return decode_value(value, kWakeDirective); }
std::expected<McpServerSetting, CodecError> decode_mcp_server(const JsonValue& value) { return decode_value(value, kMcpServer); }
std::expected<McpTransportSetting, CodecError> decode_mcp_transport(const JsonValue& value) { return decode_value(value, kTransport); }
std::expected<HttpAuthSetting, CodecError> decode_http_auth(const JsonValue& value) { return decode_value(value, kHttpAuth); }
std::expected<PermissionRule, CodecError> decode_permission_rule(const JsonValue& value) { return decode_value(value, kPermissionRule); }
std::expected<AppliedPreset, CodecError> decode_applied_preset(const JsonValue& value) { return decode_value(value, kAppliedPreset); }
std::expected<SavedSetup, CodecError> decode_saved_setup(const JsonValue& value) { return decode_value(value, kSavedSetup); }
std::expected<Settings, CodecError> decode_settings(const JsonValue& value) { return decode_value(value, kSettings); }

std::expected<ModelBinding, CodecError> decode_model_binding_text(std::string_view text) { return decode_whole_text(text, kModelBinding); }

std::string encode_model_binding_text(const ModelBinding& binding) { return encode_to_text(binding, kModelBinding); }
std::string encode_permission_rule_text(const PermissionRule& rule) { return encode_to_text(rule, kPermissionRule); }

namespace {

// The table codec of each type a `SettingsCodecOf` stands for.
constexpr const auto& table_codec(std::type_identity<ModelBinding>) { return kModelBinding; }
constexpr const auto& table_codec(std::type_identity<RoleBindings>) { return kRoleBindings; }
constexpr const auto& table_codec(std::type_identity<PermissionMode>) { return kPermissionMode; }
constexpr const auto& table_codec(std::type_identity<PermissionRule>) { return kPermissionRule; }
constexpr const auto& table_codec(std::type_identity<Settings>) { return kSettings; }
constexpr const auto& table_codec(std::type_identity<McpServerSetting>) { return kMcpServer; }
constexpr const auto& table_codec(std::type_identity<SavedSetup>) { return kSavedSetup; }

} // namespace

template <typename T>
Status SettingsCodecOf<T>::read_value(const JsonValue& value, T& out) const
{
    return platform::codec::read_value(value, table_codec(std::type_identity<T> {}), out);
}

template struct SettingsCodecOf<ModelBinding>;
template struct SettingsCodecOf<RoleBindings>;
template struct SettingsCodecOf<PermissionMode>;
template struct SettingsCodecOf<PermissionRule>;
template struct SettingsCodecOf<Settings>;
template struct SettingsCodecOf<McpServerSetting>;
template struct SettingsCodecOf<SavedSetup>;

} // namespace redozuv_ivadidad::settings_decode
