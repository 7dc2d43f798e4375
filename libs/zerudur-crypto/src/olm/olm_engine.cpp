// The one translation unit that includes the Olm library (see olm_engine.h for the rules it keeps).
#include "olm/olm_engine.h"

#include "platform/base64.h"
#include "platform/codec/value_decode.h"
#include "platform/try.h"

#include <olm/olm.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

namespace zerudur_crypto::olm {

// The library's objects live in memory we allocate, so the deleters can wipe all of it.
struct Account {
    std::vector<std::uint8_t> memory;
    OlmAccount* handle = nullptr;
};

struct Session {
    std::vector<std::uint8_t> memory;
    OlmSession* handle = nullptr;
};

void AccountDeleter::operator()(Account* account) const noexcept
{
    if (account == nullptr)
        return;
    olm_clear_account(account->handle);
    sodium_memzero(account->memory.data(), account->memory.size());
    delete account;
}

void SessionDeleter::operator()(Session* session) const noexcept
{
    if (session == nullptr)
        return;
    olm_clear_session(session->handle);
    sodium_memzero(session->memory.data(), session->memory.size());
    delete session;
}

namespace {

// Bytes that held secrets (randomness, plaintext, pickles) are wiped when the buffer goes.
class WipedBuffer {
public:
    explicit WipedBuffer(std::size_t size) : m_bytes(size) { }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    WipedBuffer(WipedBuffer&&) noexcept = default;
    WipedBuffer& operator=(WipedBuffer&&) = delete;
    ~WipedBuffer() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    [[nodiscard]] std::uint8_t* data() { return m_bytes.data(); }
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

WipedBuffer random_bytes(std::size_t size)
{
    WipedBuffer buffer(size);
    if (size > 0) {
        if (sodium_init() < 0)
            platform::panic("libsodium could not be initialised");
        randombytes_buf(buffer.data(), size);
    }
    return buffer;
}

WipedBuffer copy_of(std::string_view text)
{
    WipedBuffer buffer(text.size());
    std::copy(text.begin(), text.end(), buffer.data());
    return buffer;
}

std::string unpadded(std::span<const std::uint8_t> bytes)
{
    return platform::base64_encode(bytes, platform::Base64Alphabet::Standard, platform::Base64Padding::Unpadded);
}

std::vector<std::uint8_t> from_unpadded(std::string_view text)
{
    auto decoded = platform::base64_decode(text, platform::Base64Alphabet::Standard, platform::Base64Padding::Unpadded);
    if (!decoded)
        platform::panic("the Olm library wrote Base64 that does not decode");
    return std::move(*decoded);
}

Key32 key_from_unpadded(std::string_view text)
{
    auto bytes = from_unpadded(text);
    if (bytes.size() != 32)
        platform::panic("the Olm library wrote a key that is not 32 bytes");
    Key32 key {};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

AccountPtr new_account()
{
    AccountPtr account(new Account {});
    account->memory.resize(olm_account_size());
    account->handle = olm_account(account->memory.data());
    return account;
}

SessionPtr new_session()
{
    SessionPtr session(new Session {});
    session->memory.resize(olm_session_size());
    session->handle = olm_session(session->memory.data());
    return session;
}

std::string account_error(const Account& account)
{
    return olm_account_last_error(account.handle);
}

std::string session_error(const Session& session)
{
    return olm_session_last_error(session.handle);
}

void create_with(Account& account, std::uint8_t* random, std::size_t length)
{
    if (olm_create_account(account.handle, random, length) == olm_error())
        platform::panic("olm_create_account failed: " + account_error(account));
}

std::string unpublished_one_time_keys(Account& account)
{
    std::string text(olm_account_one_time_keys_length(account.handle), '\0');
    std::size_t written = olm_account_one_time_keys(account.handle, text.data(), text.size());
    if (written == olm_error())
        platform::panic("olm_account_one_time_keys failed: " + account_error(account));
    text.resize(written);
    return text;
}

// A varint of the Olm message encoding, bounds-checked.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> message, std::size_t& offset)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (offset >= message.size())
            return std::nullopt;
        std::uint8_t byte = message[offset++];
        value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return value;
    }
    return std::nullopt;
}

} // namespace

AccountPtr create_account()
{
    AccountPtr account = new_account();
    WipedBuffer random = random_bytes(olm_create_account_random_length(account->handle));
    create_with(*account, random.data(), random.size());
    return account;
}

AccountPtr create_account_from_random(std::span<const std::uint8_t, 64> random)
{
    AccountPtr account = new_account();
    if (olm_create_account_random_length(account->handle) != random.size())
        platform::panic("the Olm library wants another amount of account randomness");
    WipedBuffer copy(random.size());
    std::copy(random.begin(), random.end(), copy.data());
    create_with(*account, copy.data(), copy.size());
    return account;
}

IdentityPublicKeys identity_keys(Account& account)
{
    std::string text(olm_account_identity_keys_length(account.handle), '\0');
    std::size_t written = olm_account_identity_keys(account.handle, text.data(), text.size());
    if (written == olm_error())
        platform::panic("olm_account_identity_keys failed: " + account_error(account));
    text.resize(written);
    auto parsed = platform::codec::parse_json_value(text);
    if (!parsed || !parsed->is_object())
        platform::panic("the Olm library wrote identity keys that are not a JSON object");
    const auto& object = std::get<platform::codec::JsonValue::Object>(parsed->value);
    auto text_of = [&](std::string_view name) -> std::string_view {
        auto found = object.find(name);
        if (found == object.end() || !std::holds_alternative<std::string>(found->second.value))
            platform::panic("the Olm library's identity keys lack a key");
        return std::get<std::string>(found->second.value);
    };
    return IdentityPublicKeys { .ed25519 = key_from_unpadded(text_of("ed25519")), .curve25519 = key_from_unpadded(text_of("curve25519")) };
}

std::array<std::uint8_t, 64> sign(Account& account, std::span<const std::uint8_t> message)
{
    std::string text(olm_account_signature_length(account.handle), '\0');
    std::size_t written = olm_account_sign(account.handle, message.data(), message.size(), text.data(), text.size());
    if (written == olm_error())
        platform::panic("olm_account_sign failed: " + account_error(account));
    text.resize(written);
    auto bytes = from_unpadded(text);
    if (bytes.size() != 64)
        platform::panic("the Olm library wrote a signature that is not 64 bytes");
    std::array<std::uint8_t, 64> signature {};
    std::copy(bytes.begin(), bytes.end(), signature.begin());
    return signature;
}

Key32 generate_one_time_key(Account& account)
{
    // Every earlier key was marked published when it was minted, so the unpublished set after this
    // generation is exactly the key created now (a key the library retired to make room is gone
    // from both sets and is ignored).
    (void)olm_account_mark_keys_as_published(account.handle);
    WipedBuffer random = random_bytes(olm_account_generate_one_time_keys_random_length(account.handle, 1));
    if (olm_account_generate_one_time_keys(account.handle, 1, random.data(), random.size()) == olm_error())
        platform::panic("olm_account_generate_one_time_keys failed: " + account_error(account));
    std::string text = unpublished_one_time_keys(account);
    (void)olm_account_mark_keys_as_published(account.handle);
    auto parsed = platform::codec::parse_json_value(text);
    const platform::codec::JsonValue::Object* keys = nullptr;
    if (parsed && parsed->is_object()) {
        const auto& object = std::get<platform::codec::JsonValue::Object>(parsed->value);
        auto found = object.find("curve25519");
        if (found != object.end() && found->second.is_object())
            keys = &std::get<platform::codec::JsonValue::Object>(found->second.value);
    }
    if (keys == nullptr || keys->size() != 1 || !std::holds_alternative<std::string>(keys->begin()->second.value))
        platform::panic("generate_one_time_keys(1) returns exactly one created key");
    return key_from_unpadded(std::get<std::string>(keys->begin()->second.value));
}

std::string pickle_account(Account& account, PickleKeyBytes key)
{
    std::string text(olm_pickle_account_length(account.handle), '\0');
    std::size_t written = olm_pickle_account(account.handle, key.data(), key.size(), text.data(), text.size());
    if (written == olm_error())
        platform::panic("olm_pickle_account failed: " + account_error(account));
    text.resize(written);
    return text;
}

std::expected<AccountPtr, OlmFailure> unpickle_account(std::string_view pickle, PickleKeyBytes key)
{
    AccountPtr account = new_account();
    WipedBuffer copy = copy_of(pickle);
    if (olm_unpickle_account(account->handle, key.data(), key.size(), copy.data(), copy.size()) == olm_error())
        return std::unexpected(OlmFailure { account_error(*account) });
    return account;
}

std::expected<Key32, OlmFailure> pre_key_sender_identity(std::span<const std::uint8_t> message)
{
    constexpr std::uint8_t kVersion = 0x03;
    if (message.empty())
        return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
    if (message[0] != kVersion)
        return std::unexpected(OlmFailure { "BAD_MESSAGE_VERSION" });
    // Fields: 0x0A one-time key, 0x12 base key, 0x1A identity key (32 bytes each), 0x22 the inner
    // message. Other fields are skipped as the library skips them.
    std::optional<Key32> identity;
    bool one_time_key = false;
    bool base_key = false;
    bool inner = false;
    std::size_t offset = 1;
    while (offset < message.size()) {
        auto tag = read_varint(message, offset);
        if (!tag)
            return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
        if ((*tag & 7) == 0) {
            if (!read_varint(message, offset))
                return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
            continue;
        }
        if ((*tag & 7) != 2)
            return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
        auto length = read_varint(message, offset);
        if (!length || *length > message.size() - offset)
            return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
        auto value = message.subspan(offset, static_cast<std::size_t>(*length));
        offset += value.size();
        switch (*tag) {
        case 0x0A:
            one_time_key = value.size() == 32;
            break;
        case 0x12:
            base_key = value.size() == 32;
            break;
        case 0x1A:
            if (value.size() == 32) {
                Key32 key {};
                std::copy(value.begin(), value.end(), key.begin());
                identity = key;
            } else {
                identity.reset();
            }
            break;
        case 0x22:
            inner = !value.empty();
            break;
        default:
            break;
        }
    }
    if (!identity || !one_time_key || !base_key || !inner)
        return std::unexpected(OlmFailure { "BAD_MESSAGE_FORMAT" });
    return *identity;
}

std::expected<SessionPtr, OlmFailure> create_inbound_session(Account& account, const Key32& their_identity_key,
    std::span<const std::uint8_t> pre_key_message)
{
    SessionPtr session = new_session();
    std::string identity_text = unpadded(their_identity_key);
    std::string message_text = unpadded(pre_key_message);
    WipedBuffer copy = copy_of(message_text);
    if (olm_create_inbound_session_from(session->handle, account.handle, identity_text.data(), identity_text.size(), copy.data(), copy.size())
        == olm_error())
        return std::unexpected(OlmFailure { session_error(*session) });
    // The library leaves the used one-time key in the account; a replayed message would open a
    // second session from it. The key goes in the same change of the account that made the session.
    if (olm_remove_one_time_keys(account.handle, session->handle) == olm_error())
        return std::unexpected(OlmFailure { account_error(account) });
    return session;
}

std::expected<EncryptedMessage, OlmFailure> encrypt(Session& session, std::span<const std::uint8_t> plaintext)
{
    std::size_t type = olm_encrypt_message_type(session.handle);
    if (type == olm_error())
        return std::unexpected(OlmFailure { session_error(session) });
    WipedBuffer random = random_bytes(olm_encrypt_random_length(session.handle));
    std::string text(olm_encrypt_message_length(session.handle, plaintext.size()), '\0');
    std::size_t written = olm_encrypt(session.handle, plaintext.data(), plaintext.size(), random.data(), random.size(), text.data(), text.size());
    if (written == olm_error())
        return std::unexpected(OlmFailure { session_error(session) });
    text.resize(written);
    return EncryptedMessage { .type = type, .bytes = from_unpadded(text) };
}

std::expected<std::vector<std::uint8_t>, DecryptFailure> decrypt(Session& session, std::size_t type, std::span<const std::uint8_t> message)
{
    if (type != kPreKeyMessage && type != kNormalMessage)
        return std::unexpected(DecryptFailure { DecryptStage::Decode, "unknown olm message type " + std::to_string(type) });
    std::string text = unpadded(message);
    std::size_t max_length = 0;
    {
        WipedBuffer copy = copy_of(text);
        max_length = olm_decrypt_max_plaintext_length(session.handle, type, copy.data(), copy.size());
        if (max_length == olm_error())
            return std::unexpected(DecryptFailure { DecryptStage::Decode, session_error(session) });
    }
    WipedBuffer copy = copy_of(text);
    WipedBuffer plaintext(max_length);
    std::size_t written = olm_decrypt(session.handle, type, copy.data(), copy.size(), plaintext.data(), plaintext.size());
    if (written == olm_error())
        return std::unexpected(DecryptFailure { DecryptStage::Decrypt, session_error(session) });
    return std::vector<std::uint8_t>(plaintext.data(), plaintext.data() + written);
}

std::string pickle_session(Session& session, PickleKeyBytes key)
{
    std::string text(olm_pickle_session_length(session.handle), '\0');
    std::size_t written = olm_pickle_session(session.handle, key.data(), key.size(), text.data(), text.size());
    if (written == olm_error())
        platform::panic("olm_pickle_session failed: " + session_error(session));
    text.resize(written);
    return text;
}

std::expected<SessionPtr, OlmFailure> unpickle_session(std::string_view pickle, PickleKeyBytes key)
{
    SessionPtr session = new_session();
    WipedBuffer copy = copy_of(pickle);
    if (olm_unpickle_session(session->handle, key.data(), key.size(), copy.data(), copy.size()) == olm_error())
        return std::unexpected(OlmFailure { session_error(*session) });
    return session;
}

} // namespace zerudur_crypto::olm
