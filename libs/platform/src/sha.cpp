#include "platform/sha.h"

#include "platform/try.h"

#include <openssl/evp.h>

namespace platform {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> input)
{
    std::array<std::uint8_t, N> digest {};
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest.data(), &length, md, nullptr) != 1 || length != N)
        panic("OpenSSL digest failed");
    return digest;
}

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

Sha1Digest sha1(std::span<const std::uint8_t> input)
{
    return one_shot<20>(EVP_sha1(), input);
}

Sha1Digest sha1(std::string_view input)
{
    return sha1(as_bytes(input));
}

Sha256Digest sha256(std::span<const std::uint8_t> input)
{
    return one_shot<32>(EVP_sha256(), input);
}

Sha256Digest sha256(std::string_view input)
{
    return sha256(as_bytes(input));
}

struct Sha256Hasher::State {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool finished = false;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256Hasher::Sha256Hasher()
    : m_state(std::make_unique<State>())
{
    if (m_state->context == nullptr || EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr) != 1)
        panic("OpenSSL digest initialisation failed");
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::span<const std::uint8_t> input)
{
    if (!m_state || m_state->finished)
        panic("update of a finished SHA-256 hasher");
    if (EVP_DigestUpdate(m_state->context, input.data(), input.size()) != 1)
        panic("OpenSSL digest update failed");
}

void Sha256Hasher::update(std::string_view input)
{
    update(as_bytes(input));
}

Sha256Digest Sha256Hasher::finalize()
{
    if (!m_state || m_state->finished)
        panic("finalize of a finished SHA-256 hasher");
    Sha256Digest digest {};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->context, digest.data(), &length) != 1 || length != digest.size())
        panic("OpenSSL digest final failed");
    m_state->finished = true;
    return digest;
}

} // namespace platform
