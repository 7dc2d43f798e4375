// BLAKE3 digests over the reference C implementation: plain, keyed and key-derivation modes, with
// extended output. Content addresses (`blake3-` and 64 hex digits) use the plain 32-byte digest.
// Pure functions; a Blake3Hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace platform {

using Blake3Digest = std::array<std::uint8_t, 32>;
using Blake3Key = std::array<std::uint8_t, 32>;

[[nodiscard]] Blake3Digest blake3_hash(std::span<const std::uint8_t> input);
[[nodiscard]] Blake3Digest blake3_hash(std::string_view input);
[[nodiscard]] Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> input);
// `context` must be a hard-coded, application-specific string, never outside input.
[[nodiscard]] Blake3Key blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

class Blake3Hasher {
public:
    Blake3Hasher();
    [[nodiscard]] static Blake3Hasher keyed(const Blake3Key& key);
    [[nodiscard]] static Blake3Hasher derive_key(std::string_view context);

    Blake3Hasher(const Blake3Hasher&) = delete;
    Blake3Hasher& operator=(const Blake3Hasher&) = delete;
    Blake3Hasher(Blake3Hasher&&) noexcept;
    Blake3Hasher& operator=(Blake3Hasher&&) noexcept;
    ~Blake3Hasher();

    void update(std::span<const std::uint8_t> input);
    void update(std::string_view input);
    // Finalizing does not consume the state: more input may follow and finalize again.
    [[nodiscard]] Blake3Digest finalize() const;
    [[nodiscard]] std::vector<std::uint8_t> finalize(std::size_t output_length) const;

private:
    struct State;
    explicit Blake3Hasher(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace platform
