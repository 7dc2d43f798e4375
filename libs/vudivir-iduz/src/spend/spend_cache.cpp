#include "vudivir_iduz/spend/spend_cache.h"

#include "zerudur_events/schema/payload.h"

#include <array>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vudivir_iduz::spend {

namespace schema = zerudur_events::schema;

namespace {

std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(left, right, &sum))
        return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

std::uint64_t plan_credits_to_usd_micros(std::uint64_t credits)
{
    // The product saturates before the division, so an absurd credit count caps the amount
    // instead of wrapping to a small one.
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(credits, kPlanCreditUsdMicrosPerMillion, &product))
        product = std::numeric_limits<std::uint64_t>::max();
    return product / 1'000'000;
}

// The first matching rule settles the entry; nothing when it must wait for more events.
std::optional<std::pair<SpendKind, std::uint64_t>> settle(const CallSpendEntry& entry)
{
    if (entry.status == CallStatus::InFlight)
        return std::nullopt;
    if (entry.resolved_cost_usd_micros)
        return std::pair {SpendKind::Exact, *entry.resolved_cost_usd_micros};
    if (entry.status == CallStatus::Failed) {
        // A failed call may still have been billed: it waits until its resolution arrives or is
        // abandoned. Abandoned after a pending lookup means the price is unknown; abandoned without
        // one means there was nothing to price.
        if (!entry.abandoned)
            return std::nullopt;
        if (entry.pending)
            return std::pair {SpendKind::Unpriced, std::uint64_t {0}};
        return std::pair {SpendKind::Exact, std::uint64_t {0}};
    }
    if (entry.plan_credits_micros && *entry.plan_credits_micros != 0)
        return std::pair {SpendKind::FromPlanCredits, plan_credits_to_usd_micros(*entry.plan_credits_micros)};
    if (entry.abandoned)
        return std::pair {SpendKind::Unpriced, std::uint64_t {0}};
    if (entry.reported_cost_usd_micros)
        return std::pair {SpendKind::Exact, *entry.reported_cost_usd_micros};
    return std::nullopt;
}

// What one event does to its call's entry. `ensure` creates the entry when the kind may; `existing`
// finds it only when it is there (resolution records never create one: the call settled already or
// is not ours).
struct Folder {
    SpendState& state;
    const std::string* call_id = nullptr;

    CallSpendEntry& ensure(const std::string& id)
    {
        call_id = &id;
        return state.calls[id];
    }
    CallSpendEntry* existing(const std::string& id)
    {
        call_id = &id;
        auto found = state.calls.find(id);
        return found == state.calls.end() ? nullptr : &found->second;
    }

    void started(const std::string& id, const std::optional<ProjectId>& project)
    {
        auto& entry = ensure(id);
        if (project && !entry.project)
            entry.project = project;
    }
    void done(const std::string& id, const std::optional<std::uint64_t>& cost)
    {
        auto& entry = ensure(id);
        entry.status = CallStatus::Done;
        if (cost)
            entry.reported_cost_usd_micros = cost;
    }
    void failed(const std::string& id) { ensure(id).status = CallStatus::Failed; }

