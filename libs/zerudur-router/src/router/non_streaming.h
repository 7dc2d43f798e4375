// The driver of one non-streaming ("auxiliary") OpenRouter call: embeddings and rerank.
//
// The operation that owns the call validates its request, names the call, builds its records and
// body and takes the first "aux" permit; the driver then journals the started record, sends with at
// most three re-attempts after transient failures (giving its permit back while it waits between
// them), decodes and completes a success, journals one terminal record under the call's terminal
// seed, and prices a failed call. It runs entirely on the caller's thread. The caller abandons the
// call through `stop`: from the started record on, an abandoned call still gets a terminal record
// (the kind's "dropped before a response" record) and its cost step.
//
// Generic over the call kind, which supplies `Output`, `Decoded` and the static operations `decode`,
// `complete`, `completed_record` and `failed_record`.
#pragma once

#include "journal/call_journal.h"
#include "router/aux_retry.h"
#include "zerudur_router/router/router.h"
#include "upstream/upstream_http.h"

#include "platform/log.h"
#include "platform/sleep.h"
#include "redozuv_ivadidad/http_body.h"
#include "zerudur_events/error.h"
#include "zerudur_events/schema/payload.h"

#include <chrono>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace zerudur_router::router::non_streaming {

using zerudur_core::model::RouterError;
using zerudur_core::model::RouterErrorKind;

inline constexpr std::string_view kLogTarget = "zerudur_router::router::non_streaming";
inline constexpr std::string_view kDroppedReason = "dropped before a response";

struct AuxCallDescriptor {
    // The owner's upstream: the journal context of the completion step.
    cost::OpenRouterUpstream upstream;
    std::string call_id {};
    std::string actor {};
    zerudur_events::schema::EventPayload started {};
    // The kind's failed record with "dropped before a response", journalled when the call is abandoned.
    zerudur_events::schema::EventPayload dropped {};
    std::string body {};
    // Appended to the router's base address as it is.
    std::string path {};
    std::string model {};
    std::string upstream_tag {};
    std::optional<permits::RouterPermit> permit {};
    std::size_t expected_count = 0;
};

// The cost step of an auxiliary call that ended without a settled cost.
void resolve_aux_cost(Router& router, std::string_view call_id, std::string_view actor);

// Journals the dropped record and prices the call when an abandoned call leaves while armed.
class AuxDropGuard {
public:
    AuxDropGuard(Router& router, const AuxCallDescriptor& descriptor)
        : m_router(router)
        , m_descriptor(descriptor)
    {
    }
    AuxDropGuard(const AuxDropGuard&) = delete;
    AuxDropGuard& operator=(const AuxDropGuard&) = delete;
    ~AuxDropGuard();

    void disarm() { m_armed = false; }

private:
    Router& m_router;
    const AuxCallDescriptor& m_descriptor;
    bool m_armed = true;
};

// A transport failure, a failed body read and a non-2xx status may be tried again.
[[nodiscard]] bool aux_failure_is_transient(const RouterError& error);
// One request: the body text of a 2xx answer, or the failure to send, to read the body, or the mapped
// error of any other status. Tells the credit observer of a 2xx and of running out of credits.
[[nodiscard]] std::expected<std::string, RouterError> send_aux_attempt(Router& router, const AuxCallDescriptor& descriptor, const std::string& authorization,
                                                std::stop_token stop);
// Settling a finished call: the terminal record and, for an error, the cost step.
template <typename Output>
[[nodiscard]] std::expected<Output, RouterError> settle_aux_outcome(Router& router, const AuxCallDescriptor& descriptor,
                                                                   std::expected<Output, RouterError> outcome,
                                                                   zerudur_events::schema::EventPayload record);
void log_aux_reattempt(const AuxCallDescriptor& descriptor, std::uint32_t attempt, std::chrono::nanoseconds wait, const RouterError& error);
[[nodiscard]] RouterError dropped_error();

