#include "vaziror_ururu/files/path_resolution.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vaziror_ururu::files {
namespace {

namespace fs = std::filesystem;

// A workspace /tmp/…/app beside a sibling folder, with a file, a link out, a dangling link and a
// link that stays inside.
class PathResolutionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = fs::canonical(temp.path());
        root = base / "app";
        fs::create_directories(root / "src");
        fs::create_directories(base / "app2");
        std::ofstream(root / "src" / "main.txt") << "x";
        std::ofstream(base / "outside.txt") << "secret";
        fs::create_symlink(base / "outside.txt", root / "src" / "out_link");
        fs::create_symlink(root / "src" / "missing_target", root / "src" / "dangling");
        fs::create_symlink(root / "src" / "main.txt", root / "src" / "in_link");
    }

    platform_test::TempDir temp;
    fs::path base;
    fs::path root;
};

TEST_F(PathResolutionTest, ConfinedResolution)
{
    struct Case {
        std::string_view name;
        std::string path_text;
        AllowMissing allow_missing;
        std::optional<fs::path> expected;
        std::optional<PathResolveErrorKind> error;
    };
    const Case cases[] = {
        {"existing relative", "src/main.txt", AllowMissing::No, root / "src/main.txt", {}},
        {"root itself", ".", AllowMissing::No, root, {}},
        {"blank", " \t ", AllowMissing::Yes, {}, PathResolveErrorKind::Empty},
        {"absolute outside", "/etc/passwd", AllowMissing::No, {}, PathResolveErrorKind::OutsideWorkspace},
        {"missing sibling through ..", "../sibling/x.txt", AllowMissing::Yes, {}, PathResolveErrorKind::OutsideWorkspace},
        {"prefix sibling is outside", "../app2/x.txt", AllowMissing::Yes, {}, PathResolveErrorKind::OutsideWorkspace},
        {"missing name cancelled by ..", "new/dir/../file.txt", AllowMissing::Yes, root / "new/file.txt", {}},
        {"trailing separator", "new/dir/", AllowMissing::Yes, root / "new/dir", {}},
        {"link pointing outside", "src/out_link", AllowMissing::No, {}, PathResolveErrorKind::OutsideWorkspace},
        {"link staying inside", "src/in_link", AllowMissing::No, root / "src/main.txt", {}},
        {"dangling link", "src/dangling", AllowMissing::Yes, {}, PathResolveErrorKind::Unresolvable},
        {"missing without allow", "src/nope.txt", AllowMissing::No, {}, PathResolveErrorKind::NotFound},
        {"below a regular file", "src/main.txt/x", AllowMissing::Yes, root / "src/main.txt/x", {}},
        {"below a regular file, must exist", "src/main.txt/x", AllowMissing::No, {}, PathResolveErrorKind::Unresolvable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_tool_path(root, root, c.path_text, c.allow_missing);
        if (c.expected) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
            EXPECT_EQ(*resolved, *c.expected);
        } else {
            ASSERT_FALSE(resolved.has_value()) << *resolved;
            EXPECT_EQ(resolved.error().kind, *c.error);
        }
    }
}

TEST_F(PathResolutionTest, ErrorTextsShowWhatTheModelWrote)
{
    auto outside = resolve_tool_path(root, root, "/etc/passwd", AllowMissing::Yes);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().to_string(),
              "path `/etc/passwd` resolves outside the workspace root `" + root.string() + "`");

    auto dangling = resolve_tool_path(root, root, "src/dangling", AllowMissing::Yes);
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().to_string(),
              "could not resolve `src/dangling`: `" + (root / "src/dangling").string()
                  + "` exists but does not resolve to a real target (a dangling symlink or reparse point); refusing "
                    "to resolve a write through it");

    auto gone_root = resolve_tool_path(root, base / "gone", "a.txt", AllowMissing::Yes);
    ASSERT_FALSE(gone_root);
    EXPECT_EQ(gone_root.error().to_string(),
              "could not resolve `" + (base / "gone").string() + "`: workspace root: No such file or directory");

    EXPECT_EQ(PathResolveError {.kind = PathResolveErrorKind::Empty}.to_string(), "path is empty");
    EXPECT_EQ((PathResolveError {.kind = PathResolveErrorKind::NotFound, .path = "a b"}.to_string()),
              "no such file or directory: `a b`");
}