    void operator()(const schema::LlmCallStarted& event) { started(event.call_id, event.project_id); }
    void operator()(const schema::EmbeddingCallStarted& event) { started(event.call_id, event.project_id); }
    void operator()(const schema::RerankCallStarted& event) { started(event.call_id, event.project_id); }
    void operator()(const schema::LlmCallCompleted& event)
    {
        done(event.call_id, event.cost_usd_micros);
        if (event.plan_credits_micros)
            state.calls[event.call_id].plan_credits_micros = event.plan_credits_micros;
    }
    void operator()(const schema::EmbeddingCallCompleted& event) { done(event.call_id, event.cost_usd_micros); }
    void operator()(const schema::RerankCallCompleted& event) { done(event.call_id, event.cost_usd_micros); }
    void operator()(const schema::LlmCallCancelled& event) { ensure(event.call_id).status = CallStatus::Done; }
    void operator()(const schema::LlmCallFailed& event) { failed(event.call_id); }
    void operator()(const schema::EmbeddingCallFailed& event) { failed(event.call_id); }
    void operator()(const schema::RerankCallFailed& event) { failed(event.call_id); }
    void operator()(const schema::CallCostResolved& event)
    {
        if (auto* entry = existing(event.call_id))
            entry->resolved_cost_usd_micros = event.cost_usd_micros;
    }
    void operator()(const schema::CostResolutionPending& event)
    {
        if (auto* entry = existing(event.call_id))
            entry->pending = true;
    }
    void operator()(const schema::CostResolutionAbandoned& event)
    {
        if (auto* entry = existing(event.call_id))
            entry->abandoned = true;
    }
    template <typename Other>
    void operator()(const Other&)
    {
    }
};

} // namespace

std::span<const std::string> call_journal_kinds()
{
    static const std::array<std::string, 13> kinds {
        "llm.call.started",
        "llm.call.completed",
        "llm.call.cancelled",
        "llm.call.failed",
        "embedding.call.started",
        "embedding.call.completed",
        "embedding.call.failed",
        "rerank.call.started",
        "rerank.call.completed",
        "rerank.call.failed",
        "call.cost.resolved",
        "call.cost.resolution.pending",
        "call.cost.resolution.abandoned",
    };
    return kinds;
}

std::optional<SpendDelta> fold_call_event(SpendState& state, const schema::EventPayload& payload)
{
    Folder folder {state};
    std::visit(folder, payload.value);
    if (folder.call_id == nullptr)
        return std::nullopt;
    // The id lives in the payload, which outlives this call; the entry may be gone from the map.
    const std::string& call_id = *folder.call_id;
    auto found = state.calls.find(call_id);
    if (found == state.calls.end())
        return std::nullopt;
    const auto settled = settle(found->second);
    if (!settled)
        return std::nullopt;
    SpendDelta delta {settled->first, settled->second, call_id, found->second.project};
    state.calls.erase(found);
    return delta;
}

void apply_call_event(SpendState& state, const schema::EventPayload& payload)
{
    const auto delta = fold_call_event(state, payload);
    if (!delta || delta->kind == SpendKind::Unpriced)
        return;
    state.global_total_usd_micros = saturating_add(state.global_total_usd_micros, delta->amount_usd_micros);
    if (delta->project) {
        auto& project_total = state.per_project[*delta->project];
        project_total = saturating_add(project_total, delta->amount_usd_micros);
    }
}

std::uint64_t SpendCache::folded_seq() const
{
    std::lock_guard lock(m_mutex);
    return m_folded_seq;
}

bool SpendCache::replace_if_fresher(SpendState snapshot, std::uint64_t snapshot_seq)
{
    {
        std::lock_guard lock(m_mutex);
        if (snapshot_seq < m_folded_seq)
            return false;
        m_state = std::move(snapshot);
        m_folded_seq = snapshot_seq;
    }
    m_refold.store(false, std::memory_order_release);
    return true;
}

bool SpendCache::fold_if_newer(std::uint64_t event_seq, const schema::EventPayload& payload)
{
    std::lock_guard lock(m_mutex);
    if (event_seq <= m_folded_seq)
        return false;
    apply_call_event(m_state, payload);
    m_folded_seq = event_seq;
    return true;
}

SpendTotals SpendCache::totals() const
{
    std::lock_guard lock(m_mutex);
    return SpendTotals {m_state.per_project, m_state.global_total_usd_micros};
}

std::vector<state::CapBreach> SpendCache::evaluate_caps(const state::BudgetConfig& config, const std::optional<platform::Uuid>& device_id) const
{
    const auto current = totals();
    return config.exceeded_caps(current.per_project, current.global_total_usd_micros, device_id);
}

} // namespace vudivir_iduz::spend
