#include "vudivir_iduz/state/bootstrap/supervisor_start.h"

#include "vudivir_iduz/budget_watch/budget_watch.h"
#include "vudivir_iduz/credit_alerts/credit_alerts.h"
#include "vudivir_iduz/delta_loops/liveness_sweep.h"
#include "vudivir_iduz/delta_loops/loop_host.h"
#include "vudivir_iduz/delta_loops/registry_deltas.h"
#include "vudivir_iduz/delta_loops/notification_seed.h"
#include "vudivir_iduz/delta_loops/session_delta.h"
#include "vudivir_iduz/live_stream/live_stream_loop.h"
#include "vudivir_iduz/posture_commands/posture_commands.h"
#include "vudivir_iduz/state/app_state.h"

namespace vudivir_iduz::state::bootstrap {

namespace {

// A factory that makes a fresh body of `Loop` over the host's handles for every start.
template <typename Loop>
supervise::LoopFactory fresh(delta_loops::LoopHost host)
{
    return [host = std::move(host)]() -> supervise::LoopBody {
        return [loop = std::make_shared<Loop>(host)](std::stop_token stop) { loop->run(std::move(stop)); };
    };
}

// The safety degradation moves the standing posture through the posture command itself, under the
// origin "safety-degrade", leaving the chats' own postures as they are.
credit_alerts::StandingPostureChange standing_posture_change(const AppState& state)
{
    return [&state](zerudur_events::schema::PermissionMode mode, std::string_view origin) -> std::expected<void, std::string> {
        auto moved = posture_commands::set_standing_permission_mode(state, static_cast<redozuv_ivadidad::PermissionMode>(mode), false, origin);
        if (!moved)
            return std::unexpected(moved.error().message);
        return {};
    };
}

} // namespace

void supervisor_start(AppState& state, BackgroundLoopOptions options)
{
    auto& supervisors = *state.supervisors;
    const auto host = delta_loops::loop_host_of(state);

    supervisors.spawn_supervised_loop("budget_watch", [inputs = budget_watch::BudgetWatchInputs {
                                                           .host = host,
                                                           .spend = state.spend_cache,
                                                           .process_task = state.current_task.task,
                                                           .process_log = state.current_task.log.writer,
                                                       },
                                                       clock = options.clock]() -> supervise::LoopBody {
        return [watch = std::make_shared<budget_watch::BudgetWatch>(inputs), clock](std::stop_token stop) { watch->run(std::move(stop), clock); };
    });
    // The flusher is a plain task: a panic ends it for good.
    supervisors.spawn_background_task("live_stream_flusher", [stream = state.live_stream](std::stop_token stop) {
        stream->run_flusher(std::move(stop));
    });
    supervisors.spawn_supervised_loop("project_delta", fresh<delta_loops::ProjectDelta>(host));
    supervisors.spawn_supervised_loop("pause_delta", [host]() -> supervise::LoopBody {
        return [host](std::stop_token stop) { delta_loops::run_pause_delta(host, std::move(stop)); };
    });
    supervisors.spawn_supervised_loop("session_delta", fresh<delta_loops::SessionDelta>(host));
    supervisors.spawn_supervised_loop("conversation_delta", fresh<delta_loops::ConversationDelta>(host));
    supervisors.spawn_supervised_loop("credit_alert", [inputs = credit_alerts::CreditAlertInputs {
                                                           .host = host,
                                                           .health = state.credit_health,
                                                           .process_log = state.current_task.log.writer,
                                                           .pages = options.credit_pages,
                                                       }]() -> supervise::LoopBody {
        return [inputs](std::stop_token stop) { credit_alerts::run_credit_alert(inputs, std::move(stop)); };
    });
    supervisors.spawn_supervised_loop("safety_degrade", [inputs = credit_alerts::SafetyDegradeInputs {
                                                             .host = host,
                                                             .health = state.safety_screen_health,
                                                             .settings = state.settings,
                                                             .set_standing_permission_mode = standing_posture_change(state),
                                                             .process_log = state.current_task.log.writer,
                                                         }]() -> supervise::LoopBody {
        return [inputs](std::stop_token stop) { credit_alerts::run_safety_degrade(inputs, std::move(stop)); };
    });
    supervisors.spawn_background_task("notification_seed", [host](std::stop_token) { delta_loops::run_notification_seed(host); });
    // Streamed model output, only when the runtime holds the display firehose.
    static_cast<void>(live_stream::spawn_live_stream_loop(supervisors, state.runtime.runtime_services, state.live_projection, state.live_stream));
    supervisors.spawn_supervised_loop("liveness_sweep", [host, clock = options.clock]() -> supervise::LoopBody {
        return [loop = std::make_shared<delta_loops::LivenessSweep>(host), clock](std::stop_token stop) { loop->run(std::move(stop), clock); };
    });
}

} // namespace vudivir_iduz::state::bootstrap
