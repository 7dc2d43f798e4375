#include "vaziror_ururu/files/release_claim_tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

namespace vaziror_ururu::files {
namespace {

using nlohmann::json;

// Answers fixed outcomes and records the paths it was asked to release.
class RecordingReleaser final : public ClaimReleaser {
public:
    explicit RecordingReleaser(std::vector<ReleaseOutcome> answer)
        : m_answer(std::move(answer))
    {
    }
    std::vector<ReleaseOutcome> release(const ToolContext&, const std::vector<std::string>& paths) const override
    {
        std::scoped_lock lock(m_mutex);
        m_calls.push_back(paths);
        return m_answer;
    }
    std::vector<std::vector<std::string>> calls() const
    {
        std::scoped_lock lock(m_mutex);
        return m_calls;
    }

private:
    std::vector<ReleaseOutcome> m_answer;
    mutable std::mutex m_mutex;
    mutable std::vector<std::vector<std::string>> m_calls;
};

TEST(ReleaseClaimReport, GroupsReleasedBeforeKeptInTheReleasersOrder)
{
    struct Case {
        std::string_view name;
        std::vector<ReleaseOutcome> outcomes;
        std::string_view expected;
    };
    const Case cases[] = {
        {"nothing held", {}, "You hold no file claims — nothing to release."},
        {"two freed", {release::Freed {"a.txt"}, release::Freed {"b.txt"}}, "Released 2 claim(s):\na.txt — freed\nb.txt — freed"},
        {"handed to a waiter", {release::HandedOver {"a.txt", "implementer-1"}}, "Released 1 claim(s):\na.txt — handed to implementer-1 (they were waiting)"},
        {"released and kept, kept after a blank line",
         {release::OutsideWorktree {"../x"}, release::Freed {"a.txt"}, release::NotYours {"b.txt", "leader-2"}},
         "Released 1 claim(s):\na.txt — freed\n\n../x (outside the project worktree)\nNot yours: b.txt (held by leader-2)"},
        {"only kept", {release::Unheld {"a.txt"}, release::Unheld {"b.txt"}}, "Released no claims.\n\na.txt (unheld)\nb.txt (unheld)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render_release_report(c.outcomes), c.expected);
    }
}

TEST(ReleaseClaimTool, RejectsBadPathsWithoutReleasingAndPassesGoodOnesThrough)
{
    struct Case {
        std::string_view name;
        json arguments;
        std::optional<std::vector<std::string>> released; // none: rejected with `rejection`
        std::string_view rejection = "";
    };
    const Case cases[] = {
        {"no arguments: everything", json::object(), std::vector<std::string> {}},
        {"null paths: everything", {{"paths", nullptr}}, std::vector<std::string> {}},
        {"paths as given", {{"paths", {" a.txt", "../b"}}}, std::vector<std::string> {" a.txt", "../b"}},
        {"empty array", {{"paths", json::array()}}, std::nullopt, "ReleaseClaim rejected: `paths` must contain at least one path; omit `paths` to release every claim."},
        {"a string", {{"paths", "a.txt"}}, std::nullopt, "ReleaseClaim rejected: `paths` must be an array of repo-relative path strings."},
        {"a number inside", {{"paths", {"a.txt", 3}}}, std::nullopt, "ReleaseClaim rejected: every entry in `paths` must be a string."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto releaser = std::make_shared<RecordingReleaser>(std::vector<ReleaseOutcome> {release::Freed {"a.txt"}});
        auto tool = ReleaseClaimTool::create(releaser);
        const auto result = tool->execute(c.arguments, ToolContext {}, platform::CancellationToken::never());
        ASSERT_TRUE(result.has_value());
        if (!c.released) {
            EXPECT_EQ(result->text, c.rejection);
            EXPECT_EQ(result->error, std::optional<std::string>(std::string(c.rejection)));
            EXPECT_TRUE(releaser->calls().empty()) << "a rejected call releases nothing";
            continue;
        }
        EXPECT_EQ(result->text, "Released 1 claim(s):\na.txt — freed");
        EXPECT_FALSE(result->is_error());
        ASSERT_EQ(releaser->calls().size(), 1u);
        EXPECT_EQ(releaser->calls().front(), *c.released);
    }
    auto tool = ReleaseClaimTool::create(nullptr);
    EXPECT_EQ(tool->name(), "ReleaseClaim");
    EXPECT_EQ(tool->description().size(), 804u);
    EXPECT_EQ(tool->permission_subject(json::object()), PermissionSubject {subject::SessionControl {}});
    EXPECT_EQ(tool->input_schema().dump(),
              R"({"additionalProperties":false,"properties":{"paths":{"description":"Specific files to release, repo-relative. Omit to release every claim you hold.","items":{"type":"string"},"type":"array"}},"type":"object"})");
}

} // namespace
} // namespace vaziror_ururu::files
