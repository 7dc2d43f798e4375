// The per-chat permission postures: the permission mode the operator chose for single chats, each
// optionally extended to the chat's subtree of sessions.
//
// One table lives in the host state for the life of the process. The boot fills it from the global
// decision log (`StandardCoordinatorRegistry::read_permission_postures`), the posture commands change
// it only after their audit row is stored, and every session's gate asks it at each check which mode
// governs the calling session (`mode_for`): the session's own posture whatever its subtree flag, else
// the nearest ancestor's posture set for its subtree, else none (the gate then uses the standing
// mode). Ancestors come from the coordinator registry's roster, reached weakly, so the table is
// handed to the production assembly before the registry exists and bound to it right after.
//
// The map sits behind one mutex held only to copy or change it; the roster is listed after the copy
// is taken, so a reader sees a concurrent change wholly or not at all and never calls out under the
// lock. Any thread.
#pragma once

#include "vudivir_iduz/host_policy/session_permission.h"

#include "redozuv_ivadidad/permission_rules.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_events/schema/common.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vudivir_iduz::tav_policy {

using host_policy::SessionPostures;
using zerudur_runtime::registry::PermissionPosture;

// The two spellings of one mode: the event schema's (decision log, registry) and the settings' (gate).
[[nodiscard]] redozuv_ivadidad::PermissionMode settings_mode(zerudur_events::schema::PermissionMode mode);
[[nodiscard]] zerudur_events::schema::PermissionMode schema_mode(redozuv_ivadidad::PermissionMode mode);

class SessionPostureTable final : public zerudur_automode::gate::ModeOverrides {
public:
    SessionPostureTable() = default;
    SessionPostureTable(const SessionPostureTable&) = delete;
    SessionPostureTable& operator=(const SessionPostureTable&) = delete;

    // The boot's read of the decision log; replaces whatever the table held.
    void restore(SessionPostures postures);
    // Where ancestors are looked up. Set once; a later call is ignored.
    void bind_registry(zerudur_runtime::registry::RegistryRef registry);

    // Records the chat's own posture, replacing any it had.
    void set(const std::string& handle, PermissionPosture posture);
    // Removes the chat's own posture; false when it had none.
    bool remove(const std::string& handle);
    // Removes every posture; answers how many there were.
    std::size_t clear_all();

    [[nodiscard]] SessionPostures snapshot() const;
    [[nodiscard]] std::optional<PermissionPosture> own(const std::string& handle) const;
    // The handles that hold a posture of their own, sorted.
    [[nodiscard]] std::vector<std::string> handles() const;
    [[nodiscard]] std::size_t count() const;

    // The posture that governs the session over a roster the caller already holds.
    [[nodiscard]] std::optional<zerudur_events::schema::PermissionMode> resolve(
        const std::string& handle, const std::vector<zerudur_runtime::registry::SessionSummary>& roster) const;
    // The same over a fresh listing of the bound registry (no registry: the session's own only).
    [[nodiscard]] std::optional<zerudur_events::schema::PermissionMode> resolve(const std::string& handle) const;

    // The gate's question, in the settings' spelling.
    [[nodiscard]] std::optional<redozuv_ivadidad::PermissionMode> mode_for(std::string_view session_handle) const override;

private:
    mutable std::mutex m_mutex;
    SessionPostures m_postures;                        // under m_mutex
    zerudur_runtime::registry::RegistryRef m_registry; // under m_mutex
    bool m_registry_bound = false;                     // under m_mutex
};

} // namespace vudivir_iduz::tav_policy
