// The registry's live table as a session's safety gate reads it: who runs right now, with the role
// each plays. The gate counts a file claim only when its holder is in this set, so a live holder
// blocks a rival's write and a holder that has ended (or was parked) does not; the artifact-store
// rules read the writer's role from it.
//
// Holds the registry weakly and copies the live summaries out under the roster lock on every
// snapshot; a registry that is gone answers nobody. Any thread may ask.
#pragma once

#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_runtime/registry/roster.h"

#include <vector>

namespace zerudur_runtime::registry {

// The member a live session is: its handle, its role and the structural role that role plays (the
// root assistant's for a session without a role, a worker's for a custom subagent).
[[nodiscard]] zerudur_automode::gate::RegistryMember registry_member(const SessionSummary& summary);

class RegistryLiveMembers final : public zerudur_automode::gate::RegistrySource {
public:
    explicit RegistryLiveMembers(RegistryRef registry)
        : m_registry(std::move(registry))
    {
    }

    // Live members sorted by handle.
    [[nodiscard]] std::vector<zerudur_automode::gate::RegistryMember> snapshot() const override;

private:
    RegistryRef m_registry;
};

} // namespace zerudur_runtime::registry
