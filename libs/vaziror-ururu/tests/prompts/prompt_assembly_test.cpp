// Prompt assembly over small hand-made trees: section order and separators, the two workspace
// lines, the lifecycle rules, and the defect texts of a damaged tree. Single-threaded.
#include "vaziror_ururu/prompts/prompt_assembly.h"

#include "prompts/test_tree.h"

#include <gtest/gtest.h>

#include <functional>

namespace vaziror_ururu::prompts {
namespace {

using embedded::EmbeddedEntry;
using embedded::test::TestTree;
using embedded::test::TreeFiles;

// A core section that ends in white space, U+3000 among it, so the trim is visible.
TreeFiles small_tree()
{
    return {
        {"core.md", "Core.\n{workspace-context}\n \t\xe3\x80\x80\n\n"},
        {"lifecycle/one-shot.md", "\n  One-shot.\n\n"},
        {"lifecycle/persistent.md", "Persistent."},
        {"tav.md", "Tav."},
        {"agents/leader.md", "\n\nLeader.\n  "},
        {"agents/observer.md", "Observer."},
    };
}

const std::string kProjectCore = "Core.\n" + std::string(kProjectWorkspaceLine);
const std::string kRootCore = "Core.\n" + std::string(kRootWorkspaceLine);

TEST(PromptAssembly, JoinsTrimmedSectionsWithOneBlankLine)
{
    const TestTree tree(small_tree());
    const auto& root = tree.root();
    struct Case {
        std::string_view name;
        std::function<std::expected<std::string, PromptError>()> assemble;
        std::string expected;
    };
    const Case cases[] = {
        {"root assistant: machine-wide line, no lifecycle", [&] { return tav_system_prompt(root); }, kRootCore + "\n\nTav."},
        {"persistent role", [&] { return role_system_prompt(root, "leader", SessionLifecycle::Persistent); },
         kProjectCore + "\n\nPersistent.\n\nLeader."},
        {"one-shot role", [&] { return role_system_prompt(root, "leader", SessionLifecycle::OneShot); },
         kProjectCore + "\n\nOne-shot.\n\nLeader."},
        {"persistent observer has no lifecycle", [&] { return role_system_prompt(root, "observer", SessionLifecycle::Persistent); },
         kProjectCore + "\n\nObserver."},
        {"one-shot observer", [&] { return role_system_prompt(root, "observer", SessionLifecycle::OneShot); },
         kProjectCore + "\n\nOne-shot.\n\nObserver."},
        {"custom agent's instructions trimmed", [&] { return one_shot_system_prompt(root, "\n\n  Custom steps.\n\n"); },
         kProjectCore + "\n\nOne-shot.\n\nCustom steps."},
        {"compose with a given lifecycle text", [&] { return compose_prompt(root, PromptAudience::RootAssistant, " Life. ", " Role "); },
         kRootCore + "\n\nLife.\n\nRole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prompt = c.assemble();
        ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
        EXPECT_EQ(*prompt, c.expected);
    }
}

TEST(PromptAssembly, AMissingOrMalformedDocumentIsNamedAndNothingIsAssembled)
{
    struct Case {
        std::string_view name;
        TreeFiles files;
        std::function<std::expected<std::string, PromptError>(const EmbeddedEntry&)> assemble;
        std::string expected;
    };
    const auto without = [](std::string_view path) {
        auto files = small_tree();
        std::erase_if(files, [&](const auto& file) { return file.first == path; });
        return files;
    };
    const auto with = [](std::string path, std::string contents) {
        auto files = small_tree();
        files.emplace_back(std::move(path), std::move(contents));
        return files;
    };
    auto core_not_utf8 = small_tree();
    core_not_utf8[0].second = "Core \xc3\x28";
    const auto leader = [](const EmbeddedEntry& root) { return role_system_prompt(root, "leader", SessionLifecycle::Persistent); };
    const Case cases[] = {
        {"no core", without("core.md"), [](const EmbeddedEntry& root) { return tav_system_prompt(root); },
         "built-in agent prompt `core.md` is not embedded"},
        {"core not UTF-8", core_not_utf8, [](const EmbeddedEntry& root) { return tav_system_prompt(root); },
         "built-in agent prompt `core.md` is not valid UTF-8"},
        {"no root assistant", without("tav.md"), [](const EmbeddedEntry& root) { return tav_system_prompt(root); },
         "built-in agent prompt `tav.md` is not embedded"},
        {"no role file", small_tree(), [](const EmbeddedEntry& root) { return role_system_prompt(root, "planner", SessionLifecycle::OneShot); },
         "built-in agent prompt `agents/planner.md` is not embedded"},
        {"role file is a folder", with("agents/planner.md/inner.md", "x"),
         [](const EmbeddedEntry& root) { return role_system_prompt(root, "planner", SessionLifecycle::OneShot); },
         "built-in agent prompt `agents/planner.md` is not embedded"},
        {"role file not UTF-8", with("agents/planner.md", "\xff"),
         [](const EmbeddedEntry& root) { return role_system_prompt(root, "planner", SessionLifecycle::OneShot); },
         "built-in agent prompt `agents/planner.md` is not valid UTF-8"},
        {"no persistent lifecycle", without("lifecycle/persistent.md"), leader,
         "built-in agent prompt `lifecycle/persistent.md` is not embedded"},
        {"no one-shot lifecycle for a custom agent", without("lifecycle/one-shot.md"),
         [](const EmbeddedEntry& root) { return one_shot_system_prompt(root, "Custom."); },
         "built-in agent prompt `lifecycle/one-shot.md` is not embedded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestTree tree(c.files);
        const auto prompt = c.assemble(tree.root());
        ASSERT_FALSE(prompt.has_value());
        EXPECT_EQ(prompt.error().to_string(), c.expected);
    }

    // A persistent observer never reads the persistent lifecycle, so its absence does not matter.
    const TestTree no_persistent(without("lifecycle/persistent.md"));
    EXPECT_TRUE(role_system_prompt(no_persistent.root(), "observer", SessionLifecycle::Persistent).has_value());
}

TEST(PhaseBlocks, TakeTheFilesOfThePhasesFolderInTreeOrder)
{
    const TestTree tree({
        {"phases/b.md", "## Current phase: B\n"},
        {"phases/a.md", "## Current phase: A"},
        {"phases/sub/c.md", "passed over"},
        {"phases/.notes", "no extension"},
        {"core.md", "Core."},
    });
    const auto blocks = build_phase_blocks(tree.root());
    ASSERT_TRUE(blocks.has_value()) << blocks.error().to_string();
    const std::vector<PhaseBlock> expected = {
        {".notes", "no extension"},
        {"a", "## Current phase: A"},
        {"b", "## Current phase: B\n"},
    };
    EXPECT_EQ(*blocks, expected);
}

TEST(PhaseBlocks, ADamagedPhasesFolderIsNamed)
{
    struct Case {
        std::string_view name;
        TreeFiles files;
        std::string expected;
    };
    const Case cases[] = {
        {"no folder", {{"core.md", "Core."}}, "the `phases/` prompt directory is not embedded"},
        {"a file where the folder belongs", {{"phases", "not a folder"}}, "the `phases/` prompt directory is not embedded"},
        {"file stem not UTF-8", {{"phases/\xff.md", "text"}}, "phase block `phases/\xff.md` has no readable name"},
        {"contents not UTF-8", {{"phases/audit.md", "\xc0\xaf"}}, "phase block `phases/audit.md` is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TestTree tree(c.files);
        const auto blocks = build_phase_blocks(tree.root());
        ASSERT_FALSE(blocks.has_value());
        EXPECT_EQ(blocks.error().to_string(), c.expected);
    }
}

} // namespace
} // namespace vaziror_ururu::prompts
