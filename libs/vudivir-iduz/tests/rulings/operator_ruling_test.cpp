// The operator's ruling over real task logs and a real coordinator registry: where each ruling goes,
// what a refused one leaves in place, and the texts of bad input.
#include "vudivir_iduz/rulings/operator_ruling.h"

#include "vudivir_iduz/escalations/escalation_entry.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/notification/notification_center.h"

#include "../notification/recording_sink.h"
#include "../support/live_registry.h"
#include "../support/task_log.h"

#include "platform/blocking_pool.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/factory/ingress_items.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::rulings {
namespace {

namespace schema = zerudur_events::schema;
using live_event::NotificationKind;
using zerudur_runtime::registry::Roster;

schema::EventPayload scope_of(std::optional<schema::AgentRole> role, std::optional<zerudur_events::ProjectId> project)
{
    return schema::EventPayload {schema::SessionScope {.project_id = project, .agent_type = role, .workflow = std::nullopt}};
}

schema::EventPayload parked()
{
    return schema::EventPayload {schema::EscalationParked {
        .reason = schema::HumanEscalation {schema::HumanEscalation::AgentEscalation {"may I?"}}, .parked_at_epoch_micros = 1, .pending_tool_use_seq = {}}};
}

schema::EventPayload frozen()
{
    return schema::EventPayload {schema::AwaitingHumanEntered {
        .reason = schema::HumanEscalation {schema::HumanEscalation::CannotVerify {"the tests did not run", std::nullopt}}, .frozen_at_epoch_micros = 2}};
}

schema::EventPayload applied(zerudur_events::EventSeq seq)
{
    return schema::EventPayload {schema::RulingApplied {schema::Ruling {
        .escalation_seq = seq, .pending_tool_use_seq = {}, .ruler = {schema::RulerProvenance::Operator {}}, .resolution = {}, .rationale = "r", .decided_at_epoch_micros = 3}}};
}

std::string agent_actor(const std::string& handle)
{
    return schema::PromptSource {schema::PromptSource::Agent {handle, schema::SenderRole::Worker}}.to_actor_id();
}

struct Fixture : test_support::LiveRegistry {
    live_stream::LiveStream stream;
    std::shared_ptr<notification_test::RecordingSink> sink = std::make_shared<notification_test::RecordingSink>();
    notification::NotificationCenter center {stream, [](const platform::Uuid&) { return std::optional<std::string> {}; }};
    platform::BlockingPool pool {"ruling-test", 1};
    std::vector<std::pair<zerudur_events::TaskId, schema::Ruling>> tav_resumes;
    std::optional<std::string> tav_refusal;

    Fixture() { stream.subscribe(sink); }

