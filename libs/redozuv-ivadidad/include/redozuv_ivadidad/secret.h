// Owned buffers for secret bytes that are overwritten with zeros before their memory is freed.
//
// Every secret this store hands out (keychain values, bearer header values, keys) lives in one of
// these. They are move-only so that a copy is always a visible, deliberate `clone()`; the moved-from
// buffer is wiped as well. Growth is not supported on purpose: a reallocation would leave the old
// bytes behind in freed memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad {

// Overwrites the bytes in a way the compiler may not drop as a dead store.
void secure_wipe(void* data, std::size_t size);
// Wipes the whole capacity of the string or vector, then clears it.
void secure_wipe(std::string& text);
void secure_wipe(std::vector<std::uint8_t>& bytes);

class SecretString {
public:
    SecretString() = default;
    // Takes the text over; the caller's string is left empty (its buffer moved, not copied).
    explicit SecretString(std::string&& text);
    static SecretString copy_of(std::string_view text);
    ~SecretString();
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    [[nodiscard]] std::string_view view() const { return m_text; }
    [[nodiscard]] std::size_t size() const { return m_text.size(); }
    [[nodiscard]] bool empty() const { return m_text.empty(); }
    [[nodiscard]] SecretString clone() const { return copy_of(m_text); }

private:
    std::string m_text;
};

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<std::uint8_t>&& bytes);
    static SecretBytes copy_of(std::span<const std::uint8_t> bytes);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return m_bytes; }
    [[nodiscard]] std::string_view as_text() const
    {
        return {reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()};
    }
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }
    [[nodiscard]] bool empty() const { return m_bytes.empty(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

} // namespace redozuv_ivadidad
