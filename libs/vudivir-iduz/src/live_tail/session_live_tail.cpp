#include "vudivir_iduz/live_tail/session_live_tail.h"

#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/question_timeout/question_timeouts.h"
#include "vudivir_iduz/rulings/escalation_inbox.h"

#include "platform/log.h"
#include "zerudur_events/store/scope.h"

#include <algorithm>
#include <utility>

namespace vudivir_iduz::live_tail {

namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::StoredEvent;

constexpr std::string_view kProjectScopePrefix = "project:";

} // namespace

std::optional<zerudur_events::ProjectId> project_of_scope_key(const std::optional<std::string>& scope_key)
{
    if (!scope_key || !scope_key->starts_with(kProjectScopePrefix))
        return std::nullopt;
    auto uuid = platform::parse_uuid(std::string_view(*scope_key).substr(kProjectScopePrefix.size()));
    if (!uuid)
        return std::nullopt;
    return zerudur_events::ProjectId {*uuid};
}

std::optional<zerudur_events::TaskId> task_of_log_path(const std::filesystem::path& log_path)
{
    if (!log_path.has_parent_path())
        return std::nullopt;
    return zerudur_events::store::parse_task_dir_name(log_path.parent_path().filename().string());
}

std::optional<std::string> mockup_workflow_of(std::string_view path)
{
    std::vector<std::string_view> parts;
    std::size_t begin = 0;
    for (std::size_t at = 0; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/' || path[at] == '\\') {
            parts.push_back(path.substr(begin, at - begin));
            begin = at + 1;
        }
    }
    for (std::size_t index = 0; index + 3 < parts.size(); ++index) {
        if (parts[index] == ".kestrovin" && parts[index + 1] == "workflows" && !parts[index + 2].empty() && parts[index + 3] == "ui-design")
            return std::string(parts[index + 2]);
    }
    return std::nullopt;
}

SessionTailSteps::SessionTailSteps(TailInputs inputs, const TailServices& services)
    : m_inputs(std::move(inputs))
    , m_services(services)
    , m_task(task_of_log_path(m_inputs.writer.path()))
    , m_log_path(m_inputs.writer.path())
    , m_transcript {.label = transcript::session_kind_label(m_inputs.session_id, m_inputs.subagent), .first_seq = m_inputs.start_tip + 1}
{
    m_view.task = m_task.value_or(zerudur_events::TaskId {});
    m_view.subagent = m_inputs.subagent.value_or(false);
    m_view.project = m_inputs.project;
    if (m_services.board)
        m_view.board = m_services.board(m_inputs.session_id);
    if (m_services.design)
        m_design = m_services.design(m_inputs.session_id, m_inputs.project);
}

void SessionTailSteps::start(std::stop_token stop)
{
    if (!m_design)
        return;
    // The seed reads the log up to the start tip; the tail waits for it (the only wait of the start).
    // The job shares the design tail, so a tail that stops meanwhile leaves it to the job.
    auto seeded = m_services.blocking_pool->submit("design tail seed", [design = m_design, path = m_log_path, upper = m_inputs.start_tip] {
        design->seed(path, upper);
    });
    auto outcome = seeded.recv(std::move(stop));
    if (!outcome && outcome.error().kind == platform::WaitErrorKind::Stopped)
        return;
    if (outcome && !outcome->has_value())
        platform::log::warn(kLogTarget, "design tail: seed task panicked; graph builds from live events",
                            {{"error", outcome->error().to_string()}});
    m_design->refresh_notice();
}

void SessionTailSteps::apply(const StoredEvent& event, std::stop_token stop)
{
    auto& services = m_services;
    services.projection->touch(m_inputs.session_id);
    live_stream::apply_session_event(m_view, event, m_inputs.session_id,
                                     live_stream::SessionTailHost {.projection = *services.projection,
                                                                   .stream = *services.stream,
                                                                   .notifications = *services.notifications});
    transcript::publish_transcript_append(m_transcript, event, m_inputs.session_id, *services.stream);
    if (m_design)
        m_design->step(event);
    pass_through(event);
    if (event.seq > m_inputs.start_tip)
        operator_side(event, std::move(stop));
}

void SessionTailSteps::pass_through(const StoredEvent& event)
{
    const auto& payload = event.payload.value;
    auto& stream = *m_services.stream;
    if (const auto* posed = std::get_if<schema::UserQuestionPosed>(&payload)) {
        stream.publish(live_event::UserQuestionPosed {.session_id = m_inputs.session_id, .questions = posed->questions});
    } else if (const auto* answered = std::get_if<schema::UserAnswerReceived>(&payload)) {
        stream.publish(live_event::UserQuestionAnswered {.session_id = m_inputs.session_id, .answers = answered->answers});
    } else if (const auto* revealed = std::get_if<schema::DesignNodeRevealed>(&payload)) {
        stream.publish(live_event::DesignNodeRevealed {.session_id = m_inputs.session_id, .node_id = revealed->id});
    } else if (const auto* changed = std::get_if<schema::FileChanged>(&payload)) {
        if (auto workflow = mockup_workflow_of(changed->path))
            stream.publish(live_event::MockupChanged {.session_id = m_inputs.session_id, .workflow_id = std::move(*workflow)});
        // Only a new file changes the project's file list; an edit or a removal of one is not news there.
        if (m_inputs.project && changed->kind == schema::FileChangeKind::Created)
            stream.publish(live_event::ProjectFilesChanged {.project_id = m_inputs.project->value});
    }
}

