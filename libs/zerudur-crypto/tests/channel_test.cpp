// Olm channels: the envelope, payload decryption rules and the channel pickle.
#include "zerudur_crypto/channel.h"

#include "support/olm_peer.h"

#include "zerudur_crypto/pairing.h"

#include <gtest/gtest.h>

namespace zerudur_crypto {
namespace {

using testing::OlmPeer;

constexpr std::array<std::uint8_t, 32> kPickleKey {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// A host channel opened by a guest's hello, after which the guest has heard from the host once.
struct Connected {
    DeviceIdentity host = DeviceIdentity::generate();
    AccountId account { platform::new_uuid_v7() };
    OlmPeer guest;
    std::optional<PeerChannel> channel;

    Connected()
    {
        guest.open_session(host.exchange_key(), host.mint_one_time_key());
        auto checked = check_guest_hello(host, account, guest.encrypt(guest.hello_json(account, "Phone")));
        if (!checked)
            throw std::runtime_error(checked.error().to_string());
        channel.emplace(std::move(checked->channel));
        auto first = channel->encrypt_bytes(std::vector<std::uint8_t> {'{', '}'});
        if (!first || !guest.decrypt(*first))
            throw std::runtime_error("guest could not open the host's first message");
    }
};

TEST(Channel, EnvelopeFaultsAreTyped)
{
    Connected c;
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> envelope;
        ChannelErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"empty", {}, ChannelErrorKind::Envelope, "bad envelope: envelope too short: 0 bytes"},
        {"one byte", {1}, ChannelErrorKind::Envelope, "bad envelope: envelope too short: 1 bytes"},
        {"version 2", {2, 1, 3}, ChannelErrorKind::Envelope, "bad envelope: unsupported envelope version 2"},
        {"type 7", {1, 7, 3, 4}, ChannelErrorKind::Decode, "undecodable olm message: "},
        {"garbage normal message", {1, 1, 3, 4, 5}, ChannelErrorKind::Decode, "undecodable olm message: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto result = c.channel->decrypt_bytes(row.envelope);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, row.kind);
        EXPECT_TRUE(result.error().to_string().starts_with(row.text)) << result.error().to_string();
    }
    // A well-formed message with one byte flipped fails its MAC: a decrypt failure, not a decode one.
    auto message = c.guest.encrypt(std::string_view("{}"));
    message.back() ^= 1;
    auto tampered = c.channel->decrypt_bytes(message);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_EQ(tampered.error().kind, ChannelErrorKind::Decrypt);
    EXPECT_TRUE(tampered.error().to_string().starts_with("decrypt failed: ")) << tampered.error().to_string();
}

TEST(Channel, PayloadMustBeOneJsonObject)
{
    Connected c;
    struct Case {
        std::string_view name;
        std::string plaintext;
        std::optional<std::string> error; // start of the error text; none: an object
    };
    const Case cases[] = {
        {"empty object", "{}", std::nullopt},
        {"object with members", "{\"b\":1,\"a\":[true,null]}", std::nullopt},
        {"array", "[1,2]", "payload plaintext is not a JSON object"},
        {"string", "\"text\"", "payload plaintext is not a JSON object"},
        {"null", "null", "payload plaintext is not a JSON object"},
        {"not JSON", "{oops", "payload JSON: "},
        {"trailing value", "{} {}", "payload JSON: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto result = c.channel->decrypt_payload(c.guest.encrypt(row.plaintext));
        if (!row.error) {
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().to_string().starts_with(*row.error)) << result.error().to_string();
        }
    }
    // Everything the host sends on a channel opened by a pre-key message is a normal message.
    for (int i = 0; i < 3; ++i) {
        auto envelope = c.channel->encrypt_payload([](std::string& out) -> std::expected<void, std::string> {
            out += "{}";
            return {};
        });
        ASSERT_TRUE(envelope.has_value());
        EXPECT_EQ((*envelope)[1], 1);
        EXPECT_EQ(c.guest.decrypt(*envelope), "{}");
    }
    auto refused = c.channel->encrypt_payload([](std::string&) -> std::expected<void, std::string> { return std::unexpected(std::string("no")); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "payload JSON: no");
}

TEST(Channel, PickleReaderFormsAndFaults)
{
    Connected c;
    std::string pickle = serialize_channel_pickle(*c.channel, kPickleKey);
    std::string peer = encode_peer_device(c.channel->peer());
    EXPECT_TRUE(pickle.starts_with("{\"peer\":" + peer + ",\"session\":\"")) << pickle;
    std::string session = pickle.substr(pickle.find(",\"session\":\"") + 12);
    session.pop_back();
    session.pop_back();
    const auto& p = c.channel->peer();
    std::string peer_array = "[\"" + p.device_id.to_string() + "\",\"" + p.signing_key + "\",\"" + p.exchange_key + "\"]";

    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // empty: restores
    };
    const Case cases[] = {
        {"unknown extra key", "{\"zzz\":{},\"peer\":" + peer + ",\"session\":\"" + session + "\"}", ""},
        {"arrays", "[" + peer_array + ",\"" + session + "\"]", ""},
        {"without session", "{\"peer\":" + peer + "}", "malformed channel pickle: missing field `session`"},
        {"session twice", "{\"peer\":" + peer + ",\"session\":\"" + session + "\",\"session\":\"x\"}", "malformed channel pickle: duplicate field `session`"},
        {"array of three", "[" + peer_array + ",\"" + session + "\",1]", "malformed channel pickle: "},
        {"array of one", "[" + peer_array + "]", "malformed channel pickle: invalid length 1, expected struct ChannelPickle with 2 elements"},
        {"peer array of two", "[[\"" + p.device_id.to_string() + "\",\"a\"],\"" + session + "\"]",
            "malformed channel pickle: invalid length 2, expected struct PeerDevice with 3 elements"},
        {"peer id not a UUID", "{\"peer\":{\"deviceId\":1,\"signingKey\":\"a\",\"exchangeKey\":\"b\"},\"session\":\"" + session + "\"}",
            "malformed channel pickle: invalid type: integer `1`, expected a formatted UUID string"},
        {"session not a pickle", "{\"peer\":" + peer + ",\"session\":\"AAAA\"}", "session unpickle failed: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto restored = PeerChannel::from_pickle(row.text, kPickleKey);
        if (row.error.empty()) {
            ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
            EXPECT_EQ(restored->peer(), c.channel->peer());
        } else {
            ASSERT_FALSE(restored.has_value());
            EXPECT_TRUE(restored.error().to_string().starts_with(row.error)) << restored.error().to_string();
        }
    }
    std::array<std::uint8_t, 32> other_key {};
    auto wrong = PeerChannel::from_pickle(pickle, other_key);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, ChannelPickleErrorKind::Unpickle);
}

} // namespace
} // namespace zerudur_crypto
