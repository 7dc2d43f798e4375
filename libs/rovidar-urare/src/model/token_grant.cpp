#include "rovidar_urare/model/token_grant.h"

#include "platform/codec/field_table.h"

namespace rovidar_urare::model {

SecretText::SecretText(SecretText&& other) noexcept : m_text(other.m_text)
{
    other.wipe();
}

SecretText& SecretText::operator=(const SecretText& other)
{
    if (this != &other) {
        wipe();
        m_text = other.m_text;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept
{
    if (this != &other) {
        wipe();
        m_text = other.m_text;
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept
{
    // Through a volatile pointer, so the stores are not dropped as dead before the release.
    volatile char* bytes = m_text.data();
    for (std::size_t i = 0; i < m_text.size(); ++i)
        bytes[i] = 0;
    for (std::size_t i = 0; i < m_text.capacity(); ++i)
        bytes[i] = 0;
    m_text.clear();
}

namespace {

using namespace platform::codec;

struct SecretTextCodec {
    using Value = SecretText;
    [[nodiscard]] Status read(JsonReader& reader, SecretText& out) const
    {
        // The reader's own error for a wrong type describes what it found; for a secret that would
        // be harmless (only non-strings are described), but the text itself never enters an error.
        if (reader.peek_token() != '"')
            return std::unexpected(reader.unexpected_value("a string"));
        std::string_view text = KV_TRY(reader.parse_string());
        out = SecretText(text);
        return {};
    }
    void write(JsonWriter& writer, const SecretText& value) const { writer.string(value.reveal()); }
};

struct ScopeCodec {
    using Value = std::optional<JsonValue>;
    [[nodiscard]] Status read(JsonReader& reader, std::optional<JsonValue>& out) const
    {
        JsonValue value;
        KV_TRY(kJsonValue.read(reader, value));
        out = std::move(value);
        return {};
    }
    void write(JsonWriter& writer, const std::optional<JsonValue>& value) const
    {
        if (value)
            kJsonValue.write(writer, *value);
        else
            writer.null();
    }
};

constexpr SecretTextCodec kSecret {};
constexpr ScopeCodec kScope {};

constexpr auto kInfoTable = record<TokenGrantInfoResponse>("struct TokenGrantInfoResponse",
    required("team_uuid", &TokenGrantInfoResponse::team_uuid, kString),
    required("team_name", &TokenGrantInfoResponse::team_name, kString));
constexpr RecordCodec kInfo { &kInfoTable };

constexpr auto kGrantTable = record<TokenGrantResponse>("struct TokenGrantResponse",
    required("access_token", &TokenGrantResponse::access_token, kSecret),
    required("token_type", &TokenGrantResponse::token_type, kString),
    required("refresh_token", &TokenGrantResponse::refresh_token, kSecret),
    required("expires_in", &TokenGrantResponse::expires_in, kU64),
    defaulted("scope", &TokenGrantResponse::scope, kScope, +[] { return std::optional<JsonValue> {}; }),
    required("info", &TokenGrantResponse::info, kInfo));
constexpr RecordCodec kGrant { &kGrantTable };

} // namespace

std::expected<TokenGrantResponse, CodecError> token_grant_from_text(std::string_view text) { return decode_whole_text(text, kGrant); }

} // namespace rovidar_urare::model
