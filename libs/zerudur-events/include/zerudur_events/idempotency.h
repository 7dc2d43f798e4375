// The 16-byte key that every event row carries, unique within its log.
//
// An appender that may repeat an append (a retried journal write, a replayed cloud record) passes an
// `IdempotencySeed`; the key is then derived from it, so the second append of the same seed is
// refused with `Idempotent` instead of being stored twice. Without a seed the key is a fresh
// version-7 UUID and never collides. Pure apart from drawing that UUID; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zerudur_events {

// Stored in the `idempotency_key` column as a 16-byte blob.
using IdempotencyKey = std::array<std::uint8_t, 16>;

// Fields in hashing order; each is length-prefixed in the digest, so "ab"+"c" and "a"+"bc" differ.
struct IdempotencySeed {
    std::array<std::uint8_t, 16> id {};
    std::string label;
    std::string subject;
    std::vector<std::uint8_t> domain;

    bool operator==(const IdempotencySeed&) const = default;
};

// BLAKE3 over (16, id, |label|, label, |subject|, subject, |domain|, domain), lengths as 8-byte
// little-endian, cut to 16 bytes; without a seed, the bytes of a new version-7 UUID. The cloud
// history store calls this directly to know a record's key before appending it.
[[nodiscard]] IdempotencyKey derive_idempotency_key(const std::optional<IdempotencySeed>& seed);

} // namespace zerudur_events
