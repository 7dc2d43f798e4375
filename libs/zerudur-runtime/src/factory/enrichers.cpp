#include "zerudur_runtime/factory/enrichers.h"

#include "zerudur_runtime/factory/session_log.h"

namespace zerudur_runtime::factory {

zerudur_core::model::ChatMessage enrichment_user_message(std::string text)
{
    return zerudur_core::model::plain_message(zerudur_core::model::ChatRole::User, std::move(text));
}

EnrichOutput inject_one_message(std::string text)
{
    EnrichOutput output;
    output.action = EnrichmentMessages::Queue;
    output.messages.push_back(enrichment_user_message(std::move(text)));
    return output;
}

zerudur_core::run::model_call::Enrichment ContextEnricher::enrich(const EnrichmentPoint& point, std::uint32_t used_tokens,
                                                                  std::uint32_t context_window)
{
    EnrichOutput output = enrich_output(point, used_tokens, context_window);
    zerudur_core::run::model_call::Enrichment enrichment;
    enrichment.events = std::move(output.events);
    enrichment.form = output.action;
    if (output.action != EnrichmentMessages::None)
        enrichment.messages = std::move(output.messages);
    return enrichment;
}

EnrichOutput merge_enrich_outputs(std::vector<EnrichOutput> outputs)
{
    EnrichOutput merged;
    bool marked = false;
    for (auto& output : outputs) {
        for (auto& event : output.events)
            merged.events.push_back(std::move(event));
        if (output.ids) {
            if (!merged.ids)
                merged.ids.emplace();
            merged.ids->insert(merged.ids->end(), output.ids->begin(), output.ids->end());
        }
        if (output.action == EnrichmentMessages::None)
            continue;
        if (output.action == EnrichmentMessages::QueueContinueNow)
            marked = true;
        for (auto& message : output.messages)
            merged.messages.push_back(std::move(message));
    }
    if (marked)
        merged.action = EnrichmentMessages::QueueContinueNow;
    else if (!merged.messages.empty())
        merged.action = EnrichmentMessages::Queue;
    return merged;
}

EnrichOutput CompositeEnricher::enrich_output(const EnrichmentPoint& point, std::uint32_t used_tokens, std::uint32_t context_window)
{
    // The children are asked one after another on the session's thread; the merge depends only on
    // child order, never on which child answered first.
    std::vector<EnrichOutput> outputs;
    outputs.reserve(m_children.size());
    for (const auto& child : m_children)
        outputs.push_back(child->enrich_output(point, used_tokens, context_window));
    return merge_enrich_outputs(std::move(outputs));
}

std::expected<void, zerudur_events::EventStoreError> SessionLogAppender::append(std::vector<zerudur_events::schema::EventPayload> events) const
{
    return append_event_batch(m_writer, m_handle, std::move(events));
}

std::shared_ptr<ContextEnricher> CompositeEnricherSource::enricher_for(const EnrichmentRequest& request) const
{
    std::vector<std::shared_ptr<ContextEnricher>> yielded;
    for (const auto& source : m_sources) {
        if (auto enricher = source->enricher_for(request))
            yielded.push_back(std::move(enricher));
    }
    if (yielded.empty())
        return nullptr;
    return std::make_shared<CompositeEnricher>(std::move(yielded));
}

std::shared_ptr<ContextEnricher> MemoryEnricherSource::enricher_for(const EnrichmentRequest& request) const
{
    if (request.agent_role == static_cast<std::uint8_t>(zerudur_events::schema::AgentRole::Observer))
        return nullptr;
    return m_maker->make(request.handle);
}

std::shared_ptr<ContextEnricher> combine_enrichers(std::vector<std::shared_ptr<ContextEnricher>> enrichers)
{
    if (enrichers.empty())
        return nullptr;
    if (enrichers.size() == 1)
        return std::move(enrichers.front());
    return std::make_shared<CompositeEnricher>(std::move(enrichers));
}

} // namespace zerudur_runtime::factory
