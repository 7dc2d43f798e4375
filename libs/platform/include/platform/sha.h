// SHA-1 and SHA-256 through OpenSSL. SHA-1 is here only for formats that fix it (version-5 ids);
// it is not for anything that must resist collisions. A failure inside OpenSSL (allocation) is a
// broken invariant and panics rather than return a wrong digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace platform {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha1Digest sha1(std::span<const std::uint8_t> input);
[[nodiscard]] Sha1Digest sha1(std::string_view input);
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> input);
[[nodiscard]] Sha256Digest sha256(std::string_view input);

// Incremental SHA-256; belongs to one thread at a time. `finalize` ends it: a later update or
// finalize panics.
class Sha256Hasher {
public:
    Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    Sha256Hasher(Sha256Hasher&&) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
    ~Sha256Hasher();

    void update(std::span<const std::uint8_t> input);
    void update(std::string_view input);
    [[nodiscard]] Sha256Digest finalize();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace platform
