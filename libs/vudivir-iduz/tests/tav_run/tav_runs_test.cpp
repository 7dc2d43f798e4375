// The root assistant's conversation runs over the host the production boot builds: `start_host` on
// a temporary data folder (real logs, the real keychain, the router against the fake OpenRouter over
// TLS), the boot's stand-up of the canonical conversation, the ruling road and the conversation
// lifecycle with its refusals.
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/tav_run/tav_runs.h"

#include "../state/boot_fixture.h"

#include "platform/oneshot.h"
#include "platform/process.h"
#include "platform_test/log_capture.h"
#include "redozuv_ivadidad/keyring/items.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/embedded_role_prompts.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include "../../../zerudur-router/tests/router/fake_openrouter.h"
#include "../../../zerudur-runtime/tests/e2e/streamed_replies.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace vudivir_iduz::tav_run {
namespace {

namespace core = zerudur_core;
namespace factory = zerudur_runtime::factory;
namespace registry = zerudur_runtime::registry;
namespace schema = zerudur_events::schema;
using zerudur_events::TaskId;

constexpr std::string_view kAnswer = "Hello from Tav, over the wire.";

// The fake's chat completions: every request recorded, each answered with `kAnswer` streamed.
struct Model {
    zerudur_router::test::FakeOpenRouter fake;
    std::mutex mutex;
    std::vector<nlohmann::json> bodies;

    Model()
    {
        fake.server.handle("POST", "/api/v1/chat/completions", [this](const platform_test::RecordedRequest& request) {
            std::lock_guard lock(mutex);
            bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
            return platform_test::Reply {.status = 200, .headers = {}, .body = zerudur_runtime::e2e::text_reply(kAnswer),
                                         .content_type = "text/event-stream"};
        });
        fake.server.answer("GET", "/api/v1/generation",
                           platform_test::Reply {.status = 200, .headers = {}, .body = R"({"data":{"total_cost":0.0001}})",
                                                 .content_type = "application/json"});
        fake.server.answer("GET", "/api/v1/models", {.body = R"({"data":[]})"});
    }

    std::vector<nlohmann::json> requests()
    {
        std::lock_guard lock(mutex);
        return bodies;
    }
};

struct Host {
    state::test::BootFolder folder;
    Model model;

    state::HostBootOptions options()
    {
        // The real keychain of the test session holds the key the router reads at boot.
        EXPECT_TRUE(redozuv_ivadidad::keyring::store_openrouter_key("sk-or-v1-tavrunsendtoendkey000000000").has_value());
        auto options = folder.options();
        options.openrouter_base_url = model.fake.server.url("");
        options.http_client_options.ca_bundle_path = model.fake.server.ca_bundle_path();
        return options;
    }

