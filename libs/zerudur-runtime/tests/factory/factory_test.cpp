#include "zerudur_runtime/factory/role_catalogue.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/factory/session_log.h"
#include "zerudur_runtime/factory/spawn_error.h"
#include "zerudur_runtime/root/offload_reclaim.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace zerudur_runtime::factory {
namespace {

const std::string kUuid = "0192f0a4-7b3c-7d2e-8f10-aabbccddeeff";

platform::Uuid uuid()
{
    return platform::parse_uuid(kUuid).value();
}

TEST(SessionHandle, ReadsTheUuidByPositionFromTheEnd)
{
    struct Case {
        std::string_view name;
        std::string text;
        bool has_uuid;
    };
    std::string upper = kUuid;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {"tav", "tav-" + kUuid, true},
        {"hyphenated label", "design-verifier-scope-creep-" + kUuid, true},
        {"empty label", "-" + kUuid, true},
        {"upper-case uuid", "tav-" + upper, true},
        {"bare uuid", kUuid, false},
        {"underscore separator", "tav_" + kUuid, false},
        {"trailing space", "tav-" + kUuid + " ", false},
        {"trailing newline", "tav-" + kUuid + "\n", false},
        {"missing group hyphen", "tav-0192f0a4x7b3c-7d2e-8f10-aabbccddeeff", false},
        {"non-hex digit", "tav-0192f0a4-7b3c-7d2e-8f10-aabbccddeefg", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = session_uuid_from_handle(c.text);
        ASSERT_EQ(task.has_value(), c.has_uuid);
        if (task) {
            EXPECT_EQ(task->value, uuid());
        }
    }
    const zerudur_events::TaskId task {uuid()};
    EXPECT_EQ(tav_session_handle(task), "tav-" + kUuid);
    EXPECT_EQ(session_uuid_from_handle(tav_session_handle(task)), task);
}

// Prompts that echo what was asked for, so each test can see how the prompt was composed.
class RecordingPrompts final : public RolePrompts {
public:
    std::string compose_role_prompt(std::string_view label, bool one_shot) const override
    {
        const bool preamble = one_shot || label != "observer";
        return fmt::format("{}agents/{}.md", preamble ? (one_shot ? "[one-shot]" : "[persistent]") : "", label);
    }
    std::string tav_system_prompt() const override { return "tav.md"; }
    std::string one_shot_system_prompt(std::string_view role_text) const override
    {
        return fmt::format("[one-shot]{}", role_text);
    }
};

TEST(RoleCatalogue, BuiltInRolesFollowTheTable)
{
    RecordingPrompts prompts;
    ASSERT_EQ(role_catalogue().size(), 31u);
    for (std::size_t index = 0; index < role_catalogue().size(); ++index) {
        const auto& entry = role_catalogue()[index];
        EXPECT_EQ(static_cast<std::size_t>(entry.role), index);
        EXPECT_EQ(entry.label, zerudur_events::schema::slug(entry.role));
    }

    auto spec = role_prompt_and_label(prompts, AgentRole::PlanReviewerIndustryStandards, uuid(), true);
    EXPECT_EQ(spec.label().size(), 32u);
    EXPECT_EQ(spec.handle, "plan-reviewer-industry-standards-" + kUuid);
    EXPECT_EQ(spec.model_role, ModelRole::PlanReviewer);
    EXPECT_EQ(spec.sender_role, SenderRole::Worker);
    EXPECT_EQ(spec.agent_role, 25);
    EXPECT_EQ(spec.system_prompt, "[one-shot]agents/plan-reviewer-industry-standards.md");

    auto persistent = role_prompt_and_label(prompts, AgentRole::PlanReviewerIndustryStandards, uuid(), false);
    EXPECT_EQ(persistent.system_prompt, "[persistent]agents/plan-reviewer-industry-standards.md");
    persistent.system_prompt = spec.system_prompt;
    persistent.one_shot = true;
    EXPECT_EQ(persistent, spec);

    EXPECT_EQ(role_prompt_and_label(prompts, AgentRole::Observer, uuid(), false).system_prompt, "agents/observer.md");
    EXPECT_EQ(role_prompt_and_label(prompts, AgentRole::Planner, uuid(), false).sender_role, SenderRole::Planner);
    EXPECT_EQ(role_prompt_and_label(prompts, AgentRole::UiDesigner, uuid(), false).model_role, ModelRole::UiDesigner);
}

TEST(RoleCatalogue, RootAssistantAndCustomAgents)
{
    RecordingPrompts prompts;
    auto tav = tav_role_spec(prompts, uuid());
    EXPECT_EQ(tav.handle, "tav-" + kUuid);
    EXPECT_EQ(tav.system_prompt, "tav.md");
    EXPECT_EQ(tav.sender_role, SenderRole::Tav);
    EXPECT_EQ(tav.model_role, ModelRole::Tav);
    EXPECT_EQ(tav.agent_role, kNoBuiltInRole);
    EXPECT_FALSE(tav.one_shot);
    EXPECT_EQ(tav.label(), "tav");

    auto without_tools = custom_agent_role_spec(prompts, {"reviewer-x", std::nullopt, "Review things."}, uuid());
    EXPECT_EQ(without_tools.handle, "reviewer-x-" + kUuid);
    EXPECT_EQ(without_tools.label(), "reviewer-x");
    EXPECT_EQ(without_tools.tool_allowlist, std::nullopt);
    EXPECT_EQ(without_tools.system_prompt, "[one-shot]Review things.");
    EXPECT_EQ(without_tools.model_role, ModelRole::CustomAgent);
    EXPECT_TRUE(without_tools.one_shot);

    auto with_tools = custom_agent_role_spec(prompts, {"r", std::vector<std::string> {"Read", "Grep"}, ""}, uuid());
    EXPECT_EQ(with_tools.tool_allowlist, (std::vector<std::string> {"Read", "Grep"}));
}

TEST(RoleCatalogue, WorkflowOfASessionSpec)
{
    RecordingPrompts prompts;
    struct Case {
        std::string_view name;
        SessionRoleFields fields;
        std::optional<std::string> workflow; // "<self>" for the session's own handle
    };
    const Case cases[] = {
        {"leader is its own workflow", {AgentRole::Leader, false, "group", "parent"}, "<self>"},
        {"orchestrator is its own workflow", {AgentRole::Orchestrator, false, std::nullopt, std::nullopt}, "<self>"},
        {"group key first", {AgentRole::Implementer, false, "group", "parent"}, "group"},
        {"then the parent", {AgentRole::Implementer, false, std::nullopt, "parent"}, "parent"},
        {"else none", {AgentRole::Implementer, true, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = role_spec_for_session(prompts, c.fields, uuid());
        EXPECT_EQ(spec.workflow, c.workflow == "<self>" ? std::optional(spec.handle) : c.workflow);
        EXPECT_EQ(spec.parent_handle, c.fields.parent_handle);
        EXPECT_EQ(spec.observation_group, c.fields.observation_group);
        EXPECT_EQ(spec.delegation_depth, 0);
    }
}

TEST(SpawnError, TextsAndCauses)
{
    auto cause = platform::make_cause("disk on fire");
    struct Case {
        std::string_view name;
        SpawnError error;
        std::string text;
        bool has_cause;
    };
    const Case cases[] = {
        {"child store", SpawnError::child_store(kStepOpenDormantLogWriter, cause),
         "creating the child task store: open dormant session log writer", true},
        {"mechanism without source", SpawnError::mechanism("factory is gone"), "spawn mechanism failed: factory is gone", false},
        {"mechanism with source", SpawnError::mechanism("join failed", cause), "spawn mechanism failed: join failed", true},
        {"unbound role", SpawnError::unbound_role("designer"), "designer has no model bound — bind it in Settings", false},
        {"depth limit", SpawnError::depth_limit(3),
         "delegation depth limit reached (3 of 3): this agent may not spawn further subagents — do the remaining work "
         "directly and report back",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.text);
        EXPECT_EQ(c.error.cause != nullptr, c.has_cause);
    }
    EXPECT_EQ(StandupError::scope_paused("project p is paused by you", FenceKind::HostAdmission).to_string(),
              "the standup was fenced: project p is paused by you");
    EXPECT_NE(StandupError::scope_paused("m", FenceKind::HostAdmission).debug_string().find("HostAdmission"), std::string::npos);
    EXPECT_EQ((StandupError {StandupErrorKind::ResumeTargetGone, "leader-x"}).to_string(),
              "the Leader selected for resume no longer exists: leader-x");
}

zerudur_events::schema::EventPayload title(std::string text)
{
    return zerudur_events::schema::EventPayload(zerudur_events::schema::SessionTitleSet {"s", std::move(text)});
}

TEST(SessionLog, DormantWriterBatchAndMail)
{
    platform_test::TempDir dir;
    const zerudur_events::TaskId task {uuid()};

    // A task folder that is a file cannot hold a log.
    std::filesystem::create_directories(dir.path() / "blocked");
    { std::ofstream(zerudur_events::store::task_log_dir(dir.path() / "blocked", task)) << "x"; }
    auto refused = open_dormant_log(dir.path() / "blocked", task);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "creating the child task store: open dormant session log writer");
    EXPECT_NE(refused.error().cause, nullptr);

    std::filesystem::create_directories(zerudur_events::store::task_log_dir(dir.path(), task));
    auto log = open_dormant_log(dir.path(), task);
    ASSERT_TRUE(log.has_value()) << log.error().to_string();
    const auto& writer = log->writer;
    EXPECT_TRUE(append_event_batch(writer, "tav-" + kUuid, {}).has_value());
    ASSERT_TRUE(append_event_batch(writer, "tav-" + kUuid, {title("one"), title("two")}).has_value());
    auto events = writer.read_kind_in_range("session.title.set", 1, 100);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->at(0).actor_id, "tav-" + kUuid);

    // The first failure ends the batch: what came before stays, nothing after is written.
    std::vector<zerudur_events::schema::EventPayload> batch {title("three"),
                                                             zerudur_events::schema::Unrecognized {"{}"}, title("four")};
    EXPECT_FALSE(append_event_batch(writer, "tav-" + kUuid, std::move(batch)).has_value());
    events = writer.read_kind_in_range("session.title.set", 1, 100);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->size(), 3u);
    EXPECT_EQ(writer.last_seq(), 3);

