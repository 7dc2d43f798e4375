#include "writer/worker.h"

#include "platform/log.h"
#include "platform/try.h"

namespace zerudur_events::writer {

namespace {

constexpr std::string_view kLogTarget = "zerudur_events::writer::handle";

} // namespace

WriterJoinGuard::~WriterJoinGuard()
{
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // A job dropped the last handle of its own log: waiting here would wait for ourselves.
        platform::log::error(kLogTarget, "last writer handle dropped on its own worker thread; cannot self-join");
        m_thread.detach();
        return;
    }
    m_thread.join();
    if (m_panic && m_panic->has_value())
        platform::log::error(kLogTarget, "writer worker thread panicked", {{"panic", **m_panic}});
}

std::expected<void, EventStoreError> EventWriterHandle::send(WriterJob job) const
{
    if (!m_jobs.send(std::move(job), std::stop_token {}))
        return std::unexpected(EventStoreError::writer_channel_closed());
    return {};
}

std::expected<PendingReply<EventSeq>, EventStoreError> EventWriterHandle::submit_append(
    schema::EventPayload payload, std::string actor_id, std::optional<IdempotencySeed> seed) const
{
    auto [reply_sender, reply_receiver] = platform::make_oneshot<std::expected<EventSeq, EventStoreError>>();
    KV_TRY(send([payload = std::move(payload), actor_id = std::move(actor_id), seed = std::move(seed),
                    reply = std::move(reply_sender)](WriterState& state) mutable {
        // A submitter that stopped waiting has dropped its receiver; the event is stored all the same.
        (void)std::move(reply).send(append_event_txn(state, payload, actor_id, seed));
    }));
    return PendingReply<EventSeq>(std::move(reply_receiver));
}

std::expected<EventSeq, EventStoreError> EventWriterHandle::append(
    schema::EventPayload payload, std::string actor_id, std::optional<IdempotencySeed> seed) const
{
    auto pending = KV_TRY(submit_append(std::move(payload), std::move(actor_id), std::move(seed)));
    return std::move(pending).wait();
}

std::expected<void, EventStoreError> EventWriterHandle::set_meta(std::string key, std::string value) const
{
    auto [reply_sender, reply_receiver] = platform::make_oneshot<std::expected<void, EventStoreError>>();
    KV_TRY(send([key = std::move(key), value = std::move(value), reply = std::move(reply_sender)](WriterState& state) mutable {
        (void)std::move(reply).send(write_meta_value(state, key, value));
    }));
    return PendingReply<void>(std::move(reply_receiver)).wait();
}

void EventWriterHandle::closed() &&
{
    auto alive = m_shared->writer_alive;
    {
        auto dropped = std::move(*this);
    }
    // The writer never sends on this watch: the wait ends when the thread drops its sender last.
    while (alive.recv(std::stop_token {}))
        ;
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
    EventWriterHandle writer(std::move(start.jobs), std::move(start.shared), std::move(start.join_guard));
    // On failure the handle is dropped here, which closes the queue and joins the fresh writer.
    auto reader = KV_TRY(reader::EventReader::open(path));
    return EventLog {std::move(writer), std::move(reader)};
}

} // namespace zerudur_events::writer