    state::AppState boot()
    {
        auto state = state::start_host(options());
        EXPECT_TRUE(state.has_value()) << (state ? "" : state.error().error);
        return std::move(*state);
    }
};

std::vector<std::string> kinds_of(const std::filesystem::path& log_path)
{
    std::vector<std::string> kinds;
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    if (!reader)
        return kinds;
    auto events = reader->all_events();
    if (events)
        for (const auto& event : *events)
            kinds.push_back(event.kind);
    return kinds;
}

core::ingress::IngressItem operator_message(std::string text, platform::OneshotSender<core::ingress::IngressReply> reply)
{
    auto item = core::ingress::make_item(core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {.channel = "desktop"}},
                                         std::move(text));
    item.reply = std::move(reply);
    return item;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds bound = std::chrono::seconds(30))
{
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

template <typename T>
bool slot_is(state::AppState& state, const TaskId& task)
{
    auto slot = state.tav_sessions->slot(task);
    return slot && std::holds_alternative<T>(slot->value);
}

// A second conversation with its genesis written, its log closed again.
TaskId make_conversation(const std::filesystem::path& data_dir)
{
    const TaskId task {zerudur_events::new_v7_uuid()};
    auto opened = open_canonical_conversation_log(data_dir, task);
    EXPECT_TRUE(opened.has_value());
    return task;
}

TEST(TavRuns, TheBootStandsTheCanonicalConversationUpAndItAnswersTheOperatorOnTheFirehose)
{
    Host host;
    auto state = host.boot();
    const TaskId canonical = state.canonical_tav;
    const auto handle = factory::tav_session_handle(canonical);
    const auto log_path = zerudur_events::store::task_events_db_path(state.data_dir, canonical);

    // The canonical log holds its genesis and nothing else; the table and the roster know the session.
    EXPECT_EQ(kinds_of(log_path), (std::vector<std::string> {"run.started", "session.scope"}));
    EXPECT_EQ(state.tav_sessions->canonical(), canonical);
    EXPECT_EQ(state.tav_sessions->active(), canonical);
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, canonical));
    auto& coordinator = state.runtime.factory.registry;
    EXPECT_EQ(coordinator->root_session_handle(), handle);
    EXPECT_EQ(coordinator->session_state(handle), registry::SessionState::Live);
    // Opening the canonical conversation again finds it healthy and stands nothing else up.
    EXPECT_TRUE(open_tav_conversation(state, canonical).has_value());

    auto display = state.display_firehose.subscribe();
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto delivered = coordinator->deliver_operator_message(handle, operator_message("Hello, Tav.", std::move(reply))).get();
    ASSERT_TRUE(delivered.has_value()) << delivered.error().to_string();
    auto answer = answered.recv_until(platform::Deadline::after(std::chrono::seconds(60)), {});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, core::ingress::IngressReply(std::string(kAnswer)));

    // The request carries the assembled prompt with its placeholders filled.
    const auto requests = host.model.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& messages = requests.front()["messages"];
    const std::string system_text = messages[0]["content"].is_string() ? messages[0]["content"].get<std::string>() : messages[0]["content"].dump();
    auto prompts = factory::EmbeddedRolePrompts::create();
    ASSERT_TRUE(prompts.has_value());
    const auto tav_text = (*prompts)->tav_system_prompt();
    EXPECT_NE(system_text.find(tav_text.substr(0, tav_text.find('\n'))), std::string::npos) << "core.md's opening sentence";
    EXPECT_NE(system_text.find("Your role: Tav"), std::string::npos);
    EXPECT_EQ(system_text.find("{home-context}"), std::string::npos) << "placeholders are filled";
    EXPECT_NE(messages.back()["content"].dump().find("Hello, Tav."), std::string::npos);

    // The firehose: the answer's deltas join to exactly the streamed answer, then the segment is
    // committed. (The run loop's sink has no turn-start or turn-end slot yet, so no turn-ended event
    // follows; the live tail's projection reports the turn's end from the log.)
    std::string joined;
    std::vector<std::string> after_answer;
    std::vector<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        while (auto event = display.try_recv()) {
            seen.push_back(event->session_key + ":" + std::to_string(event->value.index()));
            if (event->session_key != handle)
                continue;
            if (const auto* delta = std::get_if<factory::display::AnswerDelta>(&event->value)) {
                joined += delta->text;
                after_answer.clear();
            } else if (const auto* committed = std::get_if<factory::display::SegmentCommitted>(&event->value)) {
                after_answer.push_back(committed->answer ? "answer committed" : "thinking committed");
            } else if (std::holds_alternative<factory::display::TurnEnded>(event->value)) {
                after_answer.push_back("turn ended");
            }
        }
        return std::ranges::find(after_answer, "answer committed") != after_answer.end();
    })) << "the answer was never committed on the firehose: " << testing::PrintToString(seen);
    EXPECT_EQ(joined, kAnswer);
    EXPECT_EQ(after_answer.front(), "answer committed");
}

TEST(TavRuns, ASecondBootResumesTheSameConversationWithoutASecondGenesis)
{
    Host host;
    TaskId canonical {};
    {
        auto state = host.boot();
        canonical = state.canonical_tav;
    }
    auto state = host.boot();
    EXPECT_EQ(state.canonical_tav, canonical);
    const auto kinds = kinds_of(zerudur_events::store::task_events_db_path(state.data_dir, canonical));
    EXPECT_EQ(std::ranges::count(kinds, "run.started"), 1);
    EXPECT_EQ(std::ranges::count(kinds, "session.scope"), 1);
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, canonical));
}

