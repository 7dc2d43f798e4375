// Path lookups in an embedded folder tree; single-threaded.
#include "vaziror_ururu/embedded/embedded_tree.h"

#include <gtest/gtest.h>

#include <optional>

namespace vaziror_ururu::embedded {
namespace {

using K = EmbeddedEntryKind;

constexpr EmbeddedEntry kDeep[] = {{K::File, "phases/extra/deep.md", "deep", nullptr, 0}};
constexpr EmbeddedEntry kPhases[] = {
    {K::File, "phases/audit.md", "audit", nullptr, 0},
    {K::Folder, "phases/extra", {}, kDeep, 1},
};
constexpr EmbeddedEntry kRootEntries[] = {
    {K::File, "core.md", "core", nullptr, 0},
    {K::Folder, "phases", {}, kPhases, 2},
};
constexpr EmbeddedEntry kTree {K::Folder, "", {}, kRootEntries, 2};

TEST(EmbeddedTree, LooksUpFilesAndFoldersAsPaths)
{
    struct Case {
        std::string_view name, path;
        std::optional<std::string_view> found; // the entry's own path
    };
    const Case cases[] = {
        {"root file", "core.md", "core.md"},
        {"folder", "phases", "phases"},
        {"folder with a trailing slash", "phases/", "phases"},
        {"file in a folder", "phases/audit.md", "phases/audit.md"},
        {"doubled slash", "phases//audit.md", "phases/audit.md"},
        {"dot component", "./phases/./audit.md", "phases/audit.md"},
        {"two levels down", "phases/extra/deep.md", "phases/extra/deep.md"},
        {"sub-folder", "phases/extra", "phases/extra"},
        {"missing file", "missing.md", std::nullopt},
        {"file name without its folder", "audit.md", std::nullopt},
        {"below a file", "core.md/x", std::nullopt},
        {"prefix of a name", "phase", std::nullopt},
        {"empty path", "", std::nullopt},
        {"only slashes", "//", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* entry = embedded_tree_get_entry(kTree, c.path);
        if (!c.found) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->path, *c.found);
    }
}

TEST(EmbeddedTree, EntriesCarryTheirKindContentsAndChildren)
{
    const auto* folder = embedded_tree_get_entry(kTree, "phases");
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->is_folder());
    ASSERT_EQ(folder->entries().size(), 2U);
    EXPECT_EQ(folder->entries()[0].file_name(), "audit.md");
    EXPECT_EQ(folder->entries()[1].file_name(), "extra");

    const auto* file = embedded_tree_get_entry(kTree, "phases/extra/deep.md");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->is_file());
    EXPECT_EQ(file->contents, "deep");
    EXPECT_TRUE(file->entries().empty());
}

} // namespace
} // namespace vaziror_ururu::embedded
