// The permission mode a session runs under (own posture, inherited subtree postures, loops), and
// the rewrite of a snapshot timeline after clean-up, on real files.
#include "vudivir_iduz/host_policy/session_permission.h"
#include "vudivir_iduz/host_policy/timeline_rewrite.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vudivir_iduz::host_policy {
namespace {

using zerudur_events::schema::PermissionMode;
using zerudur_runtime::registry::PermissionPosture;

TEST(EffectiveSessionPermissionMode, OwnPostureThenInheritedOnes)
{
    // top → lead → worker → helper; `ring-a` and `ring-b` supervise each other.
    const SupervisionRoster roster {
        {"top", std::nullopt}, {"lead", "top"}, {"worker", "lead"}, {"helper", "worker"}, {"ring-a", "ring-b"}, {"ring-b", "ring-a"}, {"stray", "gone"},
    };
    struct Case {
        const char* name;
        SessionPostures postures;
        std::string session;
        std::optional<PermissionMode> mode;
    };
    const Case cases[] = {
        {"no postures at all", {}, "worker", std::nullopt},
        {"own posture without the subtree flag still applies", {{"worker", {PermissionMode::AcceptAll, false}}}, "worker", PermissionMode::AcceptAll},
        {"own posture wins over an inherited one", {{"worker", {PermissionMode::Auto, false}}, {"lead", {PermissionMode::RulesOnly, true}}}, "worker",
         PermissionMode::Auto},
        {"supervisor without the flag is passed over for the grand-supervisor",
         {{"lead", {PermissionMode::AcceptAll, false}}, {"top", {PermissionMode::RulesOnly, true}}}, "worker", PermissionMode::RulesOnly},
        {"the nearest flagged ancestor", {{"lead", {PermissionMode::AcceptAll, true}}, {"top", {PermissionMode::RulesOnly, true}}}, "helper",
         PermissionMode::AcceptAll},
        {"no flagged ancestor up to the top", {{"lead", {PermissionMode::AcceptAll, false}}}, "helper", std::nullopt},
        {"a session not in the roster", {{"top", {PermissionMode::RulesOnly, true}}}, "unknown", std::nullopt},
        {"an ancestor not in the roster", {{"top", {PermissionMode::RulesOnly, true}}}, "stray", std::nullopt},
        {"a loop ends the walk", {{"top", {PermissionMode::RulesOnly, true}}}, "ring-a", std::nullopt},
        {"a flagged session inside a loop is still found", {{"ring-b", {PermissionMode::AcceptAll, true}}}, "ring-a", PermissionMode::AcceptAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effective_session_permission_mode(c.postures, c.session, roster), c.mode);
    }
}

TEST(EffectiveSessionPermissionMode, RosterFromTheRegistryListing)
{
    std::vector<zerudur_runtime::registry::SessionSummary> sessions(2);
    sessions[0].handle = "orchestrator-1";
    sessions[1].handle = "leader-1";
    sessions[1].parent = "orchestrator-1";
    EXPECT_EQ(supervision_roster(sessions), (SupervisionRoster {{"orchestrator-1", std::nullopt}, {"leader-1", "orchestrator-1"}}));
}

class TimelineRewrite : public ::testing::Test {
protected:
    platform_test::TempDir dir;
    std::filesystem::path timeline = dir.path() / "timeline.jsonl";
    std::filesystem::path temporary = dir.path() / "timeline.jsonl.tmp";

    static zerudur_snapshot::TimelineRow snapshot_row(const std::string& tree)
    {
        zerudur_snapshot::TimelineEntry entry = zerudur_snapshot::SnapshotMeta {.tree = tree, .actor = "implementer-1", .at_micros = 1};
        return {.line = zerudur_snapshot::encode_timeline_entry(entry).value(), .entry = entry};
    }
    static zerudur_snapshot::TimelineRow restore_row(const std::string& from)
    {
        zerudur_snapshot::TimelineEntry entry = zerudur_snapshot::RestoreMeta {.from = from, .actor = "operator", .at_micros = 2};
        return {.line = zerudur_snapshot::encode_timeline_entry(entry).value(), .entry = entry};
    }
    static zerudur_snapshot::TimelineRow other_row() { return {.line = R"({"type":"note","text":"from a newer build"})", .entry = std::nullopt}; }

    std::vector<zerudur_snapshot::TimelineRow> rows() const { return {snapshot_row("aaa"), restore_row("aaa"), other_row(), snapshot_row("bbb"), restore_row("bbb")}; }

    void write_timeline() const
    {
        std::ofstream out(timeline);
        for (const auto& row : rows())
            out << row.line << '\n';
    }
    std::string read(const std::filesystem::path& path) const
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static std::string lines(const std::vector<zerudur_snapshot::TimelineRow>& kept)
    {
        std::string text;
        for (const auto& row : kept)
            text += row.line + "\n";
        return text;
    }
};

TEST_F(TimelineRewrite, KeepsRowsByTheirSnapshot)
{
    struct Case {
        const char* name;
        SnapshotKeep keep;
        std::vector<zerudur_snapshot::TimelineRow> kept;
    };
    const Case cases[] = {
        {"every snapshot kept: unchanged", {{"aaa", true}, {"bbb", true}}, rows()},
        {"empty map: only other rows", {}, {other_row()}},
        {"one dropped, its restore with it", {{"aaa", false}, {"bbb", true}}, {other_row(), snapshot_row("bbb"), restore_row("bbb")}},
        {"an id missing from the map is dropped", {{"bbb", true}}, {other_row(), snapshot_row("bbb"), restore_row("bbb")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_timeline();
        ASSERT_TRUE(rewrite_timeline(timeline, zerudur_snapshot::read_timeline(timeline).value(), c.keep).has_value());
        EXPECT_EQ(read(timeline), lines(c.kept));
        EXPECT_FALSE(std::filesystem::exists(temporary));
    }
}

TEST_F(TimelineRewrite, ALeftoverTemporaryFileIsTruncated)
{
    write_timeline();
    std::ofstream(temporary) << std::string(4096, 'x') << "\nleft by an interrupted rewrite\n";
    ASSERT_TRUE(rewrite_timeline(timeline, rows(), {{"bbb", true}}).has_value());
    EXPECT_EQ(read(timeline), lines({other_row(), snapshot_row("bbb"), restore_row("bbb")}));
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST_F(TimelineRewrite, AFailedRewriteLeavesTheTimelineAsItWas)
{
    write_timeline();
    const std::string before = read(timeline);
    // The temporary file's name is taken by a folder: it cannot be created.
    std::filesystem::create_directories(temporary / "blocker");
    auto result = rewrite_timeline(timeline, rows(), {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().operation, "create");
    EXPECT_EQ(result.error().path, temporary);
    EXPECT_EQ(read(timeline), before);
}

} // namespace
} // namespace vudivir_iduz::host_policy
