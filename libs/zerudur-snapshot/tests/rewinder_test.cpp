#include "fixture.h"
#include "zerudur_snapshot/rewinder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace zerudur_snapshot {
namespace {

using testing::read_file;
using testing::SnapshotFixture;
using testing::tree_contents;
using testing::write_file;

// Records what a restore asks of the claim table; conflicts when told to.
class FakeClaims final : public RewindClaims {
public:
    std::optional<ClaimConflict> conflict;
    ClaimNotices notices {.freed = {{"a.txt", "agent-2"}}, .contended = {{"b.txt", "agent-3", "agent-4"}}};
    std::vector<std::string> calls;
    std::vector<std::string> claimed_paths;

    std::optional<ClaimConflict> acquire_rewind_barrier(const std::filesystem::path&, std::string_view holder) override
    {
        calls.push_back("barrier " + std::string(holder));
        return conflict;
    }
    std::optional<ClaimConflict> acquire_rewind_claims(const std::filesystem::path&, const std::vector<std::string>& paths,
                                                       std::string_view holder) override
    {
        calls.push_back("claims " + std::string(holder));
        claimed_paths = paths;
        return conflict;
    }
    ClaimNotices release_rewind_barrier(const std::filesystem::path&, std::string_view holder) override
    {
        calls.push_back("release barrier " + std::string(holder));
        return notices;
    }
    ClaimNotices release_rewind_claims(const std::filesystem::path&, const std::vector<std::string>&,
                                       std::string_view holder) override
    {
        calls.push_back("release claims " + std::string(holder));
        return notices;
    }
};

class FakeHooks final : public RewinderHooks {
public:
    std::vector<std::string> notices;
    std::vector<std::pair<zerudur_events::schema::ProjectFileRestored, std::string>> restores;
    // The claim calls made before each audit event: the audit must come after the release.
    std::shared_ptr<FakeClaims> claims;
    std::vector<std::vector<std::string>> claim_calls_at_audit;

