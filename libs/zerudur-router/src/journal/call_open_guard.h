// The guard that keeps the one-terminal promise of a call that is abandoned between its started
// event and the point where someone else owns its outcome.
//
// Armed once `llm.call.started` has landed. Whoever finishes the call disarms it after journalling
// the call's own terminal. Destroyed while armed (an early exit, an exception, the caller giving
// up), it appends the prepared cancelled event under the call's terminal seed and then runs the cost
// step, because a request that reached the provider may have been billed. It runs on the thread that
// destroys it and blocks on the journal writer meanwhile.
#pragma once

#include "zerudur_events/schema/model_call.h"
#include "journal/call_journal.h"

#include <string>

namespace zerudur_router::journal {

class CallOpenGuard {
public:
    CallOpenGuard(EventWriterHandle writer, std::string call_id, std::string actor, CostStep cost_step);
    CallOpenGuard(const CallOpenGuard&) = delete;
    CallOpenGuard& operator=(const CallOpenGuard&) = delete;
    CallOpenGuard(CallOpenGuard&&) = delete;
    CallOpenGuard& operator=(CallOpenGuard&&) = delete;
    ~CallOpenGuard();

    // The call's outcome is someone else's to journal now; hands back the cost step it was holding.
    [[nodiscard]] CostStep disarm();
    [[nodiscard]] bool is_armed() const { return m_armed; }
    // Journals the cancellation and runs the cost step now, as the destructor would.
    void fire();

private:
    EventWriterHandle m_writer;
    std::string m_call_id;
    std::string m_actor;
    CostStep m_cost_step;
    bool m_armed = true;
};

} // namespace zerudur_router::journal
