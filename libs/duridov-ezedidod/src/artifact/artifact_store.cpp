#include "duridov_ezedidod/artifact/artifact_store.h"

#include "zerudur_events/error.h"

#include <array>

namespace duridov_ezedidod::artifact {

namespace {

using zerudur_events::schema::AgentRole;

std::vector<std::string_view> split(std::string_view text, std::string_view separators)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t index = 0; index <= text.size(); ++index) {
        if (index == text.size() || separators.find(text[index]) != std::string_view::npos) {
            parts.push_back(text.substr(start, index - start));
            start = index + 1;
        }
    }
    return parts;
}

struct KindAuthor {
    std::string_view kind;
    AgentRole role;
};

constexpr std::array<KindAuthor, 7> kAuthors {{
    {"plan", AgentRole::Planner},
    {"audit", AgentRole::Auditor},
    {"design", AgentRole::Designer},
    {"research", AgentRole::Researcher},
    {"critique", AgentRole::PartyPooper},
    {"ui-design", AgentRole::UiDesigner},
    {"bug-report", AgentRole::BugHunter},
}};

} // namespace

std::filesystem::path workflows_root_dir(const std::filesystem::path& project_root)
{
    return project_root / ".kestrovin" / "workflows";
}

std::filesystem::path workflow_dir(const std::filesystem::path& project_root, std::string_view workflow_id)
{
    return workflows_root_dir(project_root) / workflow_id;
}

std::filesystem::path workflow_artifact_dir(const std::filesystem::path& project_root, std::string_view workflow_id, std::string_view kind)
{
    return workflow_dir(project_root, workflow_id) / kind;
}

std::filesystem::path workflow_scratch_dir(const std::filesystem::path& project_root, std::string_view workflow_id)
{
    return workflow_dir(project_root, workflow_id) / "scratch";
}

std::optional<ArtifactLocation> classify_artifact_path(std::string_view project_relative_path)
{
    const auto parts = split(project_relative_path, "/");
    if (parts.size() < 5 || parts[0] != ".kestrovin" || parts[1] != "workflows")
        return std::nullopt;
    return ArtifactLocation {.workflow_id = std::string(parts[2]), .kind = std::string(parts[3])};
}

std::optional<ArtifactLocation> find_artifact_in_path(std::string_view path)
{
    const auto parts = split(path, "/\\");
    for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
        if (parts[index] != ".kestrovin" || parts[index + 1] != "workflows")
            continue;
        if (index + 4 < parts.size())
            return ArtifactLocation {.workflow_id = std::string(parts[index + 2]), .kind = std::string(parts[index + 3])};
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<AgentRole> artifact_kind_authors(std::string_view kind)
{
    for (const auto& author : kAuthors) {
        if (author.kind == kind)
            return {author.role};
    }
    return {};
}

std::optional<zerudur_automode::gate::ArtifactStoreRef> WorkflowArtifactPolicy::store_of(std::string_view relative_path) const
{
    auto location = classify_artifact_path(relative_path);
    if (!location)
        return std::nullopt;
    return zerudur_automode::gate::ArtifactStoreRef {.workflow = std::move(location->workflow_id), .kind = std::move(location->kind)};
}

std::vector<AgentRole> WorkflowArtifactPolicy::writer_roles(std::string_view kind) const
{
    return artifact_kind_authors(kind);
}

std::expected<void, engine::WorkflowEngineError> catch_up_design_commits(engine::WorkflowEngine& engine)
{
    const auto last = engine.writer.last_seq();
    if (last <= engine.folded_seq)
        return {};
    auto commits = engine.writer.read_kind_in_range("workflow.artifact.committed", engine.folded_seq + 1, last);
    if (!commits)
        return std::unexpected(engine::WorkflowEngineError::event_log(commits.error()));
    for (const auto& event : *commits) {
        const auto* commit = std::get_if<zerudur_events::schema::ArtifactCommitted>(&event.payload.value);
        if (commit && (commit->kind == definition::kDesignKind || commit->kind == definition::kUiDesignKind))
            engine::fold_workflow_event(engine.state, event.seq, event.payload);
    }
    engine.folded_seq = last;
    return {};
}

} // namespace duridov_ezedidod::artifact
