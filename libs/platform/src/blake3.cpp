#include "platform/blake3.h"

#include <blake3.h>

namespace platform {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

struct Blake3Hasher::State {
    blake3_hasher hasher;
};

Blake3Digest blake3_hash(std::span<const std::uint8_t> input)
{
    Blake3Hasher hasher;
    hasher.update(input);
    return hasher.finalize();
}

Blake3Digest blake3_hash(std::string_view input)
{
    return blake3_hash(as_bytes(input));
}

Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> input)
{
    Blake3Hasher hasher = Blake3Hasher::keyed(key);
    hasher.update(input);
    return hasher.finalize();
}

Blake3Key blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material)
{
    Blake3Hasher hasher = Blake3Hasher::derive_key(context);
    hasher.update(key_material);
    return hasher.finalize();
}

Blake3Hasher::Blake3Hasher()
    : m_state(std::make_unique<State>())
{
    blake3_hasher_init(&m_state->hasher);
}

Blake3Hasher::Blake3Hasher(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key)
{
    auto state = std::make_unique<State>();
    blake3_hasher_init_keyed(&state->hasher, key.data());
    return Blake3Hasher(std::move(state));
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context)
{
    auto state = std::make_unique<State>();
    blake3_hasher_init_derive_key_raw(&state->hasher, context.data(), context.size());
    return Blake3Hasher(std::move(state));
}

Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const std::uint8_t> input)
{
    blake3_hasher_update(&m_state->hasher, input.data(), input.size());
}

void Blake3Hasher::update(std::string_view input)
{
    update(as_bytes(input));
}

Blake3Digest Blake3Hasher::finalize() const
{
    Blake3Digest digest {};
    blake3_hasher_finalize(&m_state->hasher, digest.data(), digest.size());
    return digest;
}

std::vector<std::uint8_t> Blake3Hasher::finalize(std::size_t output_length) const
{
    std::vector<std::uint8_t> output(output_length);
    blake3_hasher_finalize(&m_state->hasher, output.data(), output.size());
    return output;
}

} // namespace platform
