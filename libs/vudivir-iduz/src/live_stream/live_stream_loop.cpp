#include "vudivir_iduz/live_stream/live_stream_loop.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"

#include "platform/log.h"
#include "zerudur_runtime/factory/runtime_services.h"

#include <utility>

namespace vudivir_iduz::live_stream {

namespace {

namespace display = zerudur_runtime::factory::display;
using zerudur_runtime::factory::DisplayEvent;

// The host's background loops log under the crate's own target.
constexpr std::string_view kLoopLogTarget = "vudivir_iduz";
// The start-up warning keeps the target the application's records have always carried.
constexpr std::string_view kAbsentLogTarget = "dovuzuz_uza";

struct ToLiveEvent {
    std::string session_id;

    live_event::LiveEvent operator()(display::ReasoningDelta& delta) { return live_event::ReasoningDelta {std::move(session_id), std::move(delta.text)}; }
    live_event::LiveEvent operator()(display::ReasoningCleared&) { return live_event::ReasoningCleared {std::move(session_id)}; }
    live_event::LiveEvent operator()(display::AnswerDelta& delta) { return live_event::AnswerDelta {std::move(session_id), std::move(delta.text)}; }
    live_event::LiveEvent operator()(display::SegmentCommitted& committed)
    {
        return live_event::SegmentCommitted {.session_id = std::move(session_id),
                                             .turn_id = committed.turn,
                                             .kind = committed.answer ? live_event::SegmentKind::Answer : live_event::SegmentKind::Thinking};
    }
    live_event::LiveEvent operator()(display::ToolOutputDelta& delta)
    {
        return live_event::ToolOutputDelta {.session_id = std::move(session_id), .tool_use_id = delta.tool_use, .delta = std::move(delta.text)};
    }
    live_event::LiveEvent operator()(display::TurnStarted&) { return live_event::TurnActive {.session_id = std::move(session_id), .active = true}; }
    live_event::LiveEvent operator()(display::TurnEnded&) { return live_event::TurnActive {.session_id = std::move(session_id), .active = false}; }
};

void handle(DisplayEvent event, LiveProjection& projection, LiveStream& stream)
{
    projection.touch(event.session_key);
    if (std::holds_alternative<display::TurnStarted>(event.value))
        projection.set_turn_active(event.session_key, true);
    else if (std::holds_alternative<display::TurnEnded>(event.value))
        projection.set_turn_active(event.session_key, false);
    stream.publish(live_event_for(std::move(event)));
}

} // namespace

live_event::LiveEvent live_event_for(DisplayEvent event)
{
    return std::visit(ToLiveEvent {std::move(event.session_key)}, event.value);
}

void run_live_stream_loop(platform::BroadcastReceiver<DisplayEvent> receiver, LiveProjection& projection, LiveStream& stream,
                          std::stop_token stop)
{
    while (true) {
        auto next = receiver.recv(stop);
        if (next) {
            handle(std::move(*next), projection, stream);
            continue;
        }
        switch (next.error().kind) {
        case platform::WaitErrorKind::Lagged:
            // The lost events are gone for the interface too; reading goes on from the oldest one held.
            platform::log::warn(kLoopLogTarget, "live_stream: firehose receiver lagged; dropped oldest deltas",
                                {{"skipped", next.error().missed}});
            continue;
        default:
            // Closed (every sender gone) or the host's stop.
            return;
        }
    }
}

supervise::LoopBody live_stream_loop_body(std::shared_ptr<const zerudur_runtime::factory::RuntimeServices> runtime,
                                          std::shared_ptr<LiveProjection> projection, std::shared_ptr<LiveStream> stream)
{
    return [runtime = std::move(runtime), projection = std::move(projection), stream = std::move(stream)](std::stop_token stop) {
        auto receiver = runtime->subscribe_live_display_firehose();
        if (!receiver) {
            platform::log::warn(kAbsentLogTarget, "live-display firehose absent on restart; idling the live-stream loop");
            return;
        }
        run_live_stream_loop(std::move(*receiver), *projection, *stream, std::move(stop));
    };
}

bool spawn_live_stream_loop(supervise::Supervisors& supervisors, std::shared_ptr<const zerudur_runtime::factory::RuntimeServices> runtime,
                            std::shared_ptr<LiveProjection> projection, std::shared_ptr<LiveStream> stream)
{
    if (!runtime || !runtime->subscribe_live_display_firehose())
        return false;
    supervisors.spawn_supervised_loop(std::string(kLiveStreamLoopName),
                                      [runtime = std::move(runtime), projection = std::move(projection), stream = std::move(stream)] {
                                          return live_stream_loop_body(runtime, projection, stream);
                                      });
    return true;
}

} // namespace vudivir_iduz::live_stream
