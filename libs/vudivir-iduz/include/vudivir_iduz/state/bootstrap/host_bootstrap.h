// The second and third phases of the boot, `start_host`'s steps after the data folder is resolved.
//
// `host_bootstrap` runs the boot's steps in their fixed order on the calling thread. A step that
// fails the boot is logged once as a named host step ("operation failed" with the step) and ends the
// boot with a `BootError`; a side duty that fails degrades with one log record and the boot goes on.
// `finish_host_state` completes the state; nothing in it fails the boot. Log records use the target
// `vudivir_iduz::state::bootstrap`.
#pragma once

#include "vudivir_iduz/state/app_state.h"

#include <expected>
#include <filesystem>

namespace vudivir_iduz::state::bootstrap {

[[nodiscard]] std::expected<AppState, BootError> host_bootstrap(const std::filesystem::path& data_dir, const HostBootOptions& options);

[[nodiscard]] AppState finish_host_state(AppState state);

} // namespace vudivir_iduz::state::bootstrap
