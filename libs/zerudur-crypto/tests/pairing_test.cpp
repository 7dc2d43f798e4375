// Pairing from the host's side with a real guest: libolm outbound session, signed hello, checked
// hello, certified record, grown set, sealed welcome; then the refusals of bad hellos.
#include "zerudur_crypto/pairing.h"

#include "support/bytes.h"
#include "support/olm_peer.h"

#include "zerudur_crypto/device_set.h"
#include "zerudur_crypto/transcripts.h"

#include "platform/codec/value_decode.h"

#include <gtest/gtest.h>

#include <functional>

namespace zerudur_crypto {
namespace {

using testing::OlmPeer;

constexpr std::array<std::uint8_t, 32> kPickleKey {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

struct Scenario {
    DeviceIdentity host = DeviceIdentity::generate();
    AccountId account { platform::new_uuid_v7() };
    OlmPeer guest;
    DeviceSetState set;

    Scenario()
    {
        auto anchor = mint_anchor_record(host, account, "Desktop", 1700000000);
        set = DeviceSetState { account, { *anchor }, {} };
        guest.open_session(host.exchange_key(), host.mint_one_time_key());
    }
};

std::string field_replaced(std::string json, std::string_view key, std::string_view value)
{
    std::string marker = "\"" + std::string(key) + "\":\"";
    auto start = json.find(marker) + marker.size();
    auto end = json.find('"', start);
    return json.replace(start, end - start, value);
}

TEST(Pairing, GuestHelloToWelcomeRoundTrip)
{
    Scenario s;
    auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "Phone"));
    ASSERT_EQ(payload[1], 0) << "a guest's first message is a pre-key message";

    auto checked = check_guest_hello(s.host, s.account, payload);
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    EXPECT_EQ(checked->hello.device_id, s.guest.device_id());
    EXPECT_EQ(checked->channel.peer().exchange_key, key_to_base64(s.guest.exchange_key()));

    auto record = mint_enrolled_record(s.host, s.account, *checked, 1700000100);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    EXPECT_EQ(record->signing_key, checked->hello.signing_key);
    EXPECT_EQ(record->exchange_key, checked->hello.exchange_key);
    EXPECT_EQ(record->label, "Phone");
    EXPECT_EQ(record->added_by, s.host.device_id());
    EXPECT_EQ(record->certificate.signer_device_id, s.host.device_id());

    DeviceSetState grown = s.set;
    grown.devices.push_back(*record);
    auto verified = verify_device_set(grown);
    ASSERT_TRUE(verified.has_value()) << verified.error().to_string();

    auto welcome = seal_welcome(checked->channel, grown);
    ASSERT_TRUE(welcome.has_value()) << welcome.error().to_string();
    EXPECT_EQ((*welcome)[0], 1);
    EXPECT_EQ((*welcome)[1], 1) << "a channel opened by a pre-key message answers with normal messages";

    auto opened = s.guest.decrypt(*welcome);
    ASSERT_TRUE(opened.has_value());
    auto value = platform::codec::parse_json_value(*opened);
    ASSERT_TRUE(value.has_value());
    const auto& object = std::get<platform::codec::JsonValue::Object>(value->value);
    ASSERT_EQ(object.size(), 1U);
    auto set = decode_device_set_value(object.at("deviceSet"));
    ASSERT_TRUE(set.has_value()) << set.error().to_string();
    EXPECT_EQ(set->devices.back().device_id, s.guest.device_id());
    EXPECT_EQ(*set, grown);

