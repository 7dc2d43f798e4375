// The agent prompt documents as the build compiled them in, from libs/vaziror-ururu/prompts:
// `core.md`, `lifecycle/one-shot.md`, `lifecycle/persistent.md`, `tav.md`, one `agents/<role>.md`
// per built-in role and one `phases/<phase>.md` per workflow phase kind. Read-only, complete at
// start, the same for the life of the process; any thread.
#pragma once

#include "vaziror_ururu/embedded/embedded_tree.h"

namespace vaziror_ururu::prompts {

// Defined by the source the build generates (cmake/embed_tree.cmake).
[[nodiscard]] const embedded::EmbeddedEntry& embedded_prompt_tree();

} // namespace vaziror_ururu::prompts
