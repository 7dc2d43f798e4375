#include "journal/call_journal.h"
#include "journal/call_open_guard.h"

#include "platform/log.h"

namespace zerudur_router::journal {

namespace schema = zerudur_events::schema;
using redozuv_ivadidad::EndpointKind;
using zerudur_core::model::FinishReason;

namespace {

constexpr std::string_view kLogTarget = "zerudur_router::journal::call_journal";

} // namespace

zerudur_events::IdempotencySeed new_call_terminal_guard(std::string_view call_id)
{
    return zerudur_events::IdempotencySeed {.id = {}, .label = std::string(kTerminalGuardLabel), .subject = std::string(call_id), .domain = {}};
}

schema::FinishReason journal_finish_reason(std::optional<FinishReason> reason)
{
    if (!reason.has_value())
        return schema::FinishReason::Error;
    switch (*reason) {
    case FinishReason::Stop:
        return schema::FinishReason::Stop;
    case FinishReason::Length:
        return schema::FinishReason::Length;
    case FinishReason::ToolCalls:
        return schema::FinishReason::ToolCalls;
    case FinishReason::ContentFilter:
        return schema::FinishReason::ContentFilter;
    case FinishReason::Other:
        return schema::FinishReason::Error;
    }
    return schema::FinishReason::Error;
}

std::expected<void, RouterError> journal_call_started(const EventWriterHandle& writer, schema::LlmCallStarted started, std::string actor)
{
    auto appended = writer.append(std::move(started), std::move(actor));
    if (!appended)
        return std::unexpected(RouterError::event_log(appended.error().to_string()));
    return {};
}

AppendResult persist_call_failed(const EventWriterHandle& writer, std::string_view call_id, std::string actor, const RouterError& error,
                                 const std::optional<CallUsage>& usage)
{
    schema::LlmCallFailed failed {
        .call_id = std::string(call_id), .reason = error.journal_summary(), .retryable = error.is_retryable(), .usage = std::nullopt};
    if (usage.has_value()) {
        failed.usage = schema::FailedCallUsage {
            .prompt_tokens = usage->prompt_tokens,
            .completion_tokens = usage->completion_tokens,
            .reasoning_tokens = usage->reasoning_tokens,
            .cached_tokens = usage->cached_tokens,
            .cache_write_tokens = usage->cache_write_tokens,
            .cost_usd_micros = usage->cost_usd_micros,
        };
    }
    return writer.append(std::move(failed), std::move(actor), new_call_terminal_guard(call_id));
}

AppendResult persist_call_cancelled(const EventWriterHandle& writer, std::string_view call_id, std::string actor)
{
    schema::LlmCallCancelled cancelled {.call_id = std::string(call_id), .by_actor = actor};
    return writer.append(std::move(cancelled), std::move(actor), new_call_terminal_guard(call_id));
}

AppendResult persist_call_completed(const EventWriterHandle& writer, std::string_view call_id, std::string actor,
                                    schema::FinishReason finish, const CallUsage& usage)
{
    schema::LlmCallCompleted completed {
        .call_id = std::string(call_id),
        .finish_reason = finish,
        .prompt_tokens = usage.prompt_tokens,
        .completion_tokens = usage.completion_tokens,
        .reasoning_tokens = usage.reasoning_tokens,
        .cached_tokens = usage.cached_tokens,
        .cache_write_tokens = usage.cache_write_tokens,
        .cost_usd_micros = usage.cost_usd_micros,
        .plan_credits_micros = usage.plan_credits_micros,
    };
    return writer.append(std::move(completed), std::move(actor), new_call_terminal_guard(call_id));
}

AppendResult persist_native_citations(const EventWriterHandle& writer, std::string_view call_id, std::string actor,
                                      std::vector<schema::UrlCitation> citations)
{
    schema::WebSearchPerformed performed {.call_id = std::string(call_id), .citations = std::move(citations)};
    return writer.append(std::move(performed), std::move(actor));
}

void log_terminal_persist_result(const AppendResult& result, std::string_view context, std::string_view call_id)
{
    if (result.has_value())
        return;
    if (result.error().kind == zerudur_events::EventStoreErrorKind::Idempotent) {
        platform::log::debug(kLogTarget, "a terminal already landed for this call; the duplicate persist was suppressed",
                             {{"context", context}, {"call_id", call_id}});
        return;
    }
    platform::log::warn(kLogTarget, "failed to persist terminal LLM call event",
                        {{"context", context}, {"call_id", call_id}, {"error", result.error().to_string()}});
}

void apply_plan_accounting(EndpointKind kind, PlanUsageObserver* meter, std::optional<std::uint64_t> balance_reading, CallUsage& usage)
{
    const auto plan = plan_for_endpoint(kind);
    if (!plan.has_value())
        return;
    if (!router::plan_is_metered_per_call(*plan)) {
        usage.cost_usd_micros = 0;
        usage.plan_credits_micros = 0;
        return;
    }
    if (meter == nullptr)
        return;
    const auto credits = meter->note_prepaid_balance(balance_reading);
    if (!credits.has_value())
        return;
    usage.plan_credits_micros = *credits;
    if (*credits == 0)
        usage.cost_usd_micros = 0;
}

CallOpenGuard::CallOpenGuard(EventWriterHandle writer, std::string call_id, std::string actor, CostStep cost_step)
    : m_writer(std::move(writer))
    , m_call_id(std::move(call_id))
    , m_actor(std::move(actor))
    , m_cost_step(std::move(cost_step))
{
}

CallOpenGuard::~CallOpenGuard()
{
    if (m_armed)
        fire();
}

CostStep CallOpenGuard::disarm()
{
    m_armed = false;
    return std::move(m_cost_step);
}

void CallOpenGuard::fire()
{
    if (!m_armed)
        return;
    m_armed = false;
    log_terminal_persist_result(persist_call_cancelled(m_writer, m_call_id, m_actor), kContextCancelled, m_call_id);
    if (m_cost_step)
        m_cost_step(std::nullopt);
}

} // namespace zerudur_router::journal
