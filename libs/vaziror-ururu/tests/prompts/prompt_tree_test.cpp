// The program's own prompt tree: the build embedded exactly the files of libs/vaziror-ururu/prompts,
// every document a session can ask for is there with its fixed headings, sentences and placeholders,
// and the assembled prompts have the shape sessions rely on. Single-threaded, except where noted.
#include "vaziror_ururu/prompts/prompt_assembly.h"
#include "vaziror_ururu/prompts/prompt_tree.h"

#include "prompts/test_tree.h"

#include "platform/utf8.h"
#include "platform_test/source_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace vaziror_ururu::prompts {
namespace {

constexpr std::array<std::string_view, 31> kRoleSlugs = {
    "adjudicator",
    "all-rounder",
    "audit-runner",
    "auditor",
    "bug-hunter",
    "cheap-coder",
    "design-reviewer",
    "design-verifier-gaps",
    "design-verifier-scope-creep",
    "designer",
    "detective",
    "documenter",
    "explorer",
    "implementer",
    "inspector",
    "leader",
    "observer",
    "orchestrator",
    "party-pooper",
    "plan-reviewer-contracts",
    "plan-reviewer-gaps",
    "plan-reviewer-industry-standards",
    "plan-reviewer-overengineering",
    "plan-verifier-gaps",
    "plan-verifier-scope-creep",
    "planner",
    "researcher",
    "tester",
    "ui-designer",
    "verifier",
    "workflow-reviewer",
};

// Phase file stems in tree order, with the display names their headings use.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPhases = {{
    {"audit", "Audit"},
    {"design", "Design"},
    {"documentation", "Documentation"},
    {"exploration", "Exploration"},
    {"implementation", "Implementation"},
    {"integration", "Integration"},
    {"planning", "Planning"},
    {"review", "Review"},
    {"tests", "Tests"},
    {"verification", "Verification"},
}};

constexpr std::string_view kOpening = "You are an agent in Kestrovin — a multi-agent system that designs, builds, and\n"
                                      "verifies software under a human operator's direction.";
constexpr std::string_view kSummarySentence = "Before your final response, make one successful `RecordMemorySummary` call "
                                              "with a self-contained digest of no more than 300 tokens.";

const embedded::EmbeddedEntry& tree() { return embedded_prompt_tree(); }

std::string text_of(std::string_view path)
{
    const auto text = embedded_prompt(tree(), path);
    EXPECT_TRUE(text.has_value()) << text.error().to_string();
    return text ? std::string(*text) : std::string {};
}

// "plan-reviewer-gaps" -> "PlanReviewerGaps"
std::string upper_camel(std::string_view slug)
{
    std::string name;
    bool capital = true;
    for (const char c : slug) {
        if (c == '-') {
            capital = true;
            continue;
        }
        name += capital ? static_cast<char>(c - 'a' + 'A') : c;
        capital = false;
    }
    return name;
}

