// The root assistant's conversation runs: standing a Tav session up over a conversation's log, the
// stand-up of the canonical conversation at boot, the ruling road that brings a frozen conversation
// back up, and the open and retire of a conversation's session.
//
// `build_tav_tools` is the one stand-up; every road ends in it. It makes the session's inbound
// queue and tokens, spawns the session task (`tav_session_task.h`), registers the session with the
// coordinator registry, puts the conversation's `Live` slot into the table and only then lets the
// task run, so the roster and the table know the session before its first step. It has no failure
// result: what fails later (the assembly, the run) is logged by the session task.
//
// Threads: every function here may block (they open logs and wait on other stand-ups of the same
// conversation); call them from a thread that may block, never from a session task. They borrow the
// host state for the call only; the session task keeps shared handles of its own.
#pragma once

#include "vudivir_iduz/state/host_step.h"
#include "vudivir_iduz/tav_run/tav_session_table.h"

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/writer/writer_handle.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::state {
struct AppState;
}

namespace vudivir_iduz::tav_run {

inline constexpr std::string_view kLogTarget = "vudivir_iduz";

// Refusal texts of the conversation lifecycle.
inline constexpr std::string_view kConversationDeletingText = "the conversation is being deleted";
inline constexpr std::string_view kDeleteCanonicalText = "cannot delete the canonical Tav conversation";
inline constexpr std::string_view kDeleteActiveText = "cannot delete the active conversation; switch to another conversation first";
inline constexpr std::string_view kDeleteInProgressText = "a delete of this conversation is already in progress";
// A ruling for a conversation whose session has not ended (only a session that froze has ended and
// waits for one).
inline constexpr std::string_view kSessionStillRunningText
    = "the conversation's session is still running; a ruling stands up only a conversation whose session ended frozen";
inline constexpr std::string_view kBootStandupFailedText = "Tav standup: could not open the canonical conversation log; Tav not started";

// Whether a conversation is the canonical one.
enum class Secondary : std::uint8_t { No, Yes };

// The identifier a stand-up's caller may hand through to the session assembly unchanged.
struct CarriedIdentifier {
    std::array<std::uint8_t, 16> bytes {};
    std::uint8_t flag = 0;
};

// A conversation log opened for a stand-up. `fresh` when its genesis was written just now.
struct OpenedConversationLog {
    zerudur_events::writer::EventLog log;
    bool fresh = false;
};

// Stands one Tav session up over `log` (already open; the session goes on to own it). `previous_jobs`
// are the finished, unread background jobs of the conversation's earlier session (the ruling road
// only). No result; see the file comment.
void build_tav_tools(const state::AppState& state, const zerudur_events::TaskId& conversation, zerudur_events::writer::EventLog log,
                     TavDrive drive, Secondary secondary, std::vector<vaziror_ururu::exec::FinishedJob> previous_jobs,
                     std::optional<CarriedIdentifier> carried);

// Creates the conversation's folder (step "create canonical task dir"), opens its log (step "open
// canonical conversation event log"), reads its tip (step "read the canonical log's tip seq") and,
// on an empty log only, appends the genesis `run.started` (step "append genesis RunStarted") and
// `session.scope` of the root scope (step "append genesis SessionScope"), both as `tav-<id>`.
[[nodiscard]] state::HostResult<OpenedConversationLog> open_canonical_conversation_log(const std::filesystem::path& data_dir,
                                                                                      const zerudur_events::TaskId& task,
                                                                                      std::optional<zerudur_events::RunId> run_id = std::nullopt);

// Opens the existing log of a conversation: "conversation log not found for {} (no events.db at {})"
// when its `events.db` is missing (nothing is created), else step "open existing conversation event log".
[[nodiscard]] state::HostResult<zerudur_events::writer::EventLog> open_existing_conversation_log(const std::filesystem::path& data_dir,
                                                                                               const zerudur_events::TaskId& task);

// The boot's stand-up of the canonical conversation (always `Resume`). Never fails to its caller: a
// failure to open the log is logged ("Tav standup: could not open the canonical conversation log;
// Tav not started") and the host runs without Tav.
void stand_up_tav(const state::AppState& state, std::optional<zerudur_events::RunId> run_id = std::nullopt);
inline void stand_up_tav_at_boot(const state::AppState& state) { stand_up_tav(state); }

// Brings the conversation's Tav session up again to take the operator's ruling on its freeze. Waits
// while another stand-up of the conversation is in progress; "the conversation is being deleted"
// during a delete; the open error when the log cannot be reopened (the slot is then `OpenFailed`).
[[nodiscard]] std::expected<void, std::string> stand_up_tav_for_ruling(const state::AppState& state, const zerudur_events::TaskId& conversation,
                                                                       zerudur_events::schema::Ruling ruling);

// Makes sure the conversation's session is live, standing it up over its existing log when needed
// (the conversation's ensure). `previous_active` is the conversation that was active before the caller made
// `conversation` active; a failed stand-up switches back to it.
[[nodiscard]] std::expected<void, std::string> open_tav_conversation(const state::AppState& state, const zerudur_events::TaskId& conversation,
                                                                     std::optional<zerudur_events::TaskId> previous_active = std::nullopt);

// A conversation id as it comes from outside (a command argument): parsed as a UUID before it may
// name a folder; "invalid conversation id `{}`" otherwise.
[[nodiscard]] std::expected<zerudur_events::TaskId, std::string> parse_conversation_id(std::string_view text);

// Whether the retire also stops the run in progress.
enum class StopCurrentRun : std::uint8_t { No, Yes };

// Ends a live session that is neither canonical nor active and leaves its slot `AtRest` (the
// conversation's retire); does nothing otherwise. Waits until the session's log is closed.
void stop_tav_session(const state::AppState& state, const zerudur_events::TaskId& conversation, StopCurrentRun stop_current_run);
// The same retire on the table alone, for loops that hold the table rather than the host state.
void stop_tav_session(const std::shared_ptr<TavSessionTable>& table, const zerudur_events::TaskId& conversation,
                      StopCurrentRun stop_current_run);

// Deletes a conversation: refuses the canonical and the active conversation and a second delete,
// retires a live session (stopping its run and waiting for its log to close), removes the
// conversation's log folder (step "remove conversation log dir") and its index entry. A failed
// delete leaves the conversation `AtRest` and listed.
[[nodiscard]] std::expected<void, std::string> delete_conversation(const state::AppState& state, const zerudur_events::TaskId& conversation);

} // namespace vudivir_iduz::tav_run
