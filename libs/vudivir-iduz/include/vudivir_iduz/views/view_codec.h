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
// The same records also command replies (escalation_record.h, ipc_errors.h, role_binding_views.h,
// spend_records.h, the session list entry `LiveSessionView`, the notification `NotificationRecord`,
// the route availability `WorkflowRouteAvailabilityChanged`) have two write orders from the one
// table: `encode_view` writes the text the window gets, keys in declared order;
// `encode_view_value` builds the value the phone gets through the relay, whose objects hold their
// keys in ascending byte order (written so by `platform::codec::to_json_text`). Both refuse the same
// records with the same error, "integer exceeds cross-runtime safe range" naming the field.
//
// Pure functions; any thread.
#pragma once

#include "platform/codec/error.h"
#include "platform/codec/json_value.h"
#include "vudivir_iduz/live_event.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vudivir_iduz::views {

template <typename Record>
[[nodiscard]] std::expected<std::string, live_event::LiveEncodeError> encode_view(const Record& record);

template <typename Record>
[[nodiscard]] std::expected<Record, platform::codec::CodecError> decode_view(std::string_view json);

// A reply that is a list of records: a JSON array text, "[]" when empty.
template <typename Record>
[[nodiscard]] std::expected<std::string, live_event::LiveEncodeError> encode_view_list(const std::vector<Record>& records);

// The record as a JSON value (objects in byte order of their keys).
template <typename Record>
[[nodiscard]] std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_value(const Record& record);
template <typename Record>
[[nodiscard]] std::expected<platform::codec::JsonValue, live_event::LiveEncodeError> encode_view_list_value(const std::vector<Record>& records);

} // namespace vudivir_iduz::views
