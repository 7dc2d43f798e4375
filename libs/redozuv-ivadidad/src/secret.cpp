#include "redozuv_ivadidad/secret.h"

#include <cstring>
#include <utility>

namespace redozuv_ivadidad {

void secure_wipe(void* data, std::size_t size)
{
    if (data != nullptr && size > 0)
        explicit_bzero(data, size);
}

void secure_wipe(std::string& text)
{
    // The capacity beyond size() may still hold bytes of an earlier, longer value.
    text.resize(text.capacity());
    secure_wipe(text.data(), text.size());
    text.clear();
}

void secure_wipe(std::vector<std::uint8_t>& bytes)
{
    bytes.resize(bytes.capacity());
    secure_wipe(bytes.data(), bytes.size());
    bytes.clear();
}

SecretString::SecretString(std::string&& text)
    : m_text(std::move(text))
{
    // A short string lives inside the object, so a move copies it: wipe what the caller kept.
    secure_wipe(text);
}

SecretString SecretString::copy_of(std::string_view text)
{
    std::string owned;
    owned.reserve(text.size());
    owned.assign(text);
    return SecretString(std::move(owned));
}

SecretString::~SecretString() { secure_wipe(m_text); }

SecretString::SecretString(SecretString&& other) noexcept
    : m_text(std::move(other.m_text))
{
    secure_wipe(other.m_text);
}

SecretString& SecretString::operator=(SecretString&& other) noexcept
{
    if (this != &other) {
        secure_wipe(m_text);
        m_text = std::move(other.m_text);
        secure_wipe(other.m_text);
    }
    return *this;
}

SecretBytes::SecretBytes(std::vector<std::uint8_t>&& bytes)
    : m_bytes(std::move(bytes))
{
    secure_wipe(bytes);
}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes)
{
    std::vector<std::uint8_t> owned(bytes.begin(), bytes.end());
    return SecretBytes(std::move(owned));
}

SecretBytes::~SecretBytes() { secure_wipe(m_bytes); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes))
{
    secure_wipe(other.m_bytes);
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        secure_wipe(m_bytes);
        m_bytes = std::move(other.m_bytes);
        secure_wipe(other.m_bytes);
    }
    return *this;
}

} // namespace redozuv_ivadidad