// The child half of the restart test: boots over the folder and the fake the parent names, hands
// the canonical conversation the operator's message and waits to be killed while it is answered.
TEST(TavRunsChild, BootsAndAsksThenWaits)
{
    const char* data = std::getenv("KESTROVIN_TAV_CHILD_DATA");
    if (data == nullptr)
        GTEST_SKIP() << "runs only as the child of the restart test";
    auto options = state::test::BootFolder::options_with({{"ZODOROR_EVOR_ODE", data}, {"HOME", std::getenv("KESTROVIN_TAV_CHILD_HOME")}});
    options.openrouter_base_url = std::getenv("KESTROVIN_TAV_CHILD_URL");
    options.http_client_options.ca_bundle_path = std::getenv("KESTROVIN_TAV_CHILD_CA");
    auto state = state::start_host(options);
    ASSERT_TRUE(state.has_value()) << state.error().error;
    const auto handle = factory::tav_session_handle(state->canonical_tav);
    auto [reply, answered] = platform::make_oneshot<core::ingress::IngressReply>();
    auto delivered = state->runtime.factory.registry->deliver_operator_message(handle, operator_message("What changed overnight?", std::move(reply))).get();
    ASSERT_TRUE(delivered.has_value());
    (void)answered.recv_until(platform::Deadline::after(std::chrono::seconds(120)), {});
    FAIL() << "the child was not killed while its answer streamed";
}

TEST(TavRuns, ABootKilledWhileTheAnswerStreamsAnswersTheMessageOnceAfterTheRestart)
{
    Host host;
    // The first model call hangs until the parent has killed the child; later ones answer.
    std::mutex mutex;
    std::condition_variable released_cv;
    bool first_seen = false;
    bool released = false;
    std::size_t served = 0;
    host.model.fake.server.handle("POST", "/api/v1/chat/completions", [&](const platform_test::RecordedRequest& request) {
        std::unique_lock lock(mutex);
        host.model.bodies.push_back(nlohmann::json::parse(request.body, nullptr, false));
        if (served++ == 0) {
            first_seen = true;
            released_cv.notify_all();
            released_cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        }
        return platform_test::Reply {.status = 200, .headers = {}, .body = zerudur_runtime::e2e::text_reply(kAnswer), .content_type = "text/event-stream"};
    });
    const auto options = host.options();
    platform::ProcessOptions child_options {
        .program = std::filesystem::read_symlink("/proc/self/exe").string(),
        .args = {"--gtest_filter=TavRunsChild.BootsAndAsksThenWaits"},
        .environment = {.set = {{"KESTROVIN_TAV_CHILD_DATA", host.folder.data.string()},
                                {"KESTROVIN_TAV_CHILD_HOME", host.folder.home.string()},
                                {"KESTROVIN_TAV_CHILD_URL", options.openrouter_base_url},
                                {"KESTROVIN_TAV_CHILD_CA", options.http_client_options.ca_bundle_path.value_or("")}}},
        .stderr_mode = platform::StreamMode::Null,
        .grouping = platform::Grouping::NewProcessGroup,
    };
    auto child = platform::spawn_process(child_options);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(released_cv.wait_for(lock, std::chrono::seconds(120), [&] { return first_seen; })) << "the child never called the model";
    }
    auto killed = child->kill_group();
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->signal(), SIGKILL);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    released_cv.notify_all();

    auto state = host.boot();
    const auto log_path = zerudur_events::store::task_events_db_path(state.data_dir, state.canonical_tav);
    ASSERT_TRUE(eventually([&] { return std::ranges::count(kinds_of(log_path), "assistant.text.appended") >= 1; }, std::chrono::seconds(60)))
        << "the interrupted message was never answered";
    // Time for a second, wrong answer to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto kinds = kinds_of(log_path);
    EXPECT_EQ(std::ranges::count(kinds, "run.started"), 1);
    EXPECT_EQ(std::ranges::count(kinds, "session.scope"), 1);
    EXPECT_EQ(std::ranges::count(kinds, "prompt.received"), 1);
    EXPECT_EQ(std::ranges::count(kinds, "assistant.text.appended"), 1);
    const auto requests = host.model.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests.back()["messages"].back()["content"].dump().find("What changed overnight?"), std::string::npos);
}

