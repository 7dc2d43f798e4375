// What the host's background loops reach of the host state: shared handles taken from `AppState`
// once, when the loops start. A loop body copies what it needs; the registry is held weakly and
// upgraded per call, so a loop never keeps the registry alive (the host stops every loop before it
// releases the registry anyway).
#pragma once

#include "vudivir_iduz/live_event.h"

#include "zerudur_runtime/registry/registry_ref.h"

#include <filesystem>
#include <memory>
#include <string_view>

namespace vudivir_iduz::live_stream {
class LiveStream;
class LiveProjection;
} // namespace vudivir_iduz::live_stream
namespace vudivir_iduz::notification {
class NotificationCenter;
}
namespace vudivir_iduz::state {
struct AppState;
class ConversationRegistry;
class ProjectRegistry;
} // namespace vudivir_iduz::state

namespace vudivir_iduz::delta_loops {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";

struct LoopHost {
    std::filesystem::path data_dir {};
    zerudur_runtime::registry::RegistryRef registry {};
    std::shared_ptr<live_stream::LiveStream> stream {};
    std::shared_ptr<live_stream::LiveProjection> projection {};
    std::shared_ptr<notification::NotificationCenter> notifications {};
    std::shared_ptr<state::ConversationRegistry> conversations {};
    std::shared_ptr<state::ProjectRegistry> projects {};
};

// The handles of a booted host state.
[[nodiscard]] LoopHost loop_host_of(const state::AppState& state);

} // namespace vudivir_iduz::delta_loops
