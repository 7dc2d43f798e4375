#include "support/olm_peer.h"

#include "zerudur_crypto/transcripts.h"

#include "platform/base64.h"
#include "platform/codec/value_decode.h"

#include <olm/olm.h>
#include <sodium.h>

#include <stdexcept>

namespace zerudur_crypto::testing {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    if (size > 0)
        randombytes_buf(bytes.data(), size);
    return bytes;
}

std::vector<std::uint8_t> unpadded_decode(std::string_view text)
{
    auto bytes = platform::base64_decode(text, platform::Base64Alphabet::Standard, platform::Base64Padding::Unpadded);
    if (!bytes)
        throw std::runtime_error("peer: bad base64 from libolm");
    return *bytes;
}

std::string unpadded(std::span<const std::uint8_t> bytes)
{
    return platform::base64_encode(bytes, platform::Base64Alphabet::Standard, platform::Base64Padding::Unpadded);
}

PublicKeyBytes key32(std::string_view text)
{
    auto bytes = unpadded_decode(text);
    PublicKeyBytes key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

} // namespace

struct OlmPeer::State {
    std::vector<std::uint8_t> account_memory;
    OlmAccount* account = nullptr;
    std::vector<std::uint8_t> session_memory;
    OlmSession* session = nullptr;
};

OlmPeer::OlmPeer()
    : m_state(std::make_unique<State>())
    , m_device_id { platform::new_uuid_v7() }
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium");
    m_state->account_memory.resize(olm_account_size());
    m_state->account = olm_account(m_state->account_memory.data());
    auto random = random_bytes(olm_create_account_random_length(m_state->account));
    olm_create_account(m_state->account, random.data(), random.size());
    std::string keys(olm_account_identity_keys_length(m_state->account), '\0');
    keys.resize(olm_account_identity_keys(m_state->account, keys.data(), keys.size()));
    auto parsed = platform::codec::parse_json_value(keys);
    const auto& object = std::get<platform::codec::JsonValue::Object>(parsed->value);
    m_signing_key = key32(std::get<std::string>(object.at("ed25519").value));
    m_exchange_key = key32(std::get<std::string>(object.at("curve25519").value));
}

OlmPeer::~OlmPeer()
{
    if (m_state->session != nullptr)
        olm_clear_session(m_state->session);
    olm_clear_account(m_state->account);
}

SignatureBytes OlmPeer::sign(std::span<const std::uint8_t> message)
{
    std::string text(olm_account_signature_length(m_state->account), '\0');
    text.resize(olm_account_sign(m_state->account, message.data(), message.size(), text.data(), text.size()));
    auto bytes = unpadded_decode(text);
    SignatureBytes signature {};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

void OlmPeer::open_session(const PublicKeyBytes& host_exchange_key, const PublicKeyBytes& host_one_time_key)
{
    m_state->session_memory.assign(olm_session_size(), 0);
    m_state->session = olm_session(m_state->session_memory.data());
    std::string identity = unpadded(host_exchange_key);
    std::string one_time = unpadded(host_one_time_key);
    auto random = random_bytes(olm_create_outbound_session_random_length(m_state->session));
    if (olm_create_outbound_session(m_state->session, m_state->account, identity.data(), identity.size(), one_time.data(), one_time.size(),
            random.data(), random.size())
        == olm_error())
        throw std::runtime_error(std::string("peer: outbound session: ") + olm_session_last_error(m_state->session));
}

std::vector<std::uint8_t> OlmPeer::encrypt(std::span<const std::uint8_t> plaintext)
{
    std::size_t type = olm_encrypt_message_type(m_state->session);
    auto random = random_bytes(olm_encrypt_random_length(m_state->session));
    std::string text(olm_encrypt_message_length(m_state->session, plaintext.size()), '\0');
    text.resize(olm_encrypt(m_state->session, plaintext.data(), plaintext.size(), random.data(), random.size(), text.data(), text.size()));
    return encode_envelope(static_cast<std::uint8_t>(type), unpadded_decode(text));
}

std::vector<std::uint8_t> OlmPeer::encrypt(std::string_view plaintext)
{
    return encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

std::optional<std::string> OlmPeer::decrypt(std::span<const std::uint8_t> envelope)
{
    auto decoded = decode_envelope(envelope);
    if (!decoded)
        return std::nullopt;
    std::string text = unpadded(decoded->message);
    std::string copy = text;
    std::size_t max = olm_decrypt_max_plaintext_length(m_state->session, decoded->message_type, copy.data(), copy.size());
    if (max == olm_error())
        return std::nullopt;
    std::string plaintext(max, '\0');
    std::size_t written = olm_decrypt(m_state->session, decoded->message_type, text.data(), text.size(), plaintext.data(), plaintext.size());
    if (written == olm_error())
        return std::nullopt;
    plaintext.resize(written);
    return plaintext;
}

std::string OlmPeer::hello_json(const AccountId& account, std::string_view label)
{
    auto signature = sign(guest_hello_transcript(account, m_device_id, m_exchange_key, m_signing_key));
    std::string out = "{\"deviceId\":\"" + m_device_id.to_string() + "\",\"label\":\"" + std::string(label) + "\",\"signingKey\":\""
        + key_to_base64(m_signing_key) + "\",\"exchangeKey\":\"" + key_to_base64(m_exchange_key) + "\",\"signature\":\""
        + signature_to_base64(signature) + "\"}";
    return out;
}

} // namespace zerudur_crypto::testing
