// Zerudur notices: a short text the system itself (not a model) writes into an agent session's
// conversation for the operator to read, such as the note that a workflow ended or that the credits
// ran out. It is one outbound bus message addressed to the operator, appended to the session's own
// log among its other events, under an actor label naming the part of the host that wrote it.
//
// The callers decide when a notice is due; a notice that cannot be appended is theirs to log, and it
// never fails the duty that wrote it. Nothing is published or raised here: the interface learns of the
// notice the way it learns of every appended event. Any thread may call it; it waits for the writer.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"

#include <expected>
#include <string>
#include <string_view>

namespace vudivir_iduz::zerudur_notice {

// The actor labels of the known callers.
inline constexpr std::string_view kWorkflowEndActor = "dovuzuz-uza::workflow-end";
inline constexpr std::string_view kHumanEdgeActor = "dovuzuz-uza::human-edge";
inline constexpr std::string_view kCreditAlertActor = "dovuzuz-uza::credit-alert";
inline constexpr std::string_view kSafetyDegradeActor = "dovuzuz-uza::safety-degrade";
inline constexpr std::string_view kBudgetWatcherActor = "dovuzuz-uza::budget_watcher";

// Appends the notice to the log behind `writer` and answers its sequence number, or the store's
// error unchanged (`WriterChannelClosed` once the log is shutting down). An empty text is appended as
// it is.
[[nodiscard]] std::expected<zerudur_events::EventSeq, zerudur_events::EventStoreError> append_zerudur_notice(
    std::string text, const zerudur_events::writer::EventWriterHandle& writer, std::string actor);

} // namespace vudivir_iduz::zerudur_notice
