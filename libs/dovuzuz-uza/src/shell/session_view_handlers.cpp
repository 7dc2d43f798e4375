// The handlers of the commands that read one session or the operator's waiting work: the
// transcript pages, the subagents and the card of a session, the escalation inbox, the open
// questions, and the operator's answers to an agent's questions; beside them the small reads of
// the registry (pause state, the root session) and the project folder probe.
//
// Readers run on the dispatcher's task thread, which may block on disk; each opens its own read
// connection and holds no lock while it reads. The roster is copied out under the registry's lock
// and released before any file is opened.
#include "shell/handler_frame.h"

#include "dovuzuz_uza/args/answer_arguments.h"
#include "dovuzuz_uza/session_card/session_card.h"

#include <platform/codec/json_value.h>
#include <vudivir_iduz/delta_loops/roster_entries.h>
#include <vudivir_iduz/project_commands/command_errors.h>
#include <vudivir_iduz/rulings/escalation_inbox.h>
#include <vudivir_iduz/session_commands/session_channel.h>
#include <vudivir_iduz/state/app_state.h>
#include <vudivir_iduz/state/bootstrap/recovery/open_questions.h>
#include <vudivir_iduz/transcript/task_log_readers.h>
#include <vudivir_iduz/views/escalation_record.h>
#include <vudivir_iduz/views/host_views.h>
#include <zerudur_runtime/registry/registry.h>

#include <fmt/format.h>

#include <dirent.h>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::kBool;
using platform::codec::kString;
namespace transcript = vudivir_iduz::transcript;

zerudur_runtime::registry::StandardCoordinatorRegistry* registry_of(vudivir_iduz::state::AppState& state)
{
    return state.runtime.factory.registry.get();
}

// The flag the transcript readers word their items by: the caller's, else whether the roster's
// entry is a background subagent (removed once it finishes), else unknown.
std::optional<bool> despawns_on_finish(vudivir_iduz::state::AppState& state, std::string_view session_id, std::optional<bool> given)
{
    if (given)
        return given;
    auto* registry = registry_of(state);
    if (registry == nullptr)
        return std::nullopt;
    for (const auto& summary : registry->list_sessions()) {
        if (summary.handle == session_id)
            return summary.subagent != 0;
    }
    return std::nullopt;
}

CallOutcome handle_session_transcript(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto given = KV_ARG(context.arguments.optional("despawnsOnFinish", kBool));
    auto page = transcript::read_transcript_tip(state->data_dir, session_id, despawns_on_finish(*state, session_id, given));
    if (!page)
        return rejected_text(std::move(page.error()));
    return resolved(transcript::encode_transcript_page(*page));
}

CallOutcome handle_session_transcript_earlier(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto before_seq = KV_ARG(context.arguments.required("beforeSeq", platform::codec::kU64));
    auto given = KV_ARG(context.arguments.optional("despawnsOnFinish", kBool));
    // A sequence number past what a log can hold asks for the page below the whole log.
    const auto bound = static_cast<std::int64_t>(std::min<std::uint64_t>(before_seq, static_cast<std::uint64_t>(INT64_MAX)));
    auto page = transcript::read_transcript_earlier(state->data_dir, session_id, despawns_on_finish(*state, session_id, given), bound);
    if (!page)
        return rejected_text(std::move(page.error()));
    return resolved(transcript::encode_transcript_page(*page));
}

CallOutcome handle_session_subagents(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto entries = transcript::read_subagents(state->data_dir, session_id);
    if (!entries)
        return rejected_text(std::move(entries.error()));
    std::string text = "[";
    for (std::size_t index = 0; index < entries->size(); ++index) {
        if (index > 0)
            text += ',';
        text += transcript::encode_subagent_entry((*entries)[index]);
    }
    text += ']';
    return resolved(std::move(text));
}

CallOutcome handle_session_card(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto card = session_card::build_session_card(*state, session_id);
    if (!card) {
        auto error = vudivir_iduz::views::encode_view(card.error());
        return CallOutcome {.ok = false, .json = error ? std::move(*error) : json_text(card.error().message)};
    }
    return resolved(session_card::encode_session_card(*card));
}

CallOutcome handle_escalation_inbox_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto entries = vudivir_iduz::rulings::list_escalation_inbox(*state);
    if (!entries)
        return rejected_text(std::move(entries.error()));
    return list_reply(*entries);
}

