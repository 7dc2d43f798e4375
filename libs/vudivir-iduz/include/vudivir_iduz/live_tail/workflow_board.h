// The live tail's workflow board: the workflow engine's board tracker behind the tail's
// `WorkflowBoardFold`, so every session's tail projects the board of the workflow its log carries
// (only a Leader's log composes one; every other tail's fold stays empty and publishes nothing).
#pragma once

#include "vudivir_iduz/live_tail/session_live_tail.h"

namespace vudivir_iduz::live_tail {

// One fold per tail, keyed to the session whose log it follows (the Leader of the board).
[[nodiscard]] WorkflowBoardFactory workflow_board_factory();

} // namespace vudivir_iduz::live_tail
