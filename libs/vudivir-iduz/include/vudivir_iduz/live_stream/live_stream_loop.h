// The live stream loop (`live_stream`): the one bridge between the agents' run loops and the
// interface for everything that streams while a model answers. Every run loop sends its display
// events (reasoning, answer and tool-output chunks, committed segments, turn start and end) into the
// live display firehose, a broadcast channel of 1024 events; this loop is the firehose's one host
// reader. For each event it touches the session in the live projection (and sets its turn-active
// flag for the two turn events) and publishes exactly one live event on the hub, which coalesces the
// text deltas into a `deltaBatch` every 50 ms and sends everything else at once, after the text that
// preceded it.
//
// A receiver that fell more than 1024 events behind loses the oldest ones: the loop logs the lag
// with the number lost (`skipped`) and reads on from the oldest event still held; lag never ends the
// loop. `TurnEnded` always publishes `turnActive` false, whether or not the flag changed.
//
// Threads: the loop runs on its supervised task and holds no lock of its own; the projection and the
// hub take their own short-held locks inside each call, and publishing never blocks on an outlet. The
// loop keeps nothing but its receiver, which each start of the body takes afresh.
#pragma once

#include "vudivir_iduz/live_event.h"
#include "vudivir_iduz/supervise.h"

#include "platform/broadcast.h"
#include "zerudur_runtime/factory/display_sink.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

namespace zerudur_runtime::factory {
class RuntimeServices;
}

namespace vudivir_iduz::live_stream {

class LiveProjection;
class LiveStream;

inline constexpr std::string_view kLiveStreamLoopName = "live_stream";

// The live event one display event becomes (`turnActive` for both turn events).
[[nodiscard]] live_event::LiveEvent live_event_for(zerudur_runtime::factory::DisplayEvent event);

// The loop's work on the calling thread: reads `receiver` until the firehose closes or `stop` is
// requested.
void run_live_stream_loop(platform::BroadcastReceiver<zerudur_runtime::factory::DisplayEvent> receiver, LiveProjection& projection,
                          LiveStream& stream, std::stop_token stop);

// One start of the loop: subscribes to the firehose the runtime holds and runs until it closes. With
// no firehose it warns "live-display firehose absent on restart; idling the live-stream loop" and
// returns, which ends the supervised loop for good.
[[nodiscard]] supervise::LoopBody live_stream_loop_body(std::shared_ptr<const zerudur_runtime::factory::RuntimeServices> runtime,
                                                        std::shared_ptr<LiveProjection> projection, std::shared_ptr<LiveStream> stream);

// Starts `live_stream` under the restarting wrapper, only when the runtime holds a firehose at this
// moment (asked by subscribing once and dropping the receiver at once). True when it started.
bool spawn_live_stream_loop(supervise::Supervisors& supervisors, std::shared_ptr<const zerudur_runtime::factory::RuntimeServices> runtime,
                            std::shared_ptr<LiveProjection> projection, std::shared_ptr<LiveStream> stream);

} // namespace vudivir_iduz::live_stream
