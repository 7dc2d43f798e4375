// The workflow artifact store inside a project: one folder per workflow under
// `.kestrovin/workflows`, one subfolder per artifact kind, and the workflow's `scratch` folder.
//
// The path functions do not test their inputs: workflow ids and kinds are slugs once their definition
// has been validated, and a reader that takes a kind from an agent tests it with
// `validate_workflow_slug` before it builds a path. `WorkflowArtifactPolicy` is what the safety gate
// applies to writes into a kind's folder: which workflow and kind a project-relative path belongs
// to, and the one built-in role that authors each of seven kinds.
#pragma once

#include "duridov_ezedidod/engine/workflow_engine.h"

#include "zerudur_automode/gate/automode_gate.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duridov_ezedidod::artifact {

[[nodiscard]] std::filesystem::path workflows_root_dir(const std::filesystem::path& project_root);
[[nodiscard]] std::filesystem::path workflow_dir(const std::filesystem::path& project_root, std::string_view workflow_id);
[[nodiscard]] std::filesystem::path workflow_artifact_dir(const std::filesystem::path& project_root, std::string_view workflow_id, std::string_view kind);
[[nodiscard]] std::filesystem::path workflow_scratch_dir(const std::filesystem::path& project_root, std::string_view workflow_id);

struct ArtifactLocation {
    std::string workflow_id {};
    std::string kind {};
    friend bool operator==(const ArtifactLocation&, const ArtifactLocation&) = default;
};

// Exact: split at `/` only, `.kestrovin`/`workflows` first, then id, kind and at least one more
// component (possibly empty). No normalisation: `./` or `..` never match.
[[nodiscard]] std::optional<ArtifactLocation> classify_artifact_path(std::string_view project_relative_path);
// The first `.kestrovin`/`workflows` pair anywhere in a path split at `/` and `\`, followed by at
// least three components.
[[nodiscard]] std::optional<ArtifactLocation> find_artifact_in_path(std::string_view path);
// The one role that authors the kind, or none (no restriction).
[[nodiscard]] std::vector<zerudur_events::schema::AgentRole> artifact_kind_authors(std::string_view kind);

// The gate's view of the store. Stateless; one shared instance per assembly.
class WorkflowArtifactPolicy final : public zerudur_automode::gate::ArtifactStores {
public:
    [[nodiscard]] std::optional<zerudur_automode::gate::ArtifactStoreRef> store_of(std::string_view relative_path) const override;
    [[nodiscard]] std::vector<zerudur_events::schema::AgentRole> writer_roles(std::string_view kind) const override;
};

// Folds into the engine's run state the `design` and `ui-design` commits appended to the Leader's
// log since `folded_seq`, then moves `folded_seq` to the log's last seq. A read failure leaves both
// untouched.
[[nodiscard]] std::expected<void, engine::WorkflowEngineError> catch_up_design_commits(engine::WorkflowEngine& engine);

} // namespace duridov_ezedidod::artifact
