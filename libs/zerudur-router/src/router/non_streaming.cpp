#include "non_streaming.h"

namespace zerudur_router::router::non_streaming {

void resolve_aux_cost(Router& router, std::string_view call_id, std::string_view actor)
{
    // Auxiliary calls are OpenRouter calls: no plan hooks, and no generation id to look up.
    cost::resolve_call_cost(cost::CostResolutionEnv {
        .endpoint_kind = redozuv_ivadidad::EndpointKind::Openrouter,
        .lookup = router.openrouter_client(),
        .call_id = std::string(call_id),
        .actor = std::string(actor),
        .writer = router.journal_writer(),
        .xai_sources = std::nullopt,
        .generation_id = std::nullopt,
        .xai_billing = {},
    });
}

AuxDropGuard::~AuxDropGuard()
{
    if (!m_armed)
        return;
    auto appended = m_router.journal_writer().append(m_descriptor.dropped, m_descriptor.actor,
                                                     journal::new_call_terminal_guard(m_descriptor.call_id));
    journal::log_terminal_persist_result(appended, journal::kContextCancelled, m_descriptor.call_id);
    resolve_aux_cost(m_router, m_descriptor.call_id, m_descriptor.actor);
}

bool aux_failure_is_transient(const RouterError& error) { return error.is_retryable(); }

RouterError dropped_error() { return RouterError::network(std::string(kDroppedReason)); }

std::expected<std::string, RouterError> send_aux_attempt(Router& router, const AuxCallDescriptor& descriptor, const std::string& authorization,
                                                         std::stop_token stop)
{
    platform::HttpRequest request {
        .method = platform::HttpMethod::Post,
        .url = router.api_base_url() + descriptor.path,
        .headers = {{.name = "Authorization", .value = authorization}, {.name = "Content-Type", .value = "application/json"}},
        .body = descriptor.body,
        .max_body_bytes = std::nullopt,
        .timeout = std::nullopt,
    };
    auto answer = router.client().open_stream(request, stop);
    redozuv_ivadidad::secure_wipe(request.headers.front().value);
    if (!answer)
        return std::unexpected(RouterError::network(zerudur_events::error_chain_text(answer.error())));

    const auto observer = router.credit_observer_for(redozuv_ivadidad::ModelBinding {.kind = redozuv_ivadidad::EndpointKind::Openrouter});
    const int status = answer->status();
    if (status >= 200 && status <= 299) {
        if (observer)
            observer->on_upstream_success();
        return upstream::read_upstream_body(std::move(*answer), stop);
    }
    auto error = upstream::map_upstream_error_response(std::move(*answer), redozuv_ivadidad::EndpointKind::Openrouter, descriptor.model,
                                                       descriptor.upstream_tag, stop);
    if (error.kind == RouterErrorKind::InsufficientCredits && observer)
        observer->on_credits_exhausted();
    return std::unexpected(std::move(error));
}

void log_aux_reattempt(const AuxCallDescriptor& descriptor, std::uint32_t attempt, std::chrono::nanoseconds wait, const RouterError& error)
{
    const auto wait_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    platform::log::debug(kLogTarget, "aux call failed transiently; re-attempting",
                         {{"model", descriptor.model}, {"attempt", attempt}, {"wait_ms", wait_ms}, {"error", error.journal_summary()}});
}

} // namespace zerudur_router::router::non_streaming