// Every "{name}" in a text whose name is lower-case letters and dashes.
std::set<std::string> placeholders_in(std::string_view text)
{
    std::set<std::string> found;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        const auto close = text.find('}', open);
        if (close == std::string_view::npos)
            break;
        const auto name = text.substr(open, close - open + 1);
        if (name.size() > 2 && std::all_of(name.begin() + 1, name.end() - 1, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
            found.emplace(name);
    }
    return found;
}

std::vector<std::string> lines_of(std::string_view text)
{
    std::vector<std::string> lines;
    std::istringstream stream {std::string(text)};
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

TEST(PromptTree, EmbedsExactlyTheSourceFolderByteForByte)
{
    const auto folder = platform_test::source_dir() / "libs" / "vaziror-ururu" / "prompts";
    std::map<std::string, std::string> on_disk;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        on_disk[entry.path().lexically_relative(folder).generic_string()] = std::string(std::istreambuf_iterator<char>(file), {});
    }
    const auto embedded = embedded::test::tree_files(tree());
    const std::map<std::string, std::string> embedded_files(embedded.begin(), embedded.end());
    EXPECT_EQ(embedded_files, on_disk);
    // Tree order is path order, so the phase blocks come out sorted.
    EXPECT_TRUE(std::ranges::is_sorted(embedded, {}, &std::pair<std::string, std::string>::first));
}

TEST(PromptTree, HoldsEveryDocumentASessionCanAskForAndNothingElse)
{
    std::set<std::string> expected = {"core.md", "lifecycle/one-shot.md", "lifecycle/persistent.md", "tav.md"};
    for (const auto slug : kRoleSlugs)
        expected.insert(role_prompt_path(slug));
    for (const auto& [stem, display] : kPhases)
        expected.insert("phases/" + std::string(stem) + ".md");

    std::set<std::string> embedded;
    for (const auto& [path, contents] : embedded::test::tree_files(tree())) {
        embedded.insert(path);
        EXPECT_TRUE(embedded_prompt(tree(), path).has_value()) << path << " is not valid UTF-8";
    }
    EXPECT_EQ(embedded, expected);
}

TEST(PromptTree, CoreSectionHasItsOpeningEnvironmentListAndSections)
{
    const auto core = text_of(kCorePrompt);
    EXPECT_TRUE(core.starts_with(kOpening));

    const auto lines = lines_of(core);
    const auto environment = std::ranges::find(lines, "## Environment");
    ASSERT_NE(environment, lines.end());
    // The list: the timestamp line, then the three placeholder lines in order.
    const std::vector<std::string> list(environment + 2, std::min(environment + 6, lines.end()));
    ASSERT_EQ(list.size(), 4U);
    EXPECT_TRUE(list[0].starts_with("- ") && list[0].find("timestamp") != std::string::npos) << list[0];
    EXPECT_EQ(list[1], "{workspace-context}");
    EXPECT_EQ(list[2], "- Operating system: {os}");
    EXPECT_EQ(list[3], "{home-context}");

    std::vector<std::string> sections;
    for (const auto& line : lines)
        if (line.starts_with("## "))
            sections.push_back(line.substr(3));
    const std::vector<std::string> expected = {"Environment", "How Kestrovin works", "Anti-theater", "Phases and quality gates",
                                               "Autonomy",    "Memory",              "Collaboration", "Integrity",
                                               "Security",    "Tools"};
    EXPECT_EQ(sections, expected);

    const auto tools = core.substr(core.find("## Tools"));
    EXPECT_NE(tools.find("`{scratch}`"), std::string::npos);
    EXPECT_NE(tools.find("`Delete`"), std::string::npos);
    EXPECT_EQ(placeholders_in(core), (std::set<std::string> {"{workspace-context}", "{os}", "{home-context}", "{scratch}"}));
}

TEST(PromptTree, RoleLifecycleAndPhaseDocumentsOpenWithTheirHeadingsAndHoldOnlyTheirPlaceholders)
{
    struct Case {
        std::string path;
        std::string heading;
        std::set<std::string> placeholders {};
    };
    std::vector<Case> cases = {
        {"tav.md", "# Your role: Tav"},
        {"lifecycle/one-shot.md", "## Your session"},
        {"lifecycle/persistent.md", "## Your session"},
    };
    for (const auto slug : kRoleSlugs) {
        Case c {.path = role_prompt_path(slug), .heading = "# Your role: " + upper_camel(slug)};
        if (slug == "tester")
            c.placeholders = {"{workspace}", "{scratch}"};
        if (slug == "all-rounder")
            c.placeholders = {"{scratch}"};
        cases.push_back(c);
    }
    for (const auto& [stem, display] : kPhases)
        cases.push_back({.path = "phases/" + std::string(stem) + ".md", .heading = "## Current phase: " + std::string(display)});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto text = text_of(c.path);
        EXPECT_EQ(lines_of(text).at(0), c.heading);
        EXPECT_EQ(placeholders_in(text), c.placeholders);
    }
    EXPECT_EQ(upper_camel("plan-reviewer-industry-standards"), "PlanReviewerIndustryStandards");
}

