// The budget panel: the caps in `budget.json` (read and saved) and the spend folded so far from
// the host's own task log, where the router journals every call with its cost.
//
// The caps are checked before anything is written and saved atomically; the budget watcher reads
// them at its next tick. The spend rollup advances the host's one spend cache through the same
// methods the watcher uses, so whichever comes first folds and the other reads on from there; a
// ledger that cannot be read leaves the last-known totals on show.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/budget_commands/budget_config_argument.h"

#include <platform/codec/json_value.h>
#include <platform/log.h>
#include <vudivir_iduz/spend/spend_cache.h>
#include <vudivir_iduz/spend/spend_log_fold.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/budget_config.h>
#include <zerudur_events/reader/event_reader.h>
#include <zerudur_events/store/scope.h>

#include <fmt/format.h>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::JsonValue;

// The configuration as `budget.json` holds it: `global_cap_usd_micros` (null when unset) and the two
// cap maps, with the keys a newer build wrote kept beside them.
std::string encode_budget_config(const vudivir_iduz::state::BudgetConfig& config)
{
    JsonValue::Object document = config.extra_fields;
    document.insert_or_assign("global_cap_usd_micros",
        config.global_cap_usd_micros ? JsonValue(static_cast<std::uint64_t>(*config.global_cap_usd_micros)) : JsonValue(nullptr));
    JsonValue::Object projects;
    for (const auto& [project, cap] : config.per_project_cap_usd_micros)
        projects.insert_or_assign(project.to_string(), JsonValue(static_cast<std::uint64_t>(cap)));
    document.insert_or_assign("per_project_cap_usd_micros", JsonValue(std::move(projects)));
    JsonValue::Object devices;
    for (const auto& [device, cap] : config.per_device_model_cap_usd_micros)
        devices.insert_or_assign(device.to_string(), JsonValue(static_cast<std::uint64_t>(cap)));
    document.insert_or_assign("per_device_model_cap_usd_micros", JsonValue(std::move(devices)));
    return platform::codec::to_json_text(JsonValue(std::move(document)));
}

CallOutcome handle_budget_get(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto config = vudivir_iduz::state::load_budget_config(state->data_dir);
    if (!config)
        return rejected_text(std::move(config.error()));
    return resolved(encode_budget_config(*config));
}

// Caps of zero are refused before anything is written; keys a newer build stored survive the edit.
CallOutcome handle_budget_save(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto config = KV_ARG(budget_commands::read_budget_config(context.arguments));
    if (auto valid = config.validate(); !valid)
        return rejected_text(std::move(valid.error()));
    vudivir_iduz::state::carry_stored_extra_fields(state->data_dir, config);
    if (auto saved = vudivir_iduz::state::save_budget_config(state->data_dir, config); !saved)
        return rejected_text(std::move(saved.error()));
    return resolved("null");
}

CallOutcome handle_budget_spend_get(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto& cache = *state->spend_cache;
    const auto ledger = zerudur_events::store::task_events_db_path(state->data_dir, state->current_task.task);
    auto reader = zerudur_events::reader::EventReader::open(ledger);
    std::string failure;
    if (!reader) {
        failure = reader.error().to_string();
    } else if (auto folded = vudivir_iduz::spend::bring_spend_cache_up_to_date(cache, *reader); !folded) {
        failure = folded.error().to_string();
    }
    if (!failure.empty())
        platform::log::warn("dovuzuz_uza", "spend rollup: ledger read failed; showing last-known totals",
            {{"error", failure}, {"module", "dovuzuz_uza::budget_commands"}});
    const auto totals = cache.totals();
    JsonValue::Object per_project;
    for (const auto& [project, usd_micros] : totals.per_project)
        per_project.insert_or_assign(project.to_string(), JsonValue(static_cast<std::uint64_t>(usd_micros)));
    return resolved(fmt::format(R"({{"perProjectUsdMicros":{},"totalUsdMicros":{},"unreadableLogs":0}})",
        platform::codec::to_json_text(JsonValue(std::move(per_project))), totals.global_total_usd_micros));
}

constexpr Implemented kHandlers[] = {
    {"budget_get", handle_budget_get},
    {"budget_save", handle_budget_save},
    {"budget_spend_get", handle_budget_spend_get},
};

} // namespace

std::span<const Implemented> budget_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