template <typename Output>
std::expected<Output, RouterError> settle_aux_outcome(Router& router, const AuxCallDescriptor& descriptor,
                                                     std::expected<Output, RouterError> outcome,
                                                     zerudur_events::schema::EventPayload record)
{
    const auto& writer = router.journal_writer();
    auto appended = writer.append(std::move(record), descriptor.actor, journal::new_call_terminal_guard(descriptor.call_id));
    if (!appended) {
        auto error = RouterError::event_log(appended.error().to_string());
        zerudur_events::schema::EventPayload failed = descriptor.dropped;
        // The kind's failed record with the persist error in place of the drop reason.
        std::visit(
            [&](auto& payload) {
                if constexpr (requires { payload.reason; payload.retryable; }) {
                    payload.reason = error.journal_summary();
                    payload.retryable = false;
                }
            },
            failed.value);
        auto second = writer.append(std::move(failed), descriptor.actor, journal::new_call_terminal_guard(descriptor.call_id));
        if (!second)
            platform::log::warn(kLogTarget, "best-effort terminal failed after outcome-persist error",
                                {{"call_id", descriptor.call_id}, {"error", second.error().to_string()}});
        outcome = std::unexpected(std::move(error));
    }
    if (!outcome)
        resolve_aux_cost(router, descriptor.call_id, descriptor.actor);
    return outcome;
}

template <typename Kind>
[[nodiscard]] std::expected<typename Kind::Output, RouterError> call_aux(Router& router, AuxCallDescriptor descriptor, std::stop_token stop)
{
    using Output = typename Kind::Output;
    const auto& writer = router.journal_writer();
    const auto key = router.current_api_key();

    if (auto started = writer.append(descriptor.started, descriptor.actor); !started) {
        auto error = RouterError::event_log(started.error().to_string());
        auto failed = writer.append(Kind::failed_record(descriptor.call_id, error), descriptor.actor,
                                    journal::new_call_terminal_guard(descriptor.call_id));
        if (!failed)
            platform::log::warn(kLogTarget, "best-effort terminal failed after start-append error",
                                {{"call_id", descriptor.call_id}, {"error", failed.error().to_string()}});
        resolve_aux_cost(router, descriptor.call_id, descriptor.actor);
        return std::unexpected(std::move(error));
    }

    AuxDropGuard drop_guard(router, descriptor);
    std::optional<permits::RouterPermit> permit = std::move(descriptor.permit);
    std::optional<std::expected<Output, RouterError>> outcome;
    {
        // Held as a secret only as long as the attempts run.
        const auto authorization = redozuv_ivadidad::http_body::bearer_authorization_value(key->view());
        struct WipedText {
            std::string text;
            ~WipedText() { redozuv_ivadidad::secure_wipe(text); }
        } authorization_header {std::string(authorization.view())};
        const std::string& authorization_text = authorization_header.text;
        std::uint32_t attempt = 0;
        while (!outcome.has_value()) {
            if (!permit.has_value()) {
                auto taken = router.acquire_aux_permit(stop);
                if (!taken) {
                    if (taken.error().cancelled)
                        return std::unexpected(dropped_error());
                    outcome = std::unexpected(std::move(taken.error().error));
                    break;
                }
                permit.emplace(std::move(*taken));
            }
            auto answer = send_aux_attempt(router, descriptor, authorization_text, stop);
            if (stop.stop_requested())
                return std::unexpected(dropped_error());
            if (answer) {
                auto decoded = Kind::decode(*answer, descriptor.expected_count);
                answer->clear();
                if (!decoded) {
                    outcome = std::unexpected(std::move(decoded.error()));
                    break;
                }
                outcome = Kind::complete(std::move(*decoded), descriptor.upstream, descriptor.call_id, descriptor.actor);
                break;
            }
            auto error = std::move(answer.error());
            if (!aux_failure_is_transient(error) || attempt >= kMaxAuxReattempts) {
                outcome = std::unexpected(std::move(error));
                break;
            }
            ++attempt;
            const auto delay = aux_retry_delay(error, attempt);
            if (!delay.has_value()) {
                outcome = std::unexpected(std::move(error));
                break;
            }
            log_aux_reattempt(descriptor, attempt, *delay, error);
            permit.reset();
            if (!platform::sleep_for(*delay, stop))
                return std::unexpected(dropped_error());
        }
    }

    auto record = outcome->has_value() ? Kind::completed_record(descriptor.call_id, **outcome)
                                       : Kind::failed_record(descriptor.call_id, outcome->error());
    auto result = settle_aux_outcome<Output>(router, descriptor, std::move(*outcome), std::move(record));
    drop_guard.disarm();
    return result;
}

} // namespace zerudur_router::router::non_streaming
