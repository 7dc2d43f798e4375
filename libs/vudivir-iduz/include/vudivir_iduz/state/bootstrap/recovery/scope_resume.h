// The scope-resume rescan: brings the retained batch store back in line with the task logs when
// the operator resumes a paused scope.
//
// While a scope is paused, Leaders may end, be despawned or write further workflow events, so the
// batch kept since boot can go stale. When a scope resumes, the coordinator registry calls this hook
// on its own thread, synchronously; the hook re-runs the in-flight recovery over the task logs of the
// resumed projects and rewrites exactly those projects' entries, keeping only candidates whose
// Leader the registry still lists. Log target `vudivir_iduz::resume`.
//
// The registry holds it as its in-flight rescan (late-bound slot 5), which it also runs for a
// workflow's scope before an Orchestrator-owned rebind wait starts the rebind.
//
// The hook holds the registry weakly and never extends its life; once the registry is gone a call
// does nothing. It holds the batch store's lock only while it rewrites the entries, so a cascade
// reading the same store sees a project's old entry or its new one, never a mixture.
#pragma once

#include "vudivir_iduz/state/bootstrap/recovery/retained_batch.h"

#include "zerudur_runtime/registry/pause_scope.h"
#include "zerudur_runtime/registry/registry.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <filesystem>
#include <memory>

namespace vudivir_iduz::state::bootstrap::recovery {

inline constexpr std::string_view kResumeLogTarget = "vudivir_iduz::resume";

class ScopeResumeRescan final : public zerudur_runtime::registry::InFlightRescan {
public:
    // `projects` answers "every project" for a global resume: the registry's own project authority.
    ScopeResumeRescan(std::filesystem::path data_dir, zerudur_runtime::registry::RegistryRef registry,
                      std::shared_ptr<const zerudur_runtime::registry::ProjectAuthority> projects,
                      std::shared_ptr<RetainedBatchStore> store);

    // Everything resumes every project the authority lists; a project or one of its workflows
    // resumes that project; a session resumes its project, and a session outside any project
    // resumes nothing. Blocking: reads every task log of the resumed projects.
    void on_scope_resumed(const zerudur_runtime::registry::PauseScope& scope) const;
    // The registry's call: the same rescan.
    void rescan_in_flight_work(const zerudur_runtime::registry::PauseScope& scope) override { on_scope_resumed(scope); }

private:
    std::filesystem::path m_data_dir;
    zerudur_runtime::registry::RegistryRef m_registry;
    std::shared_ptr<const zerudur_runtime::registry::ProjectAuthority> m_projects;
    std::shared_ptr<RetainedBatchStore> m_store;
};

} // namespace vudivir_iduz::state::bootstrap::recovery
