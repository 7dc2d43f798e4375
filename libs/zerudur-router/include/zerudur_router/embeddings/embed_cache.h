// The router's cache of embedding results: a repeated batch (same model, same texts in the same
// order) is answered from memory with no network, permit or journal traffic.
//
// Bounded by the total number of vectors it holds, not by entries or bytes: past 4096 the oldest
// entries go first. One per router, behind one mutex, held for one map operation at a time.
#pragma once

#include "platform/blake3.h"
#include "platform/guarded.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_router::embeddings {

inline constexpr std::size_t kEmbedCacheMaxVectors = 4096;

struct EmbedCacheEntry {
    std::vector<std::vector<float>> vectors {};
    // The call that produced the vectors.
    std::string call_id {};
    friend bool operator==(const EmbedCacheEntry&, const EmbedCacheEntry&) = default;
};

class EmbedCache {
public:
    [[nodiscard]] std::optional<EmbedCacheEntry> get(const platform::Blake3Digest& key) const;
    // An entry already under the key stays; the new one is dropped.
    void insert(const platform::Blake3Digest& key, EmbedCacheEntry entry);

    [[nodiscard]] std::size_t vector_count() const { return m_vector_count; }
    [[nodiscard]] std::size_t entry_count() const { return m_entries.size(); }

private:
    std::map<platform::Blake3Digest, EmbedCacheEntry> m_entries {};
    std::deque<platform::Blake3Digest> m_insertion_order {};
    std::size_t m_vector_count = 0;
};

using EmbedCacheHandle = platform::Guarded<EmbedCache>;

} // namespace zerudur_router::embeddings