    RulingServices services()
    {
        return RulingServices {
            .data_dir = dir.path(),
            .registry = *owned,
            .notifications = center,
            .live = stream,
            .tav_resume = [this](const zerudur_events::TaskId& task, schema::Ruling ruling) -> std::expected<void, std::string> {
                if (tav_refusal)
                    return std::unexpected(*tav_refusal);
                tav_resumes.emplace_back(task, std::move(ruling));
                return {};
            },
            .pool = &pool,
        };
    }
    void raise(const zerudur_events::TaskId& task, zerudur_events::EventSeq seq)
    {
        const auto key = escalations::escalation_entry_id(task, seq);
        center.raise(NotificationKind::Escalation, key, "Awaiting your decision", "may I?", std::nullopt,
                     live_event::NotificationRoute {live_event::NotificationRoute::Escalation {key}});
        sink->clear();
    }
    [[nodiscard]] bool listed(const zerudur_events::TaskId& task, zerudur_events::EventSeq seq) const
    {
        const auto key = escalations::escalation_entry_id(task, seq);
        const live_event::NotificationRoute route {live_event::NotificationRoute::Escalation {key}};
        for (const auto& record : center.list())
            if (record.kind == NotificationKind::Escalation && record.route == route)
                return true;
        return false;
    }
    // The escalation ids of every `escalationResolved` published.
    [[nodiscard]] std::vector<std::string> resolutions() const
    {
        std::vector<std::string> ids;
        for (const auto& event : sink->events())
            if (event.at("type") == "escalationResolved")
                ids.push_back(event.at("escalationId").get<std::string>());
        return ids;
    }
};

RulingRequest request_for(const test_support::TaskLog& log, std::optional<zerudur_events::EventSeq> seq, std::string rationale = "go ahead")
{
    return RulingRequest {.task_id = log.task().to_string(), .escalation_seq = seq, .resolution = AdjudicationVerdict::Proceed,
                          .rationale = std::move(rationale), .desktop = true};
}

TEST(OperatorRuling, AParkedEscalationGoesToItsSessionAndIsResolved)
{
    Fixture f;
    test_support::TaskLog log(f.dir.path(), "implementer");
    log.append(scope_of(schema::AgentRole::Implementer, std::nullopt), agent_actor(log.session_id()));
    const auto seq = log.append(parked(), agent_actor(log.session_id()));
    f.add_live(log.session_id());
    f.raise(log.task(), seq);

    ASSERT_TRUE(record_operator_ruling(f.services(), request_for(log, seq)).has_value());
    auto items = f.received(log.session_id());
    ASSERT_EQ(items.size(), 1u);
    const auto fields = zerudur_runtime::factory::rule_fields_of(items[0]);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->verdict, AdjudicationVerdict::Proceed);
    EXPECT_EQ(fields->escalation_seq, seq);
    EXPECT_EQ(items[0].text, "go ahead");
    EXPECT_EQ(items[0].source.to_actor_id(), "operator:desktop");
    EXPECT_FALSE(f.listed(log.task(), seq));
    EXPECT_EQ(f.resolutions(), std::vector<std::string> {log.task().to_string() + ":" + std::to_string(seq)});
}

// A ruling for a session that no longer stands has nowhere to go: the escalation is closed anyway.
TEST(OperatorRuling, ARulingForADespawnedSessionStillClearsItsNotice)
{
    Fixture f;
    test_support::TaskLog log(f.dir.path(), "implementer");
    log.append(scope_of(schema::AgentRole::Implementer, std::nullopt), agent_actor(log.session_id()));
    const auto seq = log.append(parked(), agent_actor(log.session_id()));
    f.raise(log.task(), seq);

    ASSERT_TRUE(record_operator_ruling(f.services(), request_for(log, seq)).has_value());
    EXPECT_FALSE(f.listed(log.task(), seq));
    EXPECT_EQ(f.resolutions().size(), 1u);
}

