#include "zerudur_router/embeddings/embed_cache.h"

namespace zerudur_router::embeddings {

std::optional<EmbedCacheEntry> EmbedCache::get(const platform::Blake3Digest& key) const
{
    const auto found = m_entries.find(key);
    if (found == m_entries.end())
        return std::nullopt;
    return found->second;
}

void EmbedCache::insert(const platform::Blake3Digest& key, EmbedCacheEntry entry)
{
    if (m_entries.contains(key))
        return;
    m_vector_count += entry.vectors.size();
    m_entries.emplace(key, std::move(entry));
    m_insertion_order.push_back(key);
    while (m_vector_count > kEmbedCacheMaxVectors && !m_insertion_order.empty()) {
        const auto oldest = m_entries.find(m_insertion_order.front());
        m_insertion_order.pop_front();
        if (oldest == m_entries.end())
            continue;
        m_vector_count -= oldest->second.vectors.size();
        m_entries.erase(oldest);
    }
}

} // namespace zerudur_router::embeddings