    void notify_file_freed(const zerudur_events::ProjectId&, std::string_view path, std::string_view agent) override
    {
        notices.push_back("freed " + std::string(path) + " " + std::string(agent));
    }
    void notify_claim_contended(const zerudur_events::ProjectId&, std::string_view path, std::string_view holder,
                                std::string_view waiter) override
    {
        notices.push_back("contended " + std::string(path) + " " + std::string(holder) + " " + std::string(waiter));
    }
    void record_project_restore(const zerudur_events::ProjectId&, zerudur_events::schema::ProjectFileRestored event,
                                std::string_view actor) override
    {
        restores.emplace_back(std::move(event), std::string(actor));
        if (claims)
            claim_calls_at_audit.push_back(claims->calls);
    }
};

struct RewindFixture : SnapshotFixture {
    std::shared_ptr<FakeClaims> claims = std::make_shared<FakeClaims>();
    std::shared_ptr<FakeHooks> hooks = [this] {
        auto made = std::make_shared<FakeHooks>();
        made->claims = claims;
        return made;
    }();
    RewinderImpl rewinder {engine, claims, hooks, zerudur_events::ProjectId {}};
};

const std::string kAbsentTree(40, 'a');

TEST(RewinderPreviewTest, ListsWhatARestoreWouldChange)
{
    RewindFixture f;
    write_file(f.worktree / ".gitignore", "*.tmp\n");
    write_file(f.worktree / "edit.txt", "1\n2\n3\n");
    write_file(f.worktree / "delete.txt", "x\ny\n");
    write_file(f.worktree / "move.txt", "m\n");
    write_file(f.worktree / "pic.bin", std::string("\0\1\2", 3));
    write_file(f.worktree / "cache.tmp", "old\n");
    const auto tree = f.capture();

    write_file(f.worktree / "edit.txt", "1\nchanged\n3\nfour\n");
    std::filesystem::remove(f.worktree / "delete.txt");
    std::filesystem::rename(f.worktree / "move.txt", f.worktree / "moved.txt");
    write_file(f.worktree / "pic.bin", std::string("\0\1\3", 3));
    write_file(f.worktree / "added \"q\".txt", "n1\nn2\n");
    write_file(f.worktree / "cache.tmp", "new\n");
    const auto capture_index = read_file(f.repo() / "index");

    auto changes = f.rewinder.preview(f.worktree, tree, std::nullopt, {});
    ASSERT_TRUE(changes.has_value()) << changes.error().to_string();
    std::ranges::sort(*changes, {}, &PathChange::path);
    EXPECT_EQ(*changes, (std::vector<PathChange> {
                            {"added \"q\".txt", ChangeKind::Added, 2, 0},
                            {"delete.txt", ChangeKind::Deleted, 0, 2},
                            {"edit.txt", ChangeKind::Modified, 2, 1},
                            {"move.txt", ChangeKind::Deleted, 0, 1},
                            {"moved.txt", ChangeKind::Added, 1, 0},
                            {"pic.bin", ChangeKind::Modified, 0, 0},
                        }));
    EXPECT_EQ(read_file(f.repo() / "index"), capture_index);
    EXPECT_FALSE(std::filesystem::exists(f.repo() / "index.preview"));
    EXPECT_EQ(f.rows().size(), 1u);

    // Scopes: one file, written with backslashes or not; an empty scope is the whole worktree.
    struct Case {
        std::string_view name;
        std::optional<std::vector<std::string>> scope;
        std::size_t count;
    };
    write_file(f.worktree / "dir/sub.txt", "s\n");
    const Case cases[] = {{"one file", std::vector<std::string> {"dir/sub.txt"}, 1},
                          {"backslashes", std::vector<std::string> {"dir\\sub.txt"}, 1},
                          {"folder", std::vector<std::string> {"dir"}, 1},
                          {"empty", std::vector<std::string> {}, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scoped = f.rewinder.preview(f.worktree, tree, c.scope, {});
        ASSERT_TRUE(scoped.has_value()) << scoped.error().to_string();
        EXPECT_EQ(scoped->size(), c.count);
    }
}

TEST(RewinderPreviewTest, RefusesIdsAndScopesFromOutside)
{
    RewindFixture f;
    // No store yet: a well-formed id is simply not there.
    EXPECT_EQ(f.rewinder.preview(f.worktree, kAbsentTree, std::nullopt, {}).error().to_string(),
              "no such snapshot: " + kAbsentTree);
    write_file(f.worktree / "a.txt", "a");
    const auto tree = f.capture();

    struct Case {
        std::string_view name;
        std::string id;
        std::optional<std::vector<std::string>> scope;
        SnapshotErrorKind kind;
    };
    const Case cases[] = {
        {"option", "--output=/tmp/x", std::nullopt, SnapshotErrorKind::NoSuchSnapshot},
        {"revision expression", "HEAD~1", std::nullopt, SnapshotErrorKind::NoSuchSnapshot},
        {"upper case", [&] { auto upper = tree; std::ranges::transform(upper, upper.begin(), ::toupper); return upper; }(),
         std::nullopt, SnapshotErrorKind::NoSuchSnapshot},
        {"short", tree.substr(0, 7), std::nullopt, SnapshotErrorKind::NoSuchSnapshot},
        {"absent", kAbsentTree, std::nullopt, SnapshotErrorKind::NoSuchSnapshot},
        {"parent folder", tree, std::vector<std::string> {"src/../../etc"}, SnapshotErrorKind::OutsideWorkspace},
        {"backslash parent", tree, std::vector<std::string> {"..\\x"}, SnapshotErrorKind::OutsideWorkspace},
        {"absolute", tree, std::vector<std::string> {"/etc/passwd"}, SnapshotErrorKind::OutsideWorkspace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = f.rewinder.preview(f.worktree, c.id, c.scope, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
    }
    std::stop_source fired;
    fired.request_stop();
    EXPECT_EQ(f.rewinder.preview(f.worktree, tree, std::nullopt, fired.get_token()).error().kind,
              SnapshotErrorKind::Cancelled);
}

TEST(SnapshotStoreTest, PreviewTreeAndChurn)
{
    SnapshotFixture f;
    write_file(f.worktree / "a.txt", "1\n2\n");
    const auto captured = f.capture();
    EXPECT_EQ(f.engine->preview_tree(f.worktree).value(), captured);
    EXPECT_EQ(f.engine->preview_tree(f.worktree).value(), captured);
    EXPECT_EQ(f.engine->diff_numstat(f.worktree, captured, captured).value(), 0u);

    write_file(f.worktree / "a.txt", "1\nx\ny\n");
    const auto now = f.engine->preview_tree(f.worktree).value();
    EXPECT_NE(now, captured);
    EXPECT_EQ(f.engine->diff_numstat(f.worktree, captured, now).value(), 3u);
    EXPECT_EQ(f.engine->diff_numstat(f.worktree, kAbsentTree, now).error().to_string(), "no such snapshot: " + kAbsentTree);
    EXPECT_EQ(f.rows().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(f.repo() / "index.preview"));
}

TEST(RewinderRestoreTest, WholeWorktreeComesBackByteForByte)
{
    RewindFixture f;
    testing::git_in(f.worktree, {"init", "-q"});
    write_file(f.worktree / ".gitignore", "*.log\n");
    write_file(f.worktree / "a.txt", "alpha\n");
    write_file(f.worktree / "deleted.txt", "will return\n");
    write_file(f.worktree / "dir/bin.dat", std::string("\0\xFF\x10", 3));
    const auto expected = tree_contents(f.worktree);
    const auto tree = f.capture();
    const auto project_git = tree_contents(f.worktree / ".git", true);

    write_file(f.worktree / "a.txt", "changed\n");
    std::filesystem::remove(f.worktree / "deleted.txt");
    write_file(f.worktree / "dir/bin.dat", "text now");
    write_file(f.worktree / "new/created.txt", "new\n");
    write_file(f.worktree / "run.log", "ignored, stays\n");

    auto outcome = f.rewinder.restore(f.worktree, tree, std::nullopt, "operator", {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_FALSE(outcome->timeline_error.has_value());
    EXPECT_EQ(outcome->changes.size(), 4u);
    auto after = tree_contents(f.worktree);
    EXPECT_EQ(after.erase("run.log"), 1u);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(tree_contents(f.worktree / ".git", true), project_git);

    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<SnapshotMeta>(rows[1]).actor, "operator");
    EXPECT_EQ(std::get<RestoreMeta>(rows[2]).from, tree);
    EXPECT_TRUE(std::get<RestoreMeta>(rows[2]).scope_paths.empty());
    EXPECT_EQ(f.claims->calls, (std::vector<std::string> {"barrier rewind:operator", "release barrier rewind:operator"}));
    ASSERT_EQ(f.hooks->restores.size(), 1u);
    EXPECT_EQ(f.hooks->restores[0].first, (zerudur_events::schema::ProjectFileRestored {tree, {}, true}));
    EXPECT_EQ(f.hooks->notices, (std::vector<std::string> {"freed a.txt agent-2", "contended b.txt agent-3 agent-4"}));
    // The audit event is recorded only once the barrier is down.
    EXPECT_EQ(f.hooks->claim_calls_at_audit, (std::vector<std::vector<std::string>> {f.claims->calls}));

    // Rewinding the rewind: the pre-restore snapshot brings the edits back.
    const auto before_restore = std::get<SnapshotMeta>(rows[1]).tree;
    ASSERT_TRUE(f.rewinder.restore(f.worktree, before_restore, std::nullopt, "operator", {}).has_value());
    EXPECT_EQ(read_file(f.worktree / "a.txt"), "changed\n");
    EXPECT_FALSE(std::filesystem::exists(f.worktree / "deleted.txt"));
}

TEST(RewinderRestoreTest, AScopedRestoreTouchesOnlyItsScope)
{
    RewindFixture f;
    write_file(f.worktree / "dir/a.txt", "a1\n");
    write_file(f.worktree / "b.txt", "b1\n");
    const auto tree = f.capture();
    write_file(f.worktree / "dir/a.txt", "a2\n");
    write_file(f.worktree / "dir/extra.txt", "x\n");
    write_file(f.worktree / "b.txt", "b2\n");

    auto outcome = f.rewinder.restore(f.worktree, tree, std::vector<std::string> {"dir\\a.txt", "dir/extra.txt"},
                                      "agent-9", {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(read_file(f.worktree / "dir/a.txt"), "a1\n");
    EXPECT_FALSE(std::filesystem::exists(f.worktree / "dir/extra.txt"));
    EXPECT_EQ(read_file(f.worktree / "b.txt"), "b2\n");
    EXPECT_EQ(f.claims->claimed_paths, (std::vector<std::string> {"dir/a.txt", "dir/extra.txt"}));
    EXPECT_EQ(std::get<RestoreMeta>(f.rows().back()).scope_paths,
              (std::vector<std::string> {"dir\\a.txt", "dir/extra.txt"}));
    EXPECT_EQ(f.hooks->restores.at(0).first.paths, (std::vector<std::string> {"dir/a.txt", "dir/extra.txt"}));
    EXPECT_FALSE(f.hooks->restores.at(0).first.whole);
    EXPECT_EQ(f.hooks->restores.at(0).second, "agent-9");
    // The capture index still holds b.txt as last captured (b2), not the snapshot's b1.
    EXPECT_EQ(testing::git_in(f.worktree, {"--git-dir", f.repo().native(), "show", ":b.txt"}), "b2\n");
}

TEST(RewinderRestoreTest, AScopedPathIsALiteralNameNotAPattern)
{
    RewindFixture f;
    write_file(f.worktree / "*.txt", "star1\n");
    write_file(f.worktree / "b.txt", "b1\n");
    const auto tree = f.capture();
    write_file(f.worktree / "*.txt", "star2\n");
    write_file(f.worktree / "b.txt", "b2\n");

    auto outcome = f.rewinder.restore(f.worktree, tree, std::vector<std::string> {"*.txt"}, "operator", {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(read_file(f.worktree / "*.txt"), "star1\n");
    // As a glob, "*.txt" would also have rewritten b.txt.
    EXPECT_EQ(read_file(f.worktree / "b.txt"), "b2\n");
}

TEST(RewinderRestoreTest, RefusalsAndFailuresChangeNoFileAndReleaseClaims)
{
    RewindFixture f;
    write_file(f.worktree / "a.txt", "a1\n");
    const auto tree = f.capture();
    write_file(f.worktree / "a.txt", "a2\n");

    // Another agent holds a claim in scope.
    f.claims->conflict = ClaimConflict {.holder = "agent-5", .path = "a.txt"};
    auto blocked = f.rewinder.restore(f.worktree, tree, std::vector<std::string> {"a.txt"}, "operator", {});
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().to_string(), "`a.txt` is being edited by `agent-5`");
    EXPECT_EQ(f.claims->calls, (std::vector<std::string> {"claims rewind:operator", "release claims rewind:operator"}));
    EXPECT_TRUE(f.hooks->notices.empty());
    f.claims->conflict.reset();
    f.claims->calls.clear();

    // Cancelled before anything is recorded.
    std::stop_source fired;
    fired.request_stop();
    EXPECT_EQ(f.rewinder.restore(f.worktree, tree, std::nullopt, "operator", fired.get_token()).error().kind,
              SnapshotErrorKind::Cancelled);
    EXPECT_EQ(f.claims->calls.back(), "release barrier rewind:operator");
    EXPECT_EQ(f.rows().size(), 1u);

    // A pruned (absent) target: the state before is recorded, the files stay.
    auto absent = f.rewinder.restore(f.worktree, kAbsentTree, std::nullopt, "operator", {});
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind, SnapshotErrorKind::NoSuchSnapshot);
    EXPECT_EQ(f.rows().size(), 2u);
    EXPECT_EQ(read_file(f.worktree / "a.txt"), "a2\n");
    EXPECT_EQ(f.claims->calls.back(), "release barrier rewind:operator");

    // An id that is not a tree id never reaches the claim table or git.
    f.claims->calls.clear();
    EXPECT_EQ(f.rewinder.restore(f.worktree, "--force", std::nullopt, "operator", {}).error().kind,
              SnapshotErrorKind::NoSuchSnapshot);
    EXPECT_TRUE(f.claims->calls.empty());
}

TEST(RewinderRestoreTest, AMissingRestoreRowIsReportedWithTheOutcome)
{
    RewindFixture f;
    write_file(f.worktree / "a.txt", "a1\n");
    const auto tree = f.capture();
    write_file(f.worktree / "a.txt", "a2\n");
    f.capture();
    const auto timeline = timeline_path(*f.engine, f.worktree);
    std::filesystem::remove(timeline);
    std::filesystem::create_directories(timeline);

    // The worktree matches the capture index, so the only append is the restore row, which fails.
    auto outcome = f.rewinder.restore(f.worktree, tree, std::nullopt, "operator", {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(read_file(f.worktree / "a.txt"), "a1\n");
    ASSERT_TRUE(outcome->timeline_error.has_value());
    EXPECT_EQ(outcome->timeline_error->kind, SnapshotErrorKind::Io);
    EXPECT_EQ(f.hooks->restores.size(), 1u);
}

TEST(RewinderRestoreTest, WorksWithoutItsRegistry)
{
    RewindFixture f;
    write_file(f.worktree / "a.txt", "a1\n");
    const auto tree = f.capture();
    write_file(f.worktree / "a.txt", "a2\n");
    f.hooks.reset();
    auto outcome = f.rewinder.restore(f.worktree, tree, std::vector<std::string> {}, "operator", {});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
    EXPECT_EQ(read_file(f.worktree / "a.txt"), "a1\n");
    // An empty scope is the whole worktree, under the barrier.
    EXPECT_EQ(f.claims->calls.front(), "barrier rewind:operator");
    EXPECT_EQ(f.rows().size(), 3u);
}

TEST(RewinderHistoryTest, ReadsTheTimeline)
{
    RewindFixture f;
    EXPECT_TRUE(f.rewinder.history(f.worktree, {}).value().empty());
    write_file(f.worktree / "a.txt", "a");
    f.capture();
    const auto timeline = timeline_path(*f.engine, f.worktree);
    std::ofstream(timeline, std::ios::app) << R"({"type":"pruned"})" << "\n";
    write_file(f.worktree / "a.txt", "b");
    f.capture();
    const auto history = f.rewinder.history(f.worktree, {}).value();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<SnapshotMeta>(history[0]));

    std::stop_source fired;
    fired.request_stop();
    EXPECT_EQ(f.rewinder.history(f.worktree, fired.get_token()).error().kind, SnapshotErrorKind::Cancelled);
}

// Names git would read as pathspec magic, a pattern, an option or quoted text, and names that are not
// UTF-8: each alone must not stop a capture, and a change to it (or a non-UTF-8 file created after
// the snapshot) must show in a preview and be undone by a restore, byte for byte.
TEST(RewinderOddNamesTest, EveryNameIsHandedToGitLiterally)
{
    struct Case {
        std::string_view label;
        std::string name;
    };
    const Case cases[] = {
        {"leading colon", ":colon"},
        {"colon magic lookalike", ":(glob)*"},
        {"colon in a folder", ":dir/:file"},
        {"not UTF-8", "bad\xFF\xFE.txt"},
        {"cut UTF-8 sequence", "cut\xE2\x82"},
        {"non-UTF-8 folder", "d\xC0\xAF/x"},
        {"newline", "line\nbreak"},
        {"carriage return and tab", "cr\r\ttab"},
        {"leading dash", "-dash"},
        {"option lookalike", "--all"},
        {"star", "star*"},
        {"question mark", "q?"},
        {"bracket class", "[ab]"},
        {"open bracket", "a[b"},
        {"spaces", " lead and trail "},
        {"backslash", "back\\slash"},
        {"quote and bang", "\"!q\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RewindFixture f;
        write_file(f.worktree / c.name, "one\n");
        write_file(f.worktree / "plain.txt", "p\n");
        // Siblings a pattern or a decoded name would also reach.
        write_file(f.worktree / "starx", "s\n");
        write_file(f.worktree / "a", "a\n");
        const auto snapshot = tree_contents(f.worktree);
        const auto tree = f.capture();
        ASSERT_FALSE(tree.empty());
        const auto listed = testing::git_in(f.worktree, {"--git-dir", f.repo().native(), "ls-tree", "-r", "-z",
                                                         "--name-only", tree});
        EXPECT_NE(listed.find(c.name + '\0'), std::string::npos);

        const std::string created = c.name + "\xFF-new";
        write_file(f.worktree / c.name, "two\n");
        write_file(f.worktree / created, "new\n");
        std::filesystem::remove(f.worktree / "plain.txt");
        auto changes = f.rewinder.preview(f.worktree, tree, std::nullopt, {});
        ASSERT_TRUE(changes.has_value()) << changes.error().to_string();
        std::ranges::sort(*changes, {}, &PathChange::path);
        std::vector<PathChange> expected {{c.name, ChangeKind::Modified, 1, 1},
                                          {created, ChangeKind::Added, 1, 0},
                                          {"plain.txt", ChangeKind::Deleted, 0, 1}};
        std::ranges::sort(expected, {}, &PathChange::path);
        EXPECT_EQ(*changes, expected);

        // Scope paths are typed by people, where a backslash means a separator.
        if (c.name.find('\\') == std::string::npos) {
            auto scoped = f.rewinder.restore(f.worktree, tree, std::vector<std::string> {c.name}, "operator", {});
            ASSERT_TRUE(scoped.has_value()) << scoped.error().to_string();
            EXPECT_EQ(read_file(f.worktree / c.name), "one\n");
            EXPECT_FALSE(std::filesystem::exists(f.worktree / "plain.txt"));
            write_file(f.worktree / c.name, "two\n");
        }

        auto whole = f.rewinder.restore(f.worktree, tree, std::nullopt, "operator", {});
        ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
        EXPECT_EQ(tree_contents(f.worktree), snapshot);
    }
}

TEST(RewinderOddNamesTest, IgnoreRulesJudgeTheNameAsWritten)
{
    for (const bool own_repository : {false, true}) {
        SCOPED_TRACE(own_repository ? "project repository" : "shadow repository");
        RewindFixture f;
        if (own_repository)
            testing::git_in(f.worktree, {"init", "-q"});
        // Judged without its colon, ":ignored" would escape ":i*" and ":notes" would fall under "notes".
        write_file(f.worktree / ".gitignore", "*.log\n:i*\nnotes\n");
        for (const std::string name : {":colon", ":x.log", "-d.log", "\xFF.log", "line\n.log", ":ignored", ":notes", "notes",
                                       "keep"})
            write_file(f.worktree / name, "v\n");
        const auto tree = f.capture();
        const auto listed = testing::git_in(f.worktree, {"--git-dir", f.repo().native(), "ls-tree", "-r", "-z",
                                                         "--name-only", tree});
        using namespace std::string_literals;
        EXPECT_EQ(listed, ".gitignore\0:colon\0:notes\0keep\0"s);
    }
}

} // namespace
} // namespace zerudur_snapshot
