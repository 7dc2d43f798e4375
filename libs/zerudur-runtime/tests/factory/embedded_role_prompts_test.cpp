// The production role prompts over the program's own prompt tree: every prompt the role catalogue
// can ask for is embedded, composed prompts follow the lifecycle preamble rules of `RolePrompts`,
// the session placeholders all get filled, and a tree missing a document fails creation with the
// document's defect text. Single-threaded.
#include "zerudur_runtime/factory/embedded_role_prompts.h"
#include "zerudur_runtime/factory/engine_assembly.h"

#include "platform/utf8.h"
#include "vaziror_ururu/prompts/prompt_tree.h"

#include "../../../vaziror-ururu/tests/prompts/test_tree.h"

#include <gtest/gtest.h>

namespace zerudur_runtime::factory {
namespace {

namespace prompts = vaziror_ururu::prompts;

constexpr std::string_view kOpening = "You are an agent in Kestrovin — a multi-agent system that designs, builds, and\n"
                                      "verifies software under a human operator's direction.";
constexpr std::string_view kOneShotRule = "Before your final response, make one successful `RecordMemorySummary` call";
constexpr std::string_view kLifecycleHeading = "\n\n## Your session\n";

std::shared_ptr<const EmbeddedRolePrompts> production_prompts()
{
    auto created = EmbeddedRolePrompts::create();
    if (!created) {
        ADD_FAILURE() << created.error().to_string();
        return nullptr;
    }
    return *created;
}

std::string trimmed_document(std::string_view path)
{
    const auto text = prompts::embedded_prompt(prompts::embedded_prompt_tree(), path);
    EXPECT_TRUE(text.has_value()) << path;
    return text ? std::string(platform::trim_unicode_whitespace(*text)) : std::string {};
}

TEST(EmbeddedRolePrompts, EveryCatalogueRoleComposesWithItsLifecyclePreamble)
{
    const auto store = production_prompts();
    ASSERT_TRUE(store);
    const auto session = platform::parse_uuid("0190c3f1-7b2a-7000-8000-000000000001");
    ASSERT_TRUE(session.has_value());
    for (const auto& entry : role_catalogue()) {
        for (const bool one_shot : {true, false}) {
            SCOPED_TRACE(std::string(entry.label) + (one_shot ? " one-shot" : " persistent"));
            const auto spec = role_spec_for_session(*store, SessionRoleFields {.agent_role = entry.role, .one_shot = one_shot}, *session);
            const auto& prompt = spec.system_prompt;
            EXPECT_TRUE(prompt.starts_with(kOpening));
            // One-shot: the one-shot preamble; persistent: the persistent one, except an observer's.
            const bool preamble = one_shot || entry.label != "observer";
            EXPECT_EQ(prompt.find(kLifecycleHeading) != std::string::npos, preamble);
            EXPECT_EQ(prompt.find(kOneShotRule) != std::string::npos, one_shot);
            EXPECT_EQ(prompt.find(trimmed_document(prompts::kPersistentLifecyclePrompt)) != std::string::npos, preamble && !one_shot);
            EXPECT_TRUE(prompt.ends_with("\n\n" + trimmed_document(prompts::role_prompt_path(entry.label))));
        }
    }
}

TEST(EmbeddedRolePrompts, RootAssistantAndCustomAgentPrompts)
{
    const auto store = production_prompts();
    ASSERT_TRUE(store);
    const auto session = platform::parse_uuid("0190c3f1-7b2a-7000-8000-000000000002");
    ASSERT_TRUE(session.has_value());

    const auto tav = tav_role_spec(*store, *session).system_prompt;
    EXPECT_TRUE(tav.starts_with(kOpening));
    EXPECT_NE(tav.find(prompts::kRootWorkspaceLine), std::string::npos);
    EXPECT_EQ(tav.find(kLifecycleHeading), std::string::npos);
    EXPECT_TRUE(tav.ends_with("\n\n" + trimmed_document(prompts::kTavPrompt)));

    const CustomAgentDefinition custom {.name = "lint-fixer", .tools = std::nullopt, .body = "\n\n  Fix lint warnings.\n\n"};
    const auto custom_prompt = custom_agent_role_spec(*store, custom, *session).system_prompt;
    EXPECT_NE(custom_prompt.find(prompts::kProjectWorkspaceLine), std::string::npos);
    EXPECT_NE(custom_prompt.find(kOneShotRule), std::string::npos);
    EXPECT_TRUE(custom_prompt.ends_with("\n\nFix lint warnings."));
}

TEST(EmbeddedRolePrompts, SessionPlaceholdersAreAllFilled)
{
    const auto store = production_prompts();
    ASSERT_TRUE(store);
    struct Case {
        std::string_view name;
        std::string prompt;
        std::optional<std::string> home;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"tester with a home folder", store->compose_role_prompt("tester", false), "/home/op",
         {"Your working directory is the project at /work/demo.", "the project at /work/demo:", "- Operating system: linux\n- Home directory: /home/op\n",
          "scratch folder `/work/demo/.kestrovin/scratch`", "in /work/demo/.kestrovin/scratch"}},
        // Without a home folder the Environment list keeps an empty line where it would be.
        {"all-rounder without one", store->compose_role_prompt("all-rounder", false), std::nullopt,
         {"- Operating system: linux\n\n\n## How Kestrovin works", "in /work/demo/.kestrovin/scratch"}},
        {"root assistant", store->tav_system_prompt(), "/home/op", {"There is no project path boundary", "- Home directory: /home/op"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filled = fill_prompt_placeholders(c.prompt, "/work/demo", "/work/demo/.kestrovin/scratch", c.home);
        for (const auto* placeholder : {"{workspace}", "{os}", "{scratch}", "{home-context}", "{workspace-context}"})
            EXPECT_EQ(filled.find(placeholder), std::string::npos) << placeholder;
        for (const auto& text : c.expected)
            EXPECT_NE(filled.find(text), std::string::npos) << text;
    }
}

TEST(EmbeddedRolePrompts, ATreeMissingADocumentFailsCreationWithItsDefectText)
{
    const auto all = vaziror_ururu::embedded::test::tree_files(prompts::embedded_prompt_tree());
    for (const std::string missing : {"agents/bug-hunter.md", "tav.md", "lifecycle/persistent.md", "core.md"}) {
        SCOPED_TRACE(missing);
        auto files = all;
        ASSERT_EQ(std::erase_if(files, [&](const auto& file) { return file.first == missing; }), 1U);
        const vaziror_ururu::embedded::test::TestTree tree(files);
        const auto created = EmbeddedRolePrompts::create(tree.root());
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error().to_string(), "built-in agent prompt `" + missing + "` is not embedded");
    }
    const vaziror_ururu::embedded::test::TestTree complete(all);
    EXPECT_TRUE(EmbeddedRolePrompts::create(complete.root()).has_value());
}

} // namespace
} // namespace zerudur_runtime::factory