    // Mail is read after a position, through the caller's own reader.
    ASSERT_TRUE(writer.append(zerudur_events::schema::AgentMessage {}, "leader-" + kUuid).has_value());
    ASSERT_TRUE(writer.append(zerudur_events::schema::AgentMessage {}, "leader-" + kUuid).has_value());
    auto reader = zerudur_events::reader::EventReader::open(writer.path());
    ASSERT_TRUE(reader.has_value());
    auto mail = read_bus_mail_blocking(*reader, 4);
    ASSERT_TRUE(mail.has_value());
    ASSERT_EQ(mail->size(), 1u);
    EXPECT_EQ(mail->front().seq, 5);
}

TEST(OffloadReclaim, OnlyARootSessionsBlobsArePurged)
{
    platform_test::TempDir dir;
    const zerudur_events::TaskId task {uuid()};
    const auto folder = zerudur_events::store::task_log_dir(dir.path(), task);
    std::filesystem::create_directories(folder);
    const std::string content = "a large tool result";
    auto blob = zerudur_events::offload::write_offload_blob(folder, std::as_bytes(std::span(content)));
    ASSERT_TRUE(blob.has_value());

    root::reclaim_root_offloads(dir.path(), task, std::string("leader-" + kUuid));
    EXPECT_TRUE(zerudur_events::offload::read_offload_blob(folder, blob->offload_ref).has_value());
    root::reclaim_root_offloads(dir.path(), task, std::nullopt);
    EXPECT_FALSE(zerudur_events::offload::read_offload_blob(folder, blob->offload_ref).has_value());
}

} // namespace
} // namespace zerudur_runtime::factory
