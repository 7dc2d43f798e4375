// Notification seeding: the notification center lives in memory and starts empty, while what its
// notifications point at lives on in the event logs. Once per start (`notification_seed`, a one-shot
// background task) three scans raise again what still waits for the operator, in this order:
//
// 1. frozen escalations: every escalation of the inbox scan (pending freezes and parks no ruling
//    resolved), then every open park the live projection holds;
// 2. open questions: one `question` notification per asking session, from its first unanswered
//    question;
// 3. design drift: not scanned here yet (the host has no design-drift scan); drift notices come from
//    the design tails as designs change.
//
// A failing scan is logged and the next one still runs. Raising is keyed, so an escalation found by
// both the inbox and the projection, or raised meanwhile by the session delta loop, yields one
// notification. Blocking log reads on the calling thread (the task's own).
#pragma once

#include "vudivir_iduz/delta_loops/loop_host.h"

namespace vudivir_iduz::delta_loops {

void run_notification_seed(const LoopHost& host);

} // namespace vudivir_iduz::delta_loops