void SessionTailSteps::operator_side(const StoredEvent& event, std::stop_token stop)
{
    const auto& payload = event.payload.value;
    if (const auto* posed = std::get_if<schema::UserQuestionPosed>(&payload)) {
        m_services.question_timeouts->arm(m_inputs.session_id, posed->posed_at_epoch_micros, posed->questions);
        std::optional<std::string> question;
        if (!posed->questions.empty())
            question = posed->questions.front().prompt;
        std::optional<platform::Uuid> task;
        if (m_task)
            task = m_task->value;
        notification::raise_question_notification(*m_services.notifications, m_inputs.session_id, task, question);
    } else if (std::holds_alternative<schema::UserAnswerReceived>(payload)) {
        m_services.question_timeouts->disarm(m_inputs.session_id);
        m_services.notifications->clear(live_event::NotificationKind::Question, m_inputs.session_id);
    } else if (std::holds_alternative<schema::EscalationParked>(payload)) {
        project_operator_park(event, std::move(stop));
    }
}

void SessionTailSteps::project_operator_park(const StoredEvent& event, std::stop_token stop)
{
    // Only a park that waits for the operator reaches the operator; the live view decided that.
    const auto projected = m_view.escalations.find(event.seq);
    if (projected == m_view.escalations.end() || !projected->second.open)
        return;
    if (!m_task || !m_log_path.has_parent_path())
        return;
    const auto data_dir = m_log_path.parent_path().parent_path();
    // The park may already be closed by a ruling appended after it: the log says whether it still waits.
    auto read = m_services.blocking_pool->submit("live operator-park projection",
                                                 [data_dir, task = *m_task, subagent = m_inputs.subagent.value_or(false)] {
                                                     return log_fold_cache::read_task_escalations(data_dir, task, subagent);
                                                 });
    auto outcome = read.recv(std::move(stop));
    if (!outcome)
        return; // the tail is ending; the read's result is discarded
    if (!outcome->has_value()) {
        platform::log::warn(kLogTarget, "live operator-park projection task panicked",
                            {{"session_id", m_inputs.session_id}, {"error", outcome->error().to_string()}});
        return;
    }
    const auto& waiting = outcome->value();
    const auto still_parked = std::find_if(waiting.begin(), waiting.end(), [&](const log_fold_cache::WaitingEscalation& entry) {
        return entry.kind == log_fold_cache::WaitingKind::Parked && entry.escalation_seq == event.seq;
    });
    if (still_parked == waiting.end())
        return;
    const auto& park = projected->second;
    m_services.stream->publish(live_event::EscalationPosted {.entry = park.park.entry});
    rulings::raise_escalation_notification(*m_services.notifications, park.park, m_services.projects.get());
}

void run_session_live_tail(TailInputs inputs, const TailServices& services, std::stop_token stop)
{
    // The tail ends with whichever comes first: the host's stop or the session's token.
    const auto tail_token = platform::CancellationToken::child_of(std::move(stop));
    const auto on_session_end = inputs.token.on_cancel([tail_token] { tail_token.cancel(); });
    const auto tail_stop = tail_token.stop_token();

    auto subscription = inputs.writer.subscribe(1, zerudur_events::subscribe::SkipGaps::Yes);
    SessionTailSteps steps(std::move(inputs), services);
    steps.start(tail_stop);
    while (!tail_stop.stop_requested()) {
        auto item = subscription.next(tail_stop);
        if (!item)
            return;
        if (!item->has_value()) {
            platform::log::warn(kLogTarget, "session live tail ended",
                                {{"session_id", steps.inputs().session_id}, {"error", item->error().to_string()}});
            return;
        }
        steps.apply(item->value(), tail_stop);
    }
}

SessionTails::SessionTails(TailServices services)
    : m_services(std::move(services))
{
}

SessionTails::~SessionTails() { stop_all(); }

void SessionTails::launch(zerudur_runtime::factory::SessionTailStart start)
{
    if (!m_tasks.reap())
        return;

    TailInputs inputs {
        .session_id = start.handle,
        .writer = std::move(start.writer),
        .start_tip = start.start_tip,
        .project = project_of_scope_key(start.scope_key),
        .subagent = start.subagent,
        .token = std::move(start.token),
    };
    m_tasks.spawn(std::string(kTailTaskName), [this, inputs = std::move(inputs)](std::stop_token stop) mutable {
        run_session_live_tail(std::move(inputs), m_services, std::move(stop));
    });
}

void SessionTails::stop_all() { m_tasks.stop_all(); }

std::size_t SessionTails::running_for_testing() const { return m_tasks.running(); }

namespace {

class WeakTailLauncher final : public zerudur_runtime::factory::SessionTailLauncher {
public:
    explicit WeakTailLauncher(std::weak_ptr<SessionTails> tails)
        : m_tails(std::move(tails))
    {
    }
    void launch(zerudur_runtime::factory::SessionTailStart start) override
    {
        if (auto tails = m_tails.lock())
            tails->launch(std::move(start));
    }

private:
    std::weak_ptr<SessionTails> m_tails;
};

} // namespace

std::shared_ptr<zerudur_runtime::factory::SessionTailLauncher> session_tail_launcher(std::weak_ptr<SessionTails> tails)
{
    return std::make_shared<WeakTailLauncher>(std::move(tails));
}

} // namespace vudivir_iduz::live_tail
