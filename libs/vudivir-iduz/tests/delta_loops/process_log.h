// The zerudur notices a booted host appended to its process log, read back from the file.
#pragma once

#include "vudivir_iduz/state/app_state.h"

#include "platform/sleep.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"

#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::test_support {

// The texts of the notices appended under `actor`, in log order.
inline std::vector<std::string> process_log_notices(const state::AppState& state, std::string_view actor)
{
    std::vector<std::string> texts;
    auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(state.data_dir, state.current_task.task));
    if (!reader)
        return texts;
    auto events = reader->all_events();
    if (!events)
        return texts;
    for (const auto& event : *events) {
        if (event.actor_id != actor)
            continue;
        if (const auto* sent = std::get_if<zerudur_events::schema::OutboundSend>(&event.payload.value))
            texts.push_back(sent->message.body);
    }
    return texts;
}

// The notices once there are at least `count` of them; what there is after 5 s otherwise. A loop
// appends on its own thread, after the live events a test waits for.
inline std::vector<std::string> process_log_notices_at_least(const state::AppState& state, std::string_view actor, std::size_t count)
{
    const auto deadline = platform::Deadline::after(std::chrono::seconds(5));
    auto texts = process_log_notices(state, actor);
    while (texts.size() < count && !deadline.has_passed()) {
        (void)platform::sleep_for(std::chrono::milliseconds(10), {});
        texts = process_log_notices(state, actor);
    }
    return texts;
}

} // namespace vudivir_iduz::test_support
