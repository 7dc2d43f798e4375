// The JSON form of the records nested in settings.json, read leniently entry by entry and written
// strictly in their fixed key order. Decoders return the decoder's message on failure; the readers
// of whole settings values turn those into load notes or drop entries silently, as each value's rule
// says.
#pragma once

#include "json_read.h"
#include "redozuv_ivadidad/load_note.h"
#include "redozuv_ivadidad/mcp_servers.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/permission_rules.h"
#include "redozuv_ivadidad/presets.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace redozuv_ivadidad::codec {

using json_read::json;
using json_read::RepeatedKeys;
using nlohmann::ordered_json;

[[nodiscard]] std::expected<ModelBinding, std::string> decode_model_binding(const json& value, const RepeatedKeys& repeated);
[[nodiscard]] ordered_json encode_model_binding(const ModelBinding& binding);
[[nodiscard]] ordered_json encode_role_bindings(const RoleBindings& bindings);

[[nodiscard]] std::expected<WakeBindingDirective, std::string> decode_wake_directive(const json& value, const RepeatedKeys& repeated);
[[nodiscard]] ordered_json encode_wake_directive(const WakeBindingDirective& directive);

[[nodiscard]] std::expected<PermissionRule, std::string> decode_permission_rule(const json& value);
[[nodiscard]] ordered_json encode_permission_rule(const PermissionRule& rule);

[[nodiscard]] std::expected<McpServerSetting, std::string> decode_mcp_server(const json& value);
[[nodiscard]] ordered_json encode_mcp_server(const McpServerSetting& server);

[[nodiscard]] ordered_json encode_applied_preset(const AppliedPreset& preset);
[[nodiscard]] ordered_json encode_saved_setup(const SavedSetup& setup);

// Readers of the entry-by-entry settings values; `value` is null when the key is missing.
[[nodiscard]] RoleBindings read_bindings_value(const json* value, const RepeatedKeys& repeated, std::vector<LoadNote>& notes);
[[nodiscard]] PendingWakeBindings read_pending_wake_bindings(const json* value, const RepeatedKeys& repeated);
[[nodiscard]] CommittedTransactions read_committed_transactions(const json* value);
[[nodiscard]] std::optional<AppliedPreset> read_applied_preset(const json* value, const RepeatedKeys& repeated);
[[nodiscard]] std::vector<SavedSetup> read_saved_setups(const json* value, const RepeatedKeys& repeated, std::vector<LoadNote>& notes);
[[nodiscard]] std::optional<SavedSetup> parse_saved_setup(const json& element, const RepeatedKeys& repeated, std::vector<LoadNote>& notes);
[[nodiscard]] std::vector<PermissionRule> read_permission_rules(const json* value, std::vector<LoadNote>& notes);
[[nodiscard]] std::optional<McpServerSetting> decode_mcp_server_entry(const json& value, const std::string* scope, std::vector<LoadNote>& notes);
[[nodiscard]] std::vector<McpServerSetting> read_mcp_servers(const json* value, std::vector<LoadNote>& notes);
[[nodiscard]] std::map<std::string, std::vector<McpServerSetting>> read_project_mcp_servers(const json* value, std::vector<LoadNote>& notes);

// The value of a compact JSON text kept for writing back.
[[nodiscard]] ordered_json ordered_from_text(const std::string& compact_text);

} // namespace redozuv_ivadidad::codec
