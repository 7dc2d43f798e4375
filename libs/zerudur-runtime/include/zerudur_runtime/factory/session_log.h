// Small operations on a session's own task log that the factory and the registry call by name:
// reopening the log of a dormant session, appending a batch of events in order, and reading the
// session's inter-agent mail.
//
// All of them block (they open files or wait for the log's writer thread), so they belong on a
// thread that may block: a session's own thread or the blocking pool.
#pragma once

#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/spawn_error.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace zerudur_runtime::factory {

// Opens the task's log under `base`; the caller owns it and closes it (or hands it to the session
// it resumes). Failure is `ChildStore` with the step label "open dormant session log writer" and
// the store's error as cause.
[[nodiscard]] std::expected<zerudur_events::writer::EventLog, SpawnError> open_dormant_log(
    const std::filesystem::path& base, const zerudur_events::TaskId& task);

// Appends the events one after another with the session handle as actor, each awaited before the
// next. The first failure ends the batch (nothing after it is appended, nothing before it undone).
[[nodiscard]] std::expected<void, zerudur_events::EventStoreError> append_event_batch(
    const zerudur_events::writer::EventWriterHandle& writer, std::string_view session_handle,
    std::vector<zerudur_events::schema::EventPayload> events);

// The "bus.agent_message" events of the log after `after_seq`, in log order, read through the
// calling task's own reader.
[[nodiscard]] std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError>
read_bus_mail_blocking(zerudur_events::reader::EventReader& reader, zerudur_events::EventSeq after_seq);

} // namespace zerudur_runtime::factory