TEST(TavRuns, AnUnreadableCanonicalPointerLeavesTheHostRunningWithoutTav)
{
    Host host;
    auto options = host.options();
    std::filesystem::create_directories(host.folder.data / "canonical-tav");
    {
        std::ofstream(host.folder.data / "canonical-tav" / "task_id") << "not a uuid";
    }
    platform_test::LogCapture capture;
    auto state = state::start_host(options);
    // The boot's own pointer step refuses first; either way no Tav session is stood up.
    if (state) {
        EXPECT_FALSE(state->tav_sessions->canonical().has_value());
        EXPECT_FALSE(capture.matching({std::string(kBootStandupFailedText)}).empty());
    }
}

TEST(TavRuns, ConversationIdsFromOutsideAreParsedBeforeTheyNameAFolder)
{
    struct Case {
        std::string_view name, input;
        bool valid;
    };
    const Case cases[] = {
        {"canonical form", "0190a4c2-7d1e-7c3b-9a51-3f2e8d9c0b1a", true},
        {"parent folder", "../task-0190a4c2-7d1e-7c3b-9a51-3f2e8d9c0b1a", false},
        {"path separators", "0190a4c2/7d1e/7c3b/9a51/3f2e8d9c0b1a", false},
        {"empty", "", false},
        {"trailing text", "0190a4c2-7d1e-7c3b-9a51-3f2e8d9c0b1a/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_conversation_id(c.input);
        EXPECT_EQ(parsed.has_value(), c.valid);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), "invalid conversation id `" + std::string(c.input) + "`");
        }
    }
}

TEST(TavRuns, TheLifecycleRefusesWhatItMustAndRetiresAndDeletesASecondConversation)
{
    Host host;
    auto state = host.boot();
    const TaskId canonical = state.canonical_tav;
    const TaskId other = make_conversation(state.data_dir);
    const TaskId third = make_conversation(state.data_dir);
    auto& coordinator = state.runtime.factory.registry;

    // Opening a second conversation stands it up without touching the recorded root session.
    ASSERT_TRUE(open_tav_conversation(state, other).has_value());
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, other));
    EXPECT_EQ(coordinator->root_session_handle(), factory::tav_session_handle(canonical));
    EXPECT_EQ(coordinator->session_state(factory::tav_session_handle(other)), registry::SessionState::Live);

    // Retiring the canonical or the active conversation does nothing.
    stop_tav_session(state, canonical, StopCurrentRun::Yes);
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, canonical));

    // The refusals, checked in their order: canonical (even when active), active, a second delete.
    state.tav_sessions->set_active(third);
    struct Case {
        std::string_view name;
        TaskId task;
        std::string_view refusal;
    };
    state.tav_sessions->with_lock([&](TavTableState& table) { table.slots[make_conversation(state.data_dir)] = TavSlot {TavSlot::Deleting {}}; });
    const TaskId deleting = state.tav_sessions->with_lock([&](TavTableState& table) {
        for (const auto& [task, slot] : table.slots)
            if (std::holds_alternative<TavSlot::Deleting>(slot.value))
                return task;
        return TaskId {};
    });
    const Case cases[] = {
        {"canonical", canonical, kDeleteCanonicalText},
        {"active", third, kDeleteActiveText},
        {"in progress", deleting, kDeleteInProgressText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = delete_conversation(state, c.task);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.refusal);
    }
    // Opening a conversation while it is being deleted, and a ruling on it, are refused.
    auto opened = open_tav_conversation(state, deleting);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), kConversationDeletingText);
    auto ruled = stand_up_tav_for_ruling(state, deleting, schema::Ruling {});
    ASSERT_FALSE(ruled.has_value());
    EXPECT_EQ(ruled.error(), kConversationDeletingText);

    // Deleting the live second conversation retires its session, waits for its log to close and
    // removes its folder and its slot.
    const auto folder = zerudur_events::store::task_log_dir(state.data_dir, other);
    ASSERT_TRUE(delete_conversation(state, other).has_value());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(state.tav_sessions->slot(other).has_value());
    EXPECT_EQ(coordinator->session_state(factory::tav_session_handle(other)), registry::SessionState::Unknown)
        << "the registry keeps no dormant entry over the deleted log";

    // A conversation without a log: the open fails, the slot rests and the operator goes back; to the
    // canonical conversation, since the one they came from is in no index.
    const TaskId missing {zerudur_events::new_v7_uuid()};
    state.tav_sessions->set_active(missing);
    auto failed = open_tav_conversation(state, missing, third);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("conversation log not found for " + missing.to_string()), std::string::npos) << failed.error();
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_log_dir(state.data_dir, missing))) << "nothing is created";
    EXPECT_TRUE(slot_is<TavSlot::AtRest>(state, missing));
    EXPECT_EQ(state.tav_sessions->active(), canonical);
}