// The operator's answers go to the session's inbound queue as one submission; the session matches
// them to its pending question at its next turn boundary.
CallOutcome handle_answer_user_question(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto session_id = KV_ARG(context.arguments.required("sessionId", kString));
    auto answers = KV_ARG(args::read_user_answers(context.arguments));
    auto item = zerudur_core::ingress::make_item(zerudur_core::ingress::AnswersKind {.answers = std::move(answers)},
        zerudur_core::ingress::PromptSource {zerudur_core::ingress::PromptSource::Operator {std::string(kDesktopChannel)}});
    auto* registry = registry_of(*state);
    if (registry == nullptr)
        return rejected_text(unregistered_state_text("registry", context.command));
    auto submitted = vudivir_iduz::session_commands::submit_to_session(*registry, session_id, std::move(item));
    if (!submitted)
        return CallOutcome {.ok = false, .json = vudivir_iduz::session_commands::encode_channel_ipc_error(submitted.error())};
    return resolved("null");
}

CallOutcome handle_open_questions_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto open = vudivir_iduz::state::bootstrap::recovery::collect_open_questions(state->data_dir);
    if (!open)
        return rejected_text(std::move(open.error()));
    std::vector<vudivir_iduz::views::OpenQuestionGroup> groups;
    groups.reserve(open->size());
    for (auto& question : *open) {
        groups.push_back(vudivir_iduz::views::OpenQuestionGroup {.session_id = std::move(question.session_id),
            .project = question.project ? std::optional<platform::Uuid>(question.project->value) : std::nullopt,
            .questions = std::move(question.questions)});
    }
    return list_reply(groups);
}

CallOutcome handle_pause_state(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* registry = registry_of(*state);
    if (registry == nullptr)
        return record_reply(vudivir_iduz::live_event::PauseStateView {});
    const bool admission_denied = registry->hold_for_scope(zerudur_runtime::registry::PauseScope::global()).has_value();
    return record_reply(vudivir_iduz::views::pause_state_view_of(registry->pause_decision_view(), admission_denied));
}

// Every live and dormant session as the interface lists it: the same view `sessionSpawned` carries,
// so a list read after a reload and the live stream agree on every field.
CallOutcome handle_session_list(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* registry = registry_of(*state);
    std::vector<vudivir_iduz::live_event::LiveSessionView> views;
    if (registry == nullptr || !state->live_projection)
        return list_reply(views);
    for (const auto& entry : vudivir_iduz::delta_loops::read_roster_entries(*registry))
        views.push_back(vudivir_iduz::delta_loops::live_session_view(entry, vudivir_iduz::delta_loops::entry_liveness(*registry, entry), *state->live_projection));
    return list_reply(views);
}

CallOutcome handle_root_session_id(const HandlerContext& context)
{
    auto state = KV_STATE(context);
    auto* registry = registry_of(*state);
    auto handle = registry != nullptr ? registry->root_session_handle() : std::nullopt;
    return resolved(handle ? json_text(*handle) : std::string("null"));
}

// True when the folder lists at least one entry; anything that keeps it from being listed (missing,
// not a folder, no permission) is false, never an error.
CallOutcome handle_project_dir_probe(const HandlerContext& context)
{
    auto text = KV_ARG(context.arguments.required("path", kString));
    auto path = vudivir_iduz::project_commands::parse_absolute_folder_path(text);
    if (!path)
        return rejected_text(std::move(path.error().message));
    DIR* folder = ::opendir(path->c_str());
    if (folder == nullptr)
        return resolved("false");
    bool found = false;
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    // An entry that could not be read is still an entry.
    if (!found && errno != 0)
        found = true;
    ::closedir(folder);
    return resolved(found ? "true" : "false");
}

constexpr Implemented kHandlers[] = {
    {"session_transcript", handle_session_transcript},
    {"session_transcript_earlier", handle_session_transcript_earlier},
    {"session_subagents", handle_session_subagents},
    {"session_card", handle_session_card},
    {"escalation_inbox_list", handle_escalation_inbox_list},
    {"answer_user_question", handle_answer_user_question},
    {"open_questions_list", handle_open_questions_list},
    {"pause_state", handle_pause_state},
    {"root_session_id", handle_root_session_id},
    {"session_list", handle_session_list},
    {"project_dir_probe", handle_project_dir_probe},
};

} // namespace

std::span<const Implemented> session_view_handlers() { return kHandlers; }

} // namespace dovuzuz_uza::shell