// Every refusal leaves the notice listed and publishes nothing, so the operator can rule again.
TEST(OperatorRuling, BadRulingsAreRefusedAndChangeNothing)
{
    Fixture f;
    test_support::TaskLog parked_log(f.dir.path(), "implementer");
    parked_log.append(scope_of(schema::AgentRole::Implementer, std::nullopt), agent_actor(parked_log.session_id()));
    const auto parked_seq = parked_log.append(parked(), agent_actor(parked_log.session_id()));
    f.add_live(parked_log.session_id());
    f.owned->with_roster([&](Roster& roster) { roster.live.at(parked_log.session_id()).inbound_closed = true; });

    const zerudur_events::ProjectId project {platform::new_uuid_v7()};
    test_support::TaskLog leader(f.dir.path(), "leader");
    leader.append(scope_of(schema::AgentRole::Leader, project), agent_actor(leader.session_id()));
    const auto leader_seq = leader.append(frozen(), agent_actor(leader.session_id()));

    test_support::TaskLog ruled(f.dir.path(), "tav");
    ruled.append(scope_of(std::nullopt, std::nullopt), "agent:tav");
    const auto ruled_seq = ruled.append(frozen());
    ruled.append(applied(ruled_seq));

    test_support::TaskLog anonymous(f.dir.path(), "implementer");
    const auto anonymous_seq = anonymous.append(parked());

    const auto absent = zerudur_events::TaskId {platform::new_uuid_v7()};
    for (const auto& [task, seq] : std::vector<std::pair<zerudur_events::TaskId, zerudur_events::EventSeq>> {
             {parked_log.task(), parked_seq}, {leader.task(), leader_seq}, {ruled.task(), ruled_seq}})
        f.raise(task, seq);

    struct Case {
        std::string name;
        RulingRequest request;
        std::string message;
    };
    const std::vector<Case> cases {
        {"no seq", {.task_id = absent.to_string(), .escalation_seq = std::nullopt, .rationale = "r"}, std::string(kMissingSeqText)},
        {"a path for a task id", {.task_id = "../../etc", .escalation_seq = 1, .rationale = "r"}, "'../../etc' is not a task id"},
        {"blank rationale on a park", request_for(parked_log, parked_seq, " \t\n"), std::string(kEmptyRationaleText)},
        {"a session shutting down", request_for(parked_log, parked_seq),
         "session '" + parked_log.session_id() + "' is shutting down; submit rejected"},
        {"blank rationale on a freeze", request_for(leader, leader_seq, "  "), std::string(kEmptyRationaleText)},
        {"a Leader's freeze", request_for(leader, leader_seq),
         "cannot resume a frozen session of type leader (project " + project.to_string() +
             "): only Tav and a project Orchestrator hold the human edge"},
        {"a freeze already ruled", request_for(ruled, ruled_seq), std::string(kNotPendingText)},
        {"not the pending freeze", request_for(leader, leader_seq + 7), std::string(kNotPendingText)},
        {"a park without an actor", request_for(anonymous, anonymous_seq), std::string(kNoActorText)},
        {"no log for the task", {.task_id = absent.to_string(), .escalation_seq = 1, .rationale = "r"}, ""},
    };
    for (const auto& c : cases) {
        auto answer = record_operator_ruling(f.services(), c.request);
        ASSERT_FALSE(answer.has_value()) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(answer.error(), c.message) << c.name;
        }
    }
    EXPECT_TRUE(f.listed(parked_log.task(), parked_seq));
    EXPECT_TRUE(f.listed(leader.task(), leader_seq));
    EXPECT_TRUE(f.listed(ruled.task(), ruled_seq));
    EXPECT_TRUE(f.resolutions().empty());
    EXPECT_TRUE(f.tav_resumes.empty());
    // Nothing reached the missing log's folder either.
    EXPECT_FALSE(std::filesystem::exists(zerudur_events::store::task_events_db_path(f.dir.path(), absent)));
}

TEST(OperatorRuling, AFrozenRootAssistantResumesThroughItsOwnRoad)
{
    Fixture f;
    test_support::TaskLog log(f.dir.path(), "tav");
    log.append(scope_of(std::nullopt, std::nullopt), "agent:" + log.session_id() + ":tav");
    const auto seq = log.append(frozen());
    f.raise(log.task(), seq);

    f.tav_refusal = "the conversation could not be opened";
    auto refused = record_operator_ruling(f.services(), request_for(log, seq));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the conversation could not be opened");
    EXPECT_TRUE(f.listed(log.task(), seq));

    f.tav_refusal.reset();
    ASSERT_TRUE(record_operator_ruling(f.services(), request_for(log, seq)).has_value());
    ASSERT_EQ(f.tav_resumes.size(), 1u);
    EXPECT_EQ(f.tav_resumes[0].first, log.task());
    EXPECT_EQ(f.tav_resumes[0].second.escalation_seq, seq);
    EXPECT_EQ(f.tav_resumes[0].second.rationale, "go ahead");
    EXPECT_EQ(f.tav_resumes[0].second.resolution.adjudication, AdjudicationVerdict::Proceed);
    EXPECT_FALSE(f.listed(log.task(), seq));
    EXPECT_EQ(f.resolutions(), std::vector<std::string> {log.task().to_string() + ":" + std::to_string(seq)});
}

} // namespace
} // namespace vudivir_iduz::rulings
