#include "zerudur_runtime/factory/session_log.h"

#include "zerudur_events/store/scope.h"

#include <limits>

namespace zerudur_runtime::factory {

namespace store = zerudur_events::store;
namespace writer = zerudur_events::writer;

std::expected<writer::EventLog, SpawnError> open_dormant_log(const std::filesystem::path& base, const zerudur_events::TaskId& task)
{
    auto log = writer::EventLog::open(store::task_events_db_path(base, task), store::LogScope::task(task));
    if (!log)
        return std::unexpected(SpawnError::child_store(kStepOpenDormantLogWriter, platform::as_cause(log.error())));
    return std::move(log).value();
}

std::expected<void, zerudur_events::EventStoreError> append_event_batch(const writer::EventWriterHandle& writer,
                                                                        std::string_view session_handle,
                                                                        std::vector<zerudur_events::schema::EventPayload> events)
{
    for (auto& event : events)
        KV_TRY(writer.append(std::move(event), std::string(session_handle)));
    return {};
}

std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError> read_bus_mail_blocking(
    zerudur_events::reader::EventReader& reader, zerudur_events::EventSeq after_seq)
{
    const auto from = after_seq == std::numeric_limits<zerudur_events::EventSeq>::max() ? after_seq : after_seq + 1;
    return reader.of_kind_in_range("bus.agent_message", from, std::numeric_limits<zerudur_events::EventSeq>::max());
}

} // namespace zerudur_runtime::factory
