// Context enrichers: what the run loop asks, at fixed points of a turn, for messages to inject into
// the conversation, events to append to the session's log and identifiers to record. Memory recall,
// the todo nudge, the self-compaction nudge and the trajectory refresh are enrichers of their own; a
// `CompositeEnricher` runs several of them as one, and enricher sources build a session's enricher
// from its enrichment request at assembly.
//
// `ContextEnricher` is the run loop's `FrameEnricher` with the full output record: the identifiers
// ride beside the messages and events, and the run loop's `enrich` sees the same output without
// them. Enrichers live as long as their session and are called from the session's own thread; one
// that keeps state (a nudge's last-sent time) guards it with its own lock.
#pragma once

#include "zerudur_core/model/chat_message.h"
#include "zerudur_core/run/model_call/frame_enricher.h"
#include "zerudur_events/error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_runtime::factory {

using zerudur_core::run::model_call::EnrichmentMessages;
using zerudur_core::run::model_call::EnrichmentPoint;
using zerudur_core::run::model_call::EnrichmentPointKind;

// A recorded identifier (a recalled memory's id).
using EnrichId = std::array<std::uint8_t, 16>;

// `action` None is "nothing to inject" (its messages are ignored), Queue is "inject", and
// QueueContinueNow is "inject, marked".
struct EnrichOutput {
    EnrichmentMessages action = EnrichmentMessages::None;
    std::vector<zerudur_core::model::ChatMessage> messages {};
    std::vector<zerudur_events::schema::EventPayload> events {};
    std::optional<std::vector<EnrichId>> ids {};
};

// One user-role message with text content and nothing else: what enrichers inject.
[[nodiscard]] zerudur_core::model::ChatMessage enrichment_user_message(std::string text);
[[nodiscard]] EnrichOutput inject_one_message(std::string text);

class ContextEnricher : public zerudur_core::run::model_call::FrameEnricher {
public:
    // `used_tokens` is the session's current context use, `context_window` its window (0 when the
    // session has no window figure).
    [[nodiscard]] virtual EnrichOutput enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                                     std::uint32_t context_window) = 0;

    // The run loop's view: the same output without the identifiers.
    [[nodiscard]] zerudur_core::run::model_call::Enrichment enrich(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                                                   std::uint32_t context_window) final;
};

// Merges in child order: every child's events; the messages of Queue and QueueContinueNow children;
// QueueContinueNow when any child marked, else Queue when a message was merged, else None; the
// concatenated id lists when any child returned one, else none.
[[nodiscard]] EnrichOutput merge_enrich_outputs(std::vector<EnrichOutput> outputs);

class CompositeEnricher final : public ContextEnricher {
public:
    explicit CompositeEnricher(std::vector<std::shared_ptr<ContextEnricher>> children)
        : m_children(std::move(children))
    {
    }
    // Asks every child with the same arguments, in child order, and merges what they give.
    [[nodiscard]] EnrichOutput enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                             std::uint32_t context_window) override;

private:
    std::vector<std::shared_ptr<ContextEnricher>> m_children;
};

// Appends events to one session's own log under the session's handle as actor (blocking).
class SessionLogAppender {
public:
    SessionLogAppender(zerudur_events::writer::EventWriterHandle writer, SessionHandle handle)
        : m_writer(std::move(writer))
        , m_handle(std::move(handle))
    {
    }
    [[nodiscard]] std::expected<void, zerudur_events::EventStoreError> append(std::vector<zerudur_events::schema::EventPayload> events) const;
    [[nodiscard]] const SessionHandle& handle() const { return m_handle; }

private:
    zerudur_events::writer::EventWriterHandle m_writer;
    SessionHandle m_handle;
};

// What an enricher source is asked with at engine assembly.
struct EnrichmentRequest {
    zerudur_events::TaskId task {};
    std::optional<std::string> observation_group {};
    std::string role_label {};
    SessionHandle handle {};
    std::shared_ptr<const SessionLogAppender> log_appender {};
    std::uint8_t agent_role = 31; // 31: no built-in role
    bool one_shot = false;
};

class EnricherSource {
public:
    virtual ~EnricherSource() = default;
    [[nodiscard]] virtual std::shared_ptr<ContextEnricher> enricher_for(const EnrichmentRequest& request) const = 0;
};

// Asks every child source in order; none when none yields, otherwise one composite over what they
// yielded (a single enricher is wrapped too).
class CompositeEnricherSource final : public EnricherSource {
public:
    explicit CompositeEnricherSource(std::vector<std::shared_ptr<const EnricherSource>> sources)
        : m_sources(std::move(sources))
    {
    }
    [[nodiscard]] std::shared_ptr<ContextEnricher> enricher_for(const EnrichmentRequest& request) const override;

private:
    std::vector<std::shared_ptr<const EnricherSource>> m_sources;
};

// The memory recall subsystem's enricher constructor, over its shared store, recall components and
// settings: given a session identity text, the enricher that injects that session's recalled memories.
class MemoryEnricherMaker {
public:
    virtual ~MemoryEnricherMaker() = default;
    [[nodiscard]] virtual std::shared_ptr<ContextEnricher> make(std::string session_identity) const = 0;
};

// Yields the memory enricher for every session but an `observer`, which judges other sessions'
// current behaviour and gets no recall of its own; the session identity text is its handle.
class MemoryEnricherSource final : public EnricherSource {
public:
    explicit MemoryEnricherSource(std::shared_ptr<const MemoryEnricherMaker> maker)
        : m_maker(std::move(maker))
    {
    }
    [[nodiscard]] std::shared_ptr<ContextEnricher> enricher_for(const EnrichmentRequest& request) const override;

private:
    std::shared_ptr<const MemoryEnricherMaker> m_maker;
};

// Engine assembly's rule: none for no enricher, the enricher itself for one, a composite for more.
[[nodiscard]] std::shared_ptr<ContextEnricher> combine_enrichers(std::vector<std::shared_ptr<ContextEnricher>> enrichers);

} // namespace zerudur_runtime::factory
