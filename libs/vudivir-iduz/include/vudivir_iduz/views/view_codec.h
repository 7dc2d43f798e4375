// The JSON form of the host's interface records, each through one field table of the platform's
// record codec: `encode_view` writes the compact object (keys in declared order, unions tagged by
// `kind`), `decode_view` reads one whole text in the object form (keys in any order, unknown keys
// skipped) or the array form, with the codec's standard error texts.
//
// Records: the pause vocabulary (`PauseTarget`, `ProjectPauseReason`, `OperatorPauseDecision`,
// `BudgetHold`, `MaintenanceHold`, `PauseStateView`), `ProjectView`, `ConversationView` (all in
// live_event.h, where the events that carry them are declared), the operator's questions and
// answers (`QuestionView`, `AnswerView`), the plan usage records (plan_usage.h) and the design node
// (design_node_view.h).
//
// Presence, as the interface expects it: in `ProjectView`, `fault`, `phase` and `paused` are
// always written and null when absent (and read as absent when missing); `AnswerView::freeText` the
// same; lists are always written. Integers stay below 2^53 both ways: `encode_view` fails with
// `IntegerTooLarge` naming the field, `decode_view` with "invalid value: …, expected an integer
// below 2^53".
//
// Pure functions; any thread.
#pragma once

#include "platform/codec/error.h"
#include "vudivir_iduz/live_event.h"

#include <expected>
#include <string>
#include <string_view>

namespace vudivir_iduz::views {

template <typename Record>
[[nodiscard]] std::expected<std::string, live_event::LiveEncodeError> encode_view(const Record& record);

template <typename Record>
[[nodiscard]] std::expected<Record, platform::codec::CodecError> decode_view(std::string_view json);

} // namespace vudivir_iduz::views
