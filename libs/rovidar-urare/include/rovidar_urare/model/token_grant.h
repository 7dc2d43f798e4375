// The provider's answer at its OAuth token endpoint, read only. The tokens are held in wiping
// buffers: whatever happens to the record (a failed decode included), their bytes are overwritten
// with zeros before the memory goes back.
#pragma once

#include "rovidar_urare/model/scalars.h"

#include <optional>
#include <string>

namespace rovidar_urare::model {

// A secret text: overwritten with zeros (used length, then the whole capacity) on release and before
// it takes a new value. Never printed: errors about a secret field name the field, never the value.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : m_text(text) { }
    SecretText(const SecretText& other) : m_text(other.m_text) { }
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    [[nodiscard]] std::string_view reveal() const { return m_text; }
    friend bool operator==(const SecretText& a, const SecretText& b) { return a.m_text == b.m_text; }

private:
    void wipe() noexcept;
    std::string m_text;
};

struct TokenGrantInfoResponse {
    std::string team_uuid; // plain text here: checked where it becomes a team id
    std::string team_name;
    friend bool operator==(const TokenGrantInfoResponse&, const TokenGrantInfoResponse&) = default;
};

struct TokenGrantResponse {
    SecretText access_token;
    std::string token_type;
    SecretText refresh_token;
    std::uint64_t expires_in = 0;
    std::optional<JsonValue> scope; // none when missing; a JSON null when given as null
    TokenGrantInfoResponse info;
    friend bool operator==(const TokenGrantResponse&, const TokenGrantResponse&) = default;
};

[[nodiscard]] std::expected<TokenGrantResponse, CodecError> token_grant_from_text(std::string_view text);

} // namespace rovidar_urare::model
