// The router's streamed chat call: validate and encode the request for the binding's wire dialect,
// take a chat permit, journal the call's start, open the stream, map an upstream refusal, and hand
// the open stream to a background task that decodes it into the caller's channel.
#include "zerudur_router/router/router.h"

#include "../call/wire_dialect.h"
#include "zerudur_core/model/endpoint_kind.h"
#include "zerudur_router/call/chat_call.h"
#include "call/stream_task.h"
#include "dialect/chat_completions.h"
#include "journal/call_journal.h"
#include "journal/call_open_guard.h"
#include "upstream/upstream_http.h"

#include "platform/try.h"
#include "redozuv_ivadidad/http_body.h"
#include "zerudur_events/error.h"

#include <fmt/format.h>

namespace zerudur_router::router {

namespace model = zerudur_core::model;
namespace schema = zerudur_events::schema;
using model::RouterError;
using redozuv_ivadidad::EndpointKind;

namespace {

// What the caller is told when it gave up before its call was under way; nothing is journalled.
RouterError cancelled_before_start() { return RouterError::network("the call was cancelled before its request was sent"); }

// Wipes the copied bearer value once the request has gone.
struct RequestHeaderWiper {
    platform::HttpRequest& request;
    ~RequestHeaderWiper()
    {
        for (auto& header : request.headers)
            redozuv_ivadidad::secure_wipe(header.value);
    }
};

} // namespace

std::expected<ChatStream, RouterError> Router::chat(ChatCall call, std::stop_token stop)
{
    call.request.allow_provider_fallback = fallback_allowed(call.role);

    // A scope may carry credentials of its own (a key it pays with).
    std::shared_ptr<const SecretString> api_key;
    if (call.scope.has_value() && m_scope_credentials_hook) {
        if (auto answer = m_scope_credentials_hook->credentials_for_scope(*call.scope); answer.has_value()) {
            if (auto* key = std::get_if<SecretString>(&*answer))
                api_key = std::make_shared<const SecretString>(std::move(*key));
        }
    }

    KV_TRY(dialect::validate_chat_request(call.request));

    const auto* wire = call::wire_dialect_for(call.binding.kind);
    if (wire == nullptr) {
        if (const auto plan = plan_for_endpoint(call.binding.kind); plan.has_value())
            KV_TRY(plan_token_source(*plan));
        return std::unexpected(RouterError::config_error(fmt::format("this build cannot write requests for the {} endpoint",
                                                                     redozuv_ivadidad::endpoint_kind_name(call.binding.kind))));
    }
    auto body = KV_TRY(wire->encode(call));

    const auto call_id = zerudur_events::new_v7_uuid().to_string();
    const auto request_hash = KV_TRY(dialect::canonical_request_hash(call.binding, call.request));
    auto permit = permits::acquire_permit(m_chat_permits, permits::kChatPoolName, m_permit_timeout, stop);
    if (!permit) {
        if (permit.error().cancelled)
            return std::unexpected(cancelled_before_start());
        return std::unexpected(std::move(permit.error().error));
    }

    const bool safety_screen = call.role == redozuv_ivadidad::ModelRole::AutoModeSafety;
    const std::string& actor = call.session_key;

    KV_TRY(journal::journal_call_started(m_journal_writer,
                                         schema::LlmCallStarted {
                                             .call_id = call_id,
                                             .role = std::string(redozuv_ivadidad::role_slug(call.role)),
                                             .model = call.binding.model,
                                             .upstream = call.binding.upstream,
                                             .request_canonical_hash = request_hash,
                                             .project_id = call.project_id,
                                             .kind = zerudur_core::model::stored_endpoint_kind(call.binding.kind),
                                         },
                                         actor));

    cost::CostResolutionEnv cost_env {
        .endpoint_kind = call.binding.kind,
        .lookup = openrouter_client(),
        .call_id = call_id,
        .actor = actor,
        .writer = m_journal_writer,
        .xai_sources = xai_cost_sources(call.binding.kind),
        .generation_id = std::nullopt,
        .xai_billing = cost::production_xai_billing_access(),
    };
    journal::CallOpenGuard guard(m_journal_writer, call_id, actor,
                                 [env = std::move(cost_env)](std::optional<std::string> generation_id) mutable {
                                     env.generation_id = std::move(generation_id);
                                     cost::resolve_call_cost(std::move(env));
                                 });
    // A failure before the hand-off: journalled here, priced, and returned.
    const auto fail_call = [&](RouterError error, std::string_view context) -> std::unexpected<RouterError> {
        journal::log_terminal_persist_result(journal::persist_call_failed(m_journal_writer, call_id, actor, error), context, call_id);
        if (auto cost_step = guard.disarm())
            cost_step(std::nullopt);
        return std::unexpected(std::move(error));
    };

    if (!api_key)
        api_key = current_api_key();
    platform::HttpRequest request {
        .method = platform::HttpMethod::Post,
        .url = wire->url(m_api_base_url),
        .headers = redozuv_ivadidad::http_body::openrouter_attribution_headers(),
        .body = std::move(body),
        .max_body_bytes = std::nullopt,
        // A stream may run for as long as it keeps sending.
        .timeout = std::chrono::milliseconds(0),
    };
    {
        auto bearer = redozuv_ivadidad::http_body::bearer_authorization_value(api_key->view());
        request.headers.push_back({.name = "Authorization", .value = std::string(bearer.view())});
    }
    request.headers.push_back({.name = "Content-Type", .value = "application/json"});
    request.headers.push_back({.name = "Accept", .value = "text/event-stream"});

    auto answer = [&] {
        RequestHeaderWiper wiper {request};
        return m_client.open_stream(request, stop);
    }();
    if (!answer) {
        if (stop.stop_requested()) {
            // The caller gave up while the request was on its way: the guard journals the
            // cancellation and prices what may have reached the provider.
            guard.fire();
            return std::unexpected(RouterError::network(zerudur_events::error_chain_text(answer.error())));
        }
        return fail_call(RouterError::network(zerudur_events::error_chain_text(answer.error())), journal::kContextNetwork);
    }

    const int status = answer->status();
    if (status < 200 || status > 299) {
        auto error = upstream::map_upstream_error_response(std::move(*answer), call.binding.kind, call.binding.model,
                                                           call.binding.upstream, stop);
        auto result = fail_call(error, journal::kContextUpstreamHttp);
        if (error.kind == model::RouterErrorKind::InsufficientCredits) {
            if (auto observer = credit_observer_for(call.binding))
                observer->on_credits_exhausted();
        }
        if (safety_screen && error.kind == model::RouterErrorKind::BadRequest && !call::is_context_overflow(error)
            && m_safety_screen_observer)
            m_safety_screen_observer->on_safety_model_rejected(call.binding.model, call.binding.upstream, error.to_string());
        return result;
    }

    if (auto observer = credit_observer_for(call.binding))
        observer->on_upstream_success();
    if (safety_screen && m_safety_screen_observer)
        m_safety_screen_observer->on_safety_model_answered();

    auto [sender, receiver] = platform::make_bounded_channel<model::ChatStreamResult>(model::kChatStreamCapacity);
    auto cancel = platform::CancellationToken::child_of(stop);
    std::shared_ptr<PlanUsageObserver> plan_observer;
    if (const auto plan = plan_for_endpoint(call.binding.kind); plan.has_value())
        plan_observer = plan_usage_observer(*plan);

    auto handoff = std::make_shared<call::StreamHandOff>(call::StreamHandOff {
        .decoder = wire->make_decoder(sse::chunk_source_from(std::move(*answer)), cancel.child()),
        .dialect = call.binding.kind,
        .call_id = call_id,
        .actor = actor,
        .writer = m_journal_writer,
        .sender = std::move(sender),
        .cancel = cancel,
        .plan_meter = std::move(plan_observer),
        .balance_reading = std::nullopt,
        .cost_step = guard.disarm(),
        .permit = std::move(*permit),
    });
    const bool started = m_background.spawn("chat-stream", [handoff](std::stop_token task_stop) mutable {
        call::run_chat_stream(std::move(*handoff), std::move(task_stop));
    });
    if (!started) {
        // The router is shutting down: the call ends as cancelled, like any stream it was running.
        journal::log_terminal_persist_result(journal::persist_call_cancelled(m_journal_writer, call_id, actor), journal::kContextCancelled,
                                             call_id);
        if (handoff->cost_step)
            handoff->cost_step(std::nullopt);
        return std::unexpected(RouterError::network("the router is shutting down"));
    }
    return std::move(receiver);
}

} // namespace zerudur_router::router
