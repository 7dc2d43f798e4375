// The operator's spending caps, kept in `budget.json` in the data directory: one cap on all spend,
// one per project and one per device (the model spend of the system on one cloud box), all in
// micro-dollars. The budget commands read and write it, the budget watcher loads it to decide holds,
// and the spend cache asks which caps the current totals have reached.
//
// No lock: every load reads the file afresh and every save is an atomic JSON write (file 0600 in a
// private folder), so readers see one whole version; two saves both succeed, the later one winning.
// A file that cannot be parsed fails every load and is never reset. Keys this build does not know
// are kept and written back after the known ones. Blocking file I/O.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "zerudur_events/ids.h"

#include "platform/codec/json_value.h"
#include "platform/uuid.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vudivir_iduz::state {

enum class CapScopeKind : std::uint8_t { Project, Global, DeviceModel };

struct CapBreach {
    CapScopeKind scope = CapScopeKind::Global;
    platform::Uuid scope_id {}; // the project or device id; nil for Global
    std::uint64_t spent_usd_micros = 0;
    std::uint64_t cap_usd_micros = 0;

    friend bool operator==(const CapBreach&, const CapBreach&) = default;
};

struct BudgetConfig {
    std::optional<std::uint64_t> global_cap_usd_micros {};
    std::map<zerudur_events::ProjectId, std::uint64_t> per_project_cap_usd_micros {};
    std::map<platform::Uuid, std::uint64_t> per_device_model_cap_usd_micros {};
    // Top-level keys this build does not know, kept with their values and written back.
    platform::codec::JsonValue::Object extra_fields {};

    // The first problem as a sentence for the operator: a zero cap is never saved (a cap is disabled
    // by removing it).
    [[nodiscard]] std::expected<void, std::string> validate() const;

    // The caps the spend has reached (at equality too): projects first (in id order), then global,
    // then the device's own cap, which is measured against the same total as the global one.
    [[nodiscard]] std::vector<CapBreach> exceeded_caps(const std::map<zerudur_events::ProjectId, std::uint64_t>& per_project_spend,
                                                       std::uint64_t total_spend_usd_micros,
                                                       const std::optional<platform::Uuid>& device_id = std::nullopt) const;

    friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
};

// The parsed file, or the reader's complaint ("parse budget.json" is the step of a failed load).
[[nodiscard]] std::expected<BudgetConfig, std::string> parse_budget_config(std::string_view text);

// The stored configuration; the default when the file does not exist. Does not validate.
[[nodiscard]] HostResult<BudgetConfig> load_budget_config(const std::filesystem::path& data_dir);

// Writes `budget.json`. Does not validate.
[[nodiscard]] HostResult<void> save_budget_config(const std::filesystem::path& data_dir, const BudgetConfig& config);

// For a configuration built by the interface (which knows no extra fields): when it has none and the
// stored file loads, copies the stored extra fields into it, so keys written by a newer build
// survive an edit. A failed load is ignored.
void carry_stored_extra_fields(const std::filesystem::path& data_dir, BudgetConfig& config);

} // namespace vudivir_iduz::state
