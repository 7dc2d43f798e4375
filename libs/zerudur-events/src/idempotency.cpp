#include "zerudur_events/idempotency.h"

#include "platform/blake3.h"
#include "platform/uuid.h"

#include <algorithm>
#include <span>

namespace zerudur_events {

namespace {

void update_length(platform::Blake3Hasher& hasher, std::uint64_t length)
{
    std::array<std::uint8_t, 8> bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
    hasher.update(std::span<const std::uint8_t>(bytes));
}

} // namespace

IdempotencyKey derive_idempotency_key(const std::optional<IdempotencySeed>& seed)
{
    if (!seed)
        return platform::new_uuid_v7().bytes;
    platform::Blake3Hasher hasher;
    update_length(hasher, seed->id.size());
    hasher.update(std::span<const std::uint8_t>(seed->id));
    update_length(hasher, seed->label.size());
    hasher.update(std::string_view(seed->label));
    update_length(hasher, seed->subject.size());
    hasher.update(std::string_view(seed->subject));
    update_length(hasher, seed->domain.size());
    hasher.update(std::span<const std::uint8_t>(seed->domain));
    const auto digest = hasher.finalize();
    IdempotencyKey key {};
    std::copy_n(digest.begin(), key.size(), key.begin());
    return key;
}

} // namespace zerudur_events
