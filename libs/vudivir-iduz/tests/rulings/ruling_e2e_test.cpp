// A ruling on a frozen project Orchestrator through the host the production boot builds: the first
// boot stands the Orchestrator up, its log then records a freeze awaiting the operator, and the
// second boot finds it frozen. The operator's messages are refused until the ruling, which resumes
// the Orchestrator through the registry; the resumed session applies the ruling to its own log and
// the interface hears that the escalation is resolved.
#include "vudivir_iduz/rulings/operator_ruling.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/session_commands/session_channel.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/project_registry.h"

#include "../notification/recording_sink.h"
#include "../state/boot_fixture.h"

#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"
#include "zerudur_runtime/registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vudivir_iduz::rulings {
namespace {

namespace schema = zerudur_events::schema;
using namespace std::chrono_literals;

// Polls the log until an event of `kind` is there; none after a bound.
std::optional<zerudur_events::reader::StoredEvent> wait_for_kind(const std::filesystem::path& log, std::string_view kind)
{
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (auto reader = zerudur_events::reader::EventReader::open(log)) {
            if (auto found = reader->latest_of_kind(kind); found && *found)
                return **found;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(RulingEndToEnd, AFrozenOrchestratorResumesWithTheOperatorsRuling)
{
    state::test::BootFolder folder;
    const auto root = folder.root.path() / "greeting";
    std::filesystem::create_directories(root);
    std::string handle;
    zerudur_events::TaskId task {};
    {
        auto state = state::start_host(folder.options());
        ASSERT_TRUE(state.has_value()) << state.error().error;
        auto opened = state->projects->open_project(root, "greeting");
        const auto* created = std::get_if<state::ProjectOpened>(&opened);
        ASSERT_NE(created, nullptr);
        auto standing = state->runtime.factory.registry->stand_up_orchestrator(created->id);
        ASSERT_TRUE(standing.has_value()) << standing.error().to_string();
        handle = *standing;
        task = *zerudur_runtime::factory::session_uuid_from_handle(handle);
        ASSERT_TRUE(wait_for_kind(zerudur_events::store::task_events_db_path(folder.data, task), "session.scope"))
            << "the Orchestrator never wrote its genesis";
    }
    const auto log_path = zerudur_events::store::task_events_db_path(folder.data, task);
    zerudur_events::EventSeq frozen_at = 0;
    {
        auto log = zerudur_events::writer::EventLog::open(log_path, zerudur_events::store::LogScope::task(task));
        ASSERT_TRUE(log) << log.error().to_string();
        const auto actor = schema::PromptSource {schema::PromptSource::Agent {handle, schema::SenderRole::Orchestrator}}.to_actor_id();
        // The run the Orchestrator was in when it froze stays open: the freeze is its last word.
        ASSERT_TRUE(log->writer.append(schema::EventPayload {schema::RunStarted {zerudur_events::RunId {zerudur_events::new_v7_uuid()}}}, actor));
        auto seq = log->writer.append(
            schema::EventPayload {schema::AwaitingHumanEntered {
                .reason = schema::HumanEscalation {schema::HumanEscalation::CannotVerify {"the build broke and no test says why", std::nullopt}},
                .frozen_at_epoch_micros = 1}},
            actor);
        ASSERT_TRUE(seq) << seq.error().to_string();
        frozen_at = *seq;
    }

    auto state = state::start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    auto& registry = *state->runtime.factory.registry;
    auto sink = std::make_shared<notification_test::RecordingSink>();
    state->live_stream->subscribe(sink);
    const auto key = escalations::escalation_entry_id(task, frozen_at);
    state->notifications->raise(live_event::NotificationKind::Escalation, key, "The run stopped and needs your decision", "why",
                                std::nullopt, live_event::NotificationRoute {live_event::NotificationRoute::Escalation {key}});

    // Frozen: the operator's message waits for the ruling.
    auto refused = session_commands::submit_to_session(
        registry, handle,
        zerudur_core::ingress::make_item(zerudur_core::ingress::MessageKind {}, schema::PromptSource {schema::PromptSource::Operator {"desktop"}}, "hello"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, session_commands::ChannelIpcCode::Frozen);

    const RulingRequest request {.task_id = task.to_string(), .escalation_seq = frozen_at, .resolution = AdjudicationVerdict::Abort,
                                 .rationale = "leave it; I will look at the build myself", .desktop = true};
    auto ruled = record_operator_ruling(ruling_services(*state), request);
    ASSERT_TRUE(ruled.has_value()) << ruled.error();

    const auto applied = wait_for_kind(log_path, "ruling.applied");
    ASSERT_TRUE(applied.has_value()) << "the resumed Orchestrator never applied the ruling";
    const auto& ruling = std::get<schema::RulingApplied>(applied->payload.value).ruling;
    EXPECT_EQ(ruling.escalation_seq, frozen_at);
    EXPECT_EQ(ruling.rationale, request.rationale);
    EXPECT_EQ(ruling.resolution.adjudication, AdjudicationVerdict::Abort);

    std::vector<std::string> resolved;
    for (const auto& event : sink->events())
        if (event.at("type") == "escalationResolved")
            resolved.push_back(event.at("escalationId").get<std::string>());
    EXPECT_EQ(resolved, std::vector<std::string> {key});
    for (const auto& record : state->notifications->list())
        EXPECT_NE(record.route, (live_event::NotificationRoute {live_event::NotificationRoute::Escalation {key}}));
    const auto summary = registry.session_by_handle(handle);
    EXPECT_TRUE(!summary || summary->frozen == 0);

    // The freeze is resolved: ruling on it again finds nothing to resolve.
    auto twice = record_operator_ruling(ruling_services(*state), request);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error(), kNotPendingText);
}

} // namespace
} // namespace vudivir_iduz::rulings