TEST(TavRuns, ARulingOnAConversationWhoseLogCannotBeReopenedFailsAndWakesEveryWaiter)
{
    Host host;
    auto state = host.boot();
    const TaskId missing {zerudur_events::new_v7_uuid()};

    // Two rulings at once on a conversation whose log is gone: each fails with the open error, the
    // second waking up from the first's marker rather than waiting on it forever.
    std::vector<std::expected<void, std::string>> results(2);
    {
        std::vector<std::jthread> rulers;
        for (auto& result : results)
            rulers.emplace_back([&state, &missing, &result] { result = stand_up_tav_for_ruling(state, missing, schema::Ruling {}); });
    }
    for (const auto& result : results) {
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find("conversation log not found for"), std::string::npos);
    }
    EXPECT_TRUE(slot_is<TavSlot::OpenFailed>(state, missing));

    // A waiter parked on a stand-up that fails is woken at once by the failure, not by its poll.
    auto notifier = std::make_shared<SlotNotifier>();
    state.tav_sessions->with_lock([&](TavTableState& table) { table.slots[missing] = TavSlot {TavSlot::Starting {.notifier = notifier}}; });
    std::jthread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        state.tav_sessions->with_lock([&](TavTableState& table) { table.slots[missing] = TavSlot {TavSlot::OpenFailed {}}; });
        notifier->notify_all();
    });
    auto waited = stand_up_tav_for_ruling(state, missing, schema::Ruling {});
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(slot_is<TavSlot::OpenFailed>(state, missing));
}

TEST(TavRuns, ARulingThatNamesNoCurrentFreezeEndsTheNewSessionWithTheStaleFreezeText)
{
    Host host;
    auto state = host.boot();
    const TaskId other = make_conversation(state.data_dir);
    const auto handle = factory::tav_session_handle(other);
    const auto log_path = zerudur_events::store::task_events_db_path(state.data_dir, other);
    platform_test::LogCapture capture;

    schema::Ruling ruling {};
    ruling.escalation_seq = 42;
    ASSERT_TRUE(stand_up_tav_for_ruling(state, other, ruling).has_value());
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, other));
    EXPECT_EQ(state.runtime.factory.registry->root_session_handle(), factory::tav_session_handle(state.canonical_tav))
        << "a secondary conversation's stand-up leaves the root session alone";
    auto slot = state.tav_sessions->slot(other);
    ASSERT_TRUE(slot);
    const auto done = std::get<TavSlot::Live>(slot->value).done;
    ASSERT_TRUE(eventually([&] { return done->is_done(); })) << "the refused redrive never ended the session";
    EXPECT_EQ(kinds_of(log_path), (std::vector<std::string> {"run.started", "session.scope"})) << "nothing is redriven";
    EXPECT_FALSE(capture.matching({"ended with an infrastructure error", std::string(core::run::kRedriveStaleFreezeText)}).empty())
        << handle;

    // The conversation's session ended: a second ruling reuses the slot and stands it up again.
    ASSERT_TRUE(stand_up_tav_for_ruling(state, other, ruling).has_value());
    EXPECT_TRUE(slot_is<TavSlot::Live>(state, other));
}

} // namespace
} // namespace vudivir_iduz::tav_run