    // The same hello again: its one-time key went with the first session.
    auto replay = check_guest_hello(s.host, s.account, payload);
    ASSERT_FALSE(replay.has_value());
    EXPECT_EQ(replay.error().kind, PairingErrorKind::SessionCreationFailed);
    EXPECT_TRUE(replay.error().to_string().starts_with("olm session creation failed: ")) << replay.error().to_string();
}

TEST(Pairing, ChannelPickledBeforeADecryptDecryptsTheSameMessageAgain)
{
    Scenario s;
    auto checked = check_guest_hello(s.host, s.account, s.guest.encrypt(s.guest.hello_json(s.account, "Box")));
    ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
    PeerChannel& channel = checked->channel;
    auto welcome = seal_welcome(channel, s.set);
    ASSERT_TRUE(welcome.has_value());
    ASSERT_TRUE(s.guest.decrypt(*welcome).has_value());

    auto message = s.guest.encrypt(std::string_view("{\"type\":\"command\",\"id\":1,\"cmd\":\"project_list\"}"));
    std::string pickle = serialize_channel_pickle(channel, kPickleKey);
    auto first = channel.decrypt_payload(message);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();

    auto restored = PeerChannel::from_pickle(pickle, kPickleKey);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    EXPECT_EQ(restored->peer(), channel.peer());
    auto second = restored->decrypt_payload(message);
    ASSERT_TRUE(second.has_value()) << second.error().to_string();
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(std::get<std::string>(second->at("cmd").value), "project_list");

    // A minted key survives an identity pickle: a guest opened to it after the restore still pairs.
    std::array<std::uint8_t, 32> identity_key {};
    identity_key.fill(3);
    auto one_time_key = s.host.mint_one_time_key();
    auto host_again = DeviceIdentity::from_pickle(s.host.to_pickle(identity_key), identity_key);
    ASSERT_TRUE(host_again.has_value());
    OlmPeer late_guest;
    late_guest.open_session(host_again->exchange_key(), one_time_key);
    auto late = check_guest_hello(*host_again, s.account, late_guest.encrypt(late_guest.hello_json(s.account, "Late")));
    EXPECT_TRUE(late.has_value()) << late.error().to_string();
}

TEST(Pairing, BadHellosAreRefusedWithTheirErrors)
{
    struct Case {
        std::string_view name;
        // Builds the payload from a fresh scenario.
        std::function<std::vector<std::uint8_t>(Scenario&)> payload;
        std::string expected; // the start of the error text, or empty for acceptance
    };
    auto hello_of = [](std::function<std::string(Scenario&)> json) {
        return [json](Scenario& s) { return s.guest.encrypt(json(s)); };
    };
    const Case cases[] = {
        {"empty payload", [](Scenario&) { return std::vector<std::uint8_t> {}; }, "channel error: bad envelope: envelope too short: 0 bytes"},
        {"one byte", [](Scenario&) { return std::vector<std::uint8_t> {1}; }, "channel error: bad envelope: envelope too short: 1 bytes"},
        {"envelope version 2",
            [](Scenario& s) {
                auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "x"));
                payload[0] = 2;
                return payload;
            },
            "channel error: bad envelope: unsupported envelope version 2"},
        {"normal message first",
            [](Scenario& s) {
                auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "x"));
                payload[1] = 1;
                return payload;
            },
            "first pairing payload is not an olm pre-key message"},
        {"message type 7",
            [](Scenario& s) {
                auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "x"));
                payload[1] = 7;
                return payload;
            },
            "channel error: undecodable olm message: "},
        {"truncated pre-key message",
            [](Scenario& s) {
                auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "x"));
                payload.resize(60);
                return payload;
            },
            "channel error: undecodable olm message: "},
        {"small-order sender key",
            [](Scenario& s) {
                auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "x"));
                // Envelope (2) + version (1) + one-time key field (34) + base key field (34) + tag and length (2).
                std::fill(payload.begin() + 73, payload.begin() + 105, 0);
                return payload;
            },
            "key failed validation: small-order curve25519 point"},
        {"hello without signature", hello_of([](Scenario& s) {
             std::string json = s.guest.hello_json(s.account, "x");
             return json.substr(0, json.find(",\"signature\"")) + "}";
         }),
            "hello is not valid JSON: missing field `signature`"},
        {"hello with an unknown key", hello_of([](Scenario& s) { return "{\"extra\":[1]," + s.guest.hello_json(s.account, "x").substr(1); }), ""},
        {"hello that is not JSON", hello_of([](Scenario&) { return std::string("not json"); }), "hello is not valid JSON: "},
        {"exchange key of another device", hello_of([](Scenario& s) {
             OlmPeer other;
             return field_replaced(s.guest.hello_json(s.account, "x"), "exchangeKey", key_to_base64(other.exchange_key()));
         }),
            "hello's exchange key differs from the olm session's identity key"},
        {"signing key of 31 bytes", hello_of([](Scenario& s) {
             return field_replaced(s.guest.hello_json(s.account, "x"), "signingKey", key_to_base64(s.guest.signing_key()).substr(0, 40) + "AA==");
         }),
            "hello carries undecodable key or signature material"},
        {"signed for another account", hello_of([](Scenario& s) { return s.guest.hello_json(AccountId { platform::new_uuid_v7() }, "x"); }),
            "hello self-signature does not verify"},
        {"signature over the keys in certificate order", hello_of([](Scenario& s) {
             auto signature = s.guest.sign(guest_hello_transcript(s.account, s.guest.device_id(), s.guest.signing_key(), s.guest.exchange_key()));
             return field_replaced(s.guest.hello_json(s.account, "x"), "signature", signature_to_base64(signature));
         }),
            "hello self-signature does not verify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        auto checked = check_guest_hello(s.host, s.account, c.payload(s));
        if (c.expected.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_TRUE(checked.error().to_string().starts_with(c.expected)) << checked.error().to_string();
        }
    }
}

} // namespace
} // namespace zerudur_crypto

namespace zerudur_crypto {
namespace {

// Every prefix and every single-byte change of a genuine hello is answered with a value, never a
// crash or a read past the input (the sanitizer build watches the reads).
TEST(Pairing, DamagedHellosAreAnsweredNotCrashedOn)
{
    Scenario s;
    auto payload = s.guest.encrypt(s.guest.hello_json(s.account, "Phone"));
    std::size_t accepted = 0;
    for (std::size_t length = 0; length < payload.size(); ++length) {
        std::vector<std::uint8_t> prefix(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
        accepted += check_guest_hello(s.host, s.account, prefix).has_value() ? 1 : 0;
    }
    for (std::size_t index = 2; index < std::min<std::size_t>(payload.size(), 120); ++index) {
        auto changed = payload;
        changed[index] ^= 0x41;
        accepted += check_guest_hello(s.host, s.account, changed).has_value() ? 1 : 0;
    }
    EXPECT_EQ(accepted, 0U);
}

} // namespace
} // namespace zerudur_crypto
