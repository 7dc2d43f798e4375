#include "zerudur_automode/gate/path_resolution.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform_test/temp_dir.h"

namespace zerudur_automode::gate {
namespace {

namespace fs = std::filesystem;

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
        auto resolved = resolve_path_relaxed(root, root, c.path);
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
} // namespace zerudur_automode::gate