TEST_F(PathResolutionTest, UnconfinedReadsReachOutside)
{
    auto resolved = resolve_unconfined_path(root, "src/out_link", AllowMissing::No);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(*resolved, base / "outside.txt");
}

TEST_F(PathResolutionTest, RemovalTargetsNameTheLinkItself)
{
    auto dangling = resolve_removal_target(root, root, "src/dangling");
    ASSERT_TRUE(dangling) << dangling.error().to_string();
    EXPECT_EQ(dangling->path, root / "src/dangling");
    EXPECT_TRUE(dangling->is_symlink);

    auto out_link = resolve_removal_target(root, root, "src/out_link");
    ASSERT_TRUE(out_link);
    EXPECT_EQ(out_link->path, root / "src/out_link");

    auto missing = resolve_removal_target(root, root, "src/none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, PathResolveErrorKind::NotFound);
}

TEST(RelativePaths, DisplayAndSlashKeys)
{
    EXPECT_EQ(relative_display_path("/w/app", "/w/app"), ".");
    EXPECT_EQ(relative_display_path("/w/app/src/a.txt", "/w/app"), "src/a.txt");
    EXPECT_EQ(relative_display_path("/w/app2/a.txt", "/w/app"), "/w/app2/a.txt");
    EXPECT_EQ(relative_slash_path("/w/app/a/./b", "/w/app"), std::optional<std::string>("a/b"));
    EXPECT_EQ(relative_slash_path("/w/app", "/w/app"), std::optional<std::string>(""));
    EXPECT_EQ(relative_slash_path("/w/other/x", "/w/app"), std::nullopt);
}

// The gate's form, as it judges a write: missing targets may be named, but links out of the
// workspace, dangling links and blank texts are refused.
TEST(PathResolution, RelaxedResolution)
{
    platform_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path app = base / "app";
    fs::create_directories(app / "src");
    fs::create_directories(base / "outside");
    fs::create_symlink(base / "outside", app / "escape");
    fs::create_symlink(app / "missing-target", app / "dangling");
    const std::string root = app.string();

    struct Case {
        std::string_view name, path;
        std::optional<std::string> expected; // relative to the base; nothing for an error
        std::string_view error;
    };
    const Case cases[] = {
        {"existing", "src", "app/src", ""},
        {"missing file below missing folder", "new/dir/../file.txt", "app/new/file.txt", ""},
        {"sibling outside", "../sibling/x.txt", std::nullopt, "path `../sibling/x.txt` resolves outside the workspace root `"},
        {"link out of the workspace", "escape/f", std::nullopt, "path `escape/f` resolves outside the workspace root `"},
        {"dangling link", "dangling", std::nullopt, "could not resolve `dangling`: `"},
        {"blank", " \t", std::nullopt, "path is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto resolved = resolve_path_relaxed(root, fs::path(root), c.path);
        if (c.expected) {
            ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
            EXPECT_EQ(resolved->path, base / *c.expected);
            EXPECT_EQ(resolved->canonical_root, app);
        } else {
            ASSERT_FALSE(resolved.has_value());
            EXPECT_TRUE(resolved.error().to_string().starts_with(c.error)) << resolved.error().to_string();
        }
    }
    EXPECT_EQ(relative_slash_path(app / "a" / "b", app), "a/b");
    EXPECT_EQ(relative_slash_path(app, app), "");
    EXPECT_EQ(relative_slash_path(base / "app2", app), std::nullopt);
}

} // namespace
} // namespace vaziror_ururu::files
