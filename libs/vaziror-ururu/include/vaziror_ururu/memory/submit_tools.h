// `SubmitPreDrafts` and `SubmitFinalCommits`: the terminal tools of the two memory consolidator
// passes. Each checks a submission with the one check function the consolidation driver also uses
// (consolidation_checks.h) and either refuses it with a text the model can act on or accepts it with
// a one-line summary; an accepted call ends the consolidator's one-shot run, whose driver then
// checks the same arguments again and commits. Neither tool stores anything.
//
// The consolidator dispatch builds one instance per consolidator run, bound to that run's batch or
// drain; no role of the catalogue carries them. Immutable after construction (only the shared
// retrieved-id set grows, under its own lock); any thread.
#pragma once

#include "vaziror_ururu/memory/consolidation_checks.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::memory {

inline constexpr std::string_view kSubmitPreDraftsName = "SubmitPreDrafts";
inline constexpr std::string_view kSubmitFinalCommitsName = "SubmitFinalCommits";

class SubmitPreDraftsTool final : public Tool {
public:
    SubmitPreDraftsTool(std::string drain_scope, std::vector<ShortRow> batch, std::vector<std::string> agent_names);
    ~SubmitPreDraftsTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
        const platform::CancellationToken& cancel) const override;

private:
    std::string m_drain_scope;
    std::vector<ShortRow> m_batch;
    std::vector<std::string> m_agent_names;
    nlohmann::json m_schema;
};

class SubmitFinalCommitsTool final : public Tool {
public:
    SubmitFinalCommitsTool(std::shared_ptr<const LongMemoryReach> reach, std::string drain_scope, std::vector<PendingDraft> drafts,
        std::shared_ptr<RetrievedLongIds> retrieved, std::vector<std::string> agent_names);
    ~SubmitFinalCommitsTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
        const platform::CancellationToken& cancel) const override;

private:
    std::shared_ptr<const LongMemoryReach> m_reach;
    std::string m_drain_scope;
    std::vector<PendingDraft> m_drafts;
    std::shared_ptr<RetrievedLongIds> m_retrieved;
    std::vector<std::string> m_agent_names;
    nlohmann::json m_schema;
};

} // namespace vaziror_ururu::memory
