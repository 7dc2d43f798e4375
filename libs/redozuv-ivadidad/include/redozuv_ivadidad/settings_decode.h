// The settings types decoded from parsed JSON values by their field tables: the whole settings
// document, an MCP server entry, a saved setup, a model binding, a wake directive and the small
// enumerations, for command arguments and for any other caller that holds a value already.
//
// One table per type (settings_decode.cpp) drives every decode here; the tables follow the settings
// file's keys, presence rules and texts. What sets an argument apart from the file loader
// (Settings::load) is strictness: the loader reads the entry lists by its own tolerant rules and
// skips an entry it cannot read, while these decoders refuse the whole value for one bad member, and
// add nothing that was not sent (no preset bindings filled in, no seeded rules, no Kimi device id).
//
// Pure functions, any thread. A failed decode hands back the error and no partial value.
#pragma once

#include "redozuv_ivadidad/mcp_servers.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/permission_rules.h"
#include "redozuv_ivadidad/presets.h"
#include "redozuv_ivadidad/settings.h"

#include <platform/codec/error.h>
#include <platform/codec/json_value.h>
#include <platform/codec/json_reader.h>

#include <array>
#include <expected>
#include <string_view>

namespace redozuv_ivadidad::settings_decode {

using platform::codec::CodecError;
using platform::codec::JsonValue;

// Wire names in declaration order; the unknown-variant errors list them in this order.
inline constexpr std::array<std::string_view, 5> kEndpointKindNames = { "openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan" };
inline constexpr std::array<std::string_view, 3> kPermissionModeNames = { "auto", "rules_only", "accept_all" };
inline constexpr std::array<std::string_view, 5> kPresetIdNames = { "minimum", "cheaper", "balanced", "better", "openai_plan" };
inline constexpr std::array<std::string_view, 2> kRuleModeNames = { "deny", "ask" };
inline constexpr std::array<std::string_view, 3> kAskApproverNames = { "leader", "orchestrator", "operator" };
inline constexpr std::array<std::string_view, kModelRoleCount> kModelRoleNames = { "tav", "orchestrator", "leader", "planner",
    "designer", "implementer", "researcher", "design_reviewer", "plan_reviewer", "auditor", "inspector", "tester", "party_pooper",
    "detective", "documenter", "ui_designer", "bug_hunter", "all_rounder", "verifier", "plan_verifier", "design_verifier", "explorer",
    "cheap_coder", "audit_runner", "adjudicator", "workflow_reviewer", "custom_agent", "observer", "consolidator", "auto_mode_safety" };

// A map key naming a model role, matched exactly; anything else is the unknown-variant error that
// lists the thirty names.
[[nodiscard]] std::expected<ModelRole, CodecError> parse_model_role(std::string_view key);

[[nodiscard]] std::expected<EndpointKind, CodecError> decode_endpoint_kind(const JsonValue& value);
[[nodiscard]] std::expected<PermissionMode, CodecError> decode_permission_mode(const JsonValue& value);
[[nodiscard]] std::expected<ModelBinding, CodecError> decode_model_binding(const JsonValue& value);
// An object from role name to binding; an unknown role or a bad binding refuses the whole map.
[[nodiscard]] std::expected<RoleBindings, CodecError> decode_role_bindings(const JsonValue& value);
[[nodiscard]] std::expected<WakeBindingDirective, CodecError> decode_wake_directive(const JsonValue& value);
[[nodiscard]] std::expected<McpServerSetting, CodecError> decode_mcp_server(const JsonValue& value);
[[nodiscard]] std::expected<McpTransportSetting, CodecError> decode_mcp_transport(const JsonValue& value);
[[nodiscard]] std::expected<HttpAuthSetting, CodecError> decode_http_auth(const JsonValue& value);
[[nodiscard]] std::expected<PermissionRule, CodecError> decode_permission_rule(const JsonValue& value);
[[nodiscard]] std::expected<AppliedPreset, CodecError> decode_applied_preset(const JsonValue& value);
[[nodiscard]] std::expected<SavedSetup, CodecError> decode_saved_setup(const JsonValue& value);
// The whole document; `data_dir` stays empty (the caller knows where the settings belong).
[[nodiscard]] std::expected<Settings, CodecError> decode_settings(const JsonValue& value);

// A binding read straight from JSON text by the same table: here a key given twice is refused
// ("duplicate field `model`"), where a parsed value would have kept the last one.
[[nodiscard]] std::expected<ModelBinding, CodecError> decode_model_binding_text(std::string_view text);

// A binding written by its table: `model`, `upstream`, `effort` only when present, `kind` only when
// it is not `openrouter`.
[[nodiscard]] std::string encode_model_binding_text(const ModelBinding& binding);

// A rule written by its table: every key, in declaration order, `tool` and `specifier` null when absent.
[[nodiscard]] std::string encode_permission_rule_text(const PermissionRule& rule);

// Codecs for other crates' field tables: a record that holds a binding, an enumeration or a role map
// names these in its table, so it decodes by the same rules.
// One codec per settings type, each reading by that type's table in settings_decode.cpp (which
// instantiates it for exactly the types below).
template <typename T>
struct SettingsCodecOf {
    using Value = T;
    [[nodiscard]] platform::codec::Status read_value(const JsonValue& value, T& out) const;
};
using ModelBindingCodec = SettingsCodecOf<ModelBinding>;
using RoleBindingsCodec = SettingsCodecOf<RoleBindings>;
using PermissionModeCodec = SettingsCodecOf<PermissionMode>;
using PermissionRuleCodec = SettingsCodecOf<PermissionRule>;
using SettingsCodec = SettingsCodecOf<Settings>;
using McpServerCodec = SettingsCodecOf<McpServerSetting>;
using SavedSetupCodec = SettingsCodecOf<SavedSetup>;

} // namespace redozuv_ivadidad::settings_decode
