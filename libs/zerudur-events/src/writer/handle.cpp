#include "writer/worker.h"

#include "platform/log.h"
#include "platform/try.h"

#include <utility>

namespace zerudur_events::writer {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::writer::handle";

} // namespace

std::expected<void, EventStoreError> EventWriterHandle::send(WriterJob job) const
{
    if (!m_jobs.send(std::move(job), std::stop_token {}))
        return std::unexpected(EventStoreError::writer_channel_closed());
    return {};
}

std::expected<PendingReply<EventSeq>, EventStoreError> EventWriterHandle::submit_append(
    const schema::EventPayload& payload, std::string actor_id, std::optional<IdempotencySeed> seed) const
{
    auto event = KV_TRY(encode_event(payload, std::move(actor_id), seed));
    auto [reply_sender, reply_receiver] = platform::make_oneshot<std::expected<EventSeq, EventStoreError>>();
    KV_TRY(send([event = std::move(event), reply = std::move(reply_sender)](WriterState* state) mutable {
        auto seqs = append_events_txn(*state, std::span<const EncodedEvent>(&event, 1));
        // A submitter that stopped waiting has dropped its receiver; the event is stored all the same.
        if (!seqs)
            (void)std::move(reply).send(std::unexpected(std::move(seqs).error()));
        else
            (void)std::move(reply).send(seqs->front());
    }));
    return PendingReply<EventSeq>(std::move(reply_receiver));
}

std::expected<EventSeq, EventStoreError> EventWriterHandle::append(
    const schema::EventPayload& payload, std::string actor_id, std::optional<IdempotencySeed> seed) const
{
    auto pending = KV_TRY(submit_append(payload, std::move(actor_id), std::move(seed)));
    return std::move(pending).wait();
}

std::expected<PendingReply<std::vector<EventSeq>>, EventStoreError> EventWriterHandle::submit_append_batch(std::span<const AppendEntry> entries) const
{
    std::vector<EncodedEvent> events;
    events.reserve(entries.size());
    for (const auto& entry : entries)
        events.push_back(KV_TRY(encode_event(entry.payload, entry.actor_id, entry.seed)));
    auto [reply_sender, reply_receiver] = platform::make_oneshot<std::expected<std::vector<EventSeq>, EventStoreError>>();
    if (events.empty()) {
        (void)std::move(reply_sender).send(std::vector<EventSeq> {});
        return PendingReply<std::vector<EventSeq>>(std::move(reply_receiver));
    }
    KV_TRY(send([events = std::move(events), reply = std::move(reply_sender)](WriterState* state) mutable {
        (void)std::move(reply).send(append_events_txn(*state, events));
    }));
    return PendingReply<std::vector<EventSeq>>(std::move(reply_receiver));
}

std::expected<std::vector<EventSeq>, EventStoreError> EventWriterHandle::append_batch(std::span<const AppendEntry> entries) const
{
    auto pending = KV_TRY(submit_append_batch(entries));
    return std::move(pending).wait();
}

std::expected<void, EventStoreError> EventWriterHandle::set_meta(std::string key, std::string value) const
{
    auto [reply_sender, reply_receiver] = platform::make_oneshot<std::expected<void, EventStoreError>>();
    KV_TRY(send([key = std::move(key), value = std::move(value), reply = std::move(reply_sender)](WriterState* state) mutable {
        (void)std::move(reply).send(write_meta_value(*state, key, value));
    }));
    return PendingReply<void>(std::move(reply_receiver)).wait();
}

EventSeq EventWriterHandle::last_seq() const
{
    auto receiver = m_shared->last_seq;
    return receiver.latest();
}

std::expected<std::vector<reader::StoredEvent>, EventStoreError> EventWriterHandle::read_kind_in_range(std::string_view kind, EventSeq first, EventSeq last) const
{
    auto reader = KV_TRY(reader::EventReader::open(m_shared->path));
    return reader.of_kind_in_range(kind, first, last);
}

subscribe::EventSubscription EventWriterHandle::subscribe(EventSeq from_seq, subscribe::SkipGaps skip_gaps) const
{
    return subscribe::EventSubscription(m_shared->path, m_shared->last_seq, from_seq, skip_gaps);
}

std::expected<EventLog, EventStoreError> EventLog::open(const std::filesystem::path& path, const store::LogScope& scope)
{
    auto start = KV_TRY(start_writer_worker(path, scope, kWriterQueueCapacity));
    EventWriterHandle writer(std::move(start.jobs), std::move(start.shared));
    // On failure the task is dropped here, which stops and joins the fresh writer.
    auto reader = KV_TRY(reader::EventReader::open(path));
    return EventLog(std::move(writer), std::move(reader), std::move(start.task));
}

EventLog::EventLog(EventLog&& other) noexcept
    : writer(std::move(other.writer))
    , reader(std::move(other.reader))
    , m_writer_task(std::exchange(other.m_writer_task, std::nullopt))
{
}

EventLog& EventLog::operator=(EventLog&& other) noexcept
{
    if (this != &other) {
        close();
        writer = std::move(other.writer);
        reader = std::move(other.reader);
        m_writer_task = std::exchange(other.m_writer_task, std::nullopt);
    }
    return *this;
}

EventLog::~EventLog()
{
    close();
}

void EventLog::close()
{
    if (!m_writer_task)
        return;
    // The stop makes the writer close its queue; it still runs what was queued before, then ends.
    m_writer_task->request_stop();
    auto joined = m_writer_task->join();
    m_writer_task.reset();
    if (!joined)
        platform::log::error(kLogTarget, "writer task panicked", {{"panic", joined.error().message}});
}

} // namespace zerudur_events::writer