TEST(PromptTree, LifecycleAndRootAssistantTextsCarryTheirFixedRules)
{
    const auto one_shot = text_of(kOneShotLifecyclePrompt);
    EXPECT_NE(one_shot.find(kSummarySentence), std::string::npos);

    const auto persistent = text_of(kPersistentLifecyclePrompt);
    for (const auto* rule : {"`ReleaseClaim`", "`[observer · <kind>]`", "directive", "coordination"})
        EXPECT_NE(persistent.find(rule), std::string::npos) << rule;

    const auto tav = text_of(kTavPrompt);
    for (const auto* part : {"## Your job", "## Sibling Tav sessions", "`SendMessage`", "`human`", "`AskUserQuestion`", "`ListAgents`", "`Agent`"})
        EXPECT_NE(tav.find(part), std::string::npos) << part;
}

TEST(PromptTree, AssemblesEveryRoleInBothLifecyclesAndTheRootAssistant)
{
    for (const auto slug : kRoleSlugs) {
        for (const auto lifecycle : {SessionLifecycle::OneShot, SessionLifecycle::Persistent}) {
            SCOPED_TRACE(std::string(slug) + (lifecycle == SessionLifecycle::OneShot ? " one-shot" : " persistent"));
            const auto prompt = role_system_prompt(tree(), slug, lifecycle);
            ASSERT_TRUE(prompt.has_value()) << prompt.error().to_string();
            EXPECT_TRUE(prompt->starts_with(kOpening));
            EXPECT_NE(prompt->find(kProjectWorkspaceLine), std::string::npos);
            EXPECT_EQ(prompt->find(kRootWorkspaceLine), std::string::npos);
            EXPECT_EQ(prompt->find("{workspace-context}"), std::string::npos);
            const bool has_lifecycle = lifecycle == SessionLifecycle::OneShot || slug != kObserverRole;
            EXPECT_EQ(prompt->find("## Your session") != std::string::npos, has_lifecycle);
            EXPECT_EQ(prompt->find(kSummarySentence) != std::string::npos, lifecycle == SessionLifecycle::OneShot);
            // The role section closes the prompt, and exactly one blank line comes before it.
            const auto role_text = std::string(platform::trim_unicode_whitespace(text_of(role_prompt_path(slug))));
            EXPECT_TRUE(prompt->ends_with("\n\n" + role_text));
            EXPECT_EQ(prompt->find("\n\n\n"), std::string::npos);
        }
    }
    const auto tav = tav_system_prompt(tree());
    ASSERT_TRUE(tav.has_value()) << tav.error().to_string();
    EXPECT_TRUE(tav->starts_with(kOpening));
    EXPECT_NE(tav->find(kRootWorkspaceLine), std::string::npos);
    EXPECT_EQ(tav->find("## Your session"), std::string::npos);
    EXPECT_NE(tav->find("\n\n# Your role: Tav\n"), std::string::npos);
}

// Two threads make the first call at once; both get the one list.
TEST(PhaseBlocks, AreTheTenPhasesInTreeOrderSharedForTheProcess)
{
    const std::expected<std::vector<PhaseBlock>, PromptError>* seen[2] = {};
    {
        std::jthread first([&] { seen[0] = &phase_blocks(); });
        std::jthread second([&] { seen[1] = &phase_blocks(); });
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &phase_blocks());

    const auto& blocks = phase_blocks();
    ASSERT_TRUE(blocks.has_value()) << blocks.error().to_string();
    ASSERT_EQ(blocks->size(), kPhases.size());
    for (std::size_t index = 0; index < kPhases.size(); ++index) {
        SCOPED_TRACE(kPhases[index].first);
        EXPECT_EQ((*blocks)[index].name, kPhases[index].first);
        EXPECT_EQ((*blocks)[index].text, text_of("phases/" + std::string(kPhases[index].first) + ".md"));
    }
}

} // namespace
} // namespace vaziror_ururu::prompts
