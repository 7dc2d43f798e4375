// Frames from the relay (decoder) and to the relay (encoder).
#include "vodedav_evudo_devede/wire/relay_frames.h"

#include <gtest/gtest.h>

namespace vodedav_evudo_devede::wire {
namespace {

constexpr std::string_view kId = "0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1";

TEST(RelayFrames, DecodeCases)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // start-of or contained text of the error; empty: decodes
    };
    std::string id(kId);
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain = id;
    std::erase(plain, '-');
    const Case cases[] = {
        {"ok, type first", R"({"type":"ok","tag":5})", ""},
        {"ok, type last", R"({"tag":5,"type":"ok"})", ""},
        {"ok without tag", R"({"type":"ok"})", "missing field `tag`"},
        {"ok with a nested extra member", R"({"type":"ok","x":[{"a":[1,{}]}],"tag":5})", ""},
        {"tag -1", R"({"type":"ok","tag":-1})", "invalid value"},
        {"tag 2^32", R"({"type":"ok","tag":4294967296})", "invalid value"},
        {"tag 7.0", R"({"type":"ok","tag":7.0})", "invalid type"},
        {"tag 2^32-1", R"({"type":"ok","tag":4294967295})", ""},
        {"tag in other case", R"({"type":"OK","tag":1})", "unknown variant `OK`"},
        {"tag not in the table", R"({"type":"hello","tag":1})", "unknown variant `hello`"},
        {"two type members", R"({"type":"ok","type":"ok","tag":1})", "duplicate field `type`"},
        {"field twice", R"({"type":"ok","tag":1,"tag":1})", "duplicate field `tag`"},
        {"missing type", R"({"tag":1})", "missing field `type`"},
        {"nonce of 31 bytes", R"({"type":"challenge","nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="})", ""},
        {"delivery id 0", R"({"type":"confirmedDelivery","tag":1,"deliveryId":0,"seq":3})", "confirmed delivery id must be in 1..=9007199254740991"},
        {"delivery id 2^53", R"({"type":"confirmedDelivery","tag":1,"deliveryId":9007199254740992,"seq":3})", "confirmed delivery id must be in 1..=9007199254740991"},
        {"delivery id 2^53-1, seq 0", R"({"type":"confirmedDelivery","tag":1,"deliveryId":9007199254740991,"seq":0})", ""},
        {"err without tag", R"({"type":"err","code":"queue_full","message":"m"})", ""},
        {"err with null tag", R"({"type":"err","tag":null,"code":"queue_full","message":"m"})", ""},
        {"err without message", R"({"type":"err","code":"queue_full"})", "missing field `message`"},
        {"pairClosed with a new reason", R"({"type":"pairClosed","rendezvousId":")" + id + R"(","reason":"whatever"})", ""},
        {"peerPresence without appVersion", R"({"type":"peerPresence","deviceId":")" + id + R"(","online":true})", ""},
        {"peerPresence without online", R"({"type":"peerPresence","deviceId":")" + id + R"("})", "missing field `online`"},
        {"online as a string", R"({"type":"peerPresence","deviceId":")" + id + R"(","online":"true"})", "invalid type"},
        {"three characters unpadded", R"({"type":"challenge","nonce":"AAA"})", "invalid base64: "},
        {"padding hides set bits", R"({"type":"challenge","nonce":"AAB="})", "invalid base64: "},
        {"AAA= is two zero bytes", R"({"type":"challenge","nonce":"AAA="})", ""},
        {"empty bytes", R"({"type":"challenge","nonce":""})", ""},
        {"upper-case UUID", R"({"type":"pairCommitted","rendezvousId":")" + upper + R"(","deviceId":")" + plain + R"("})", ""},
        {"braced and URN UUIDs", R"({"type":"pairCommitted","rendezvousId":"{)" + id + R"(}","deviceId":"urn:uuid:)" + id + R"("})", ""},
        {"35 hex digits", R"({"type":"pairCommitted","rendezvousId":")" + plain.substr(1) + R"(","deviceId":")" + id + R"("})", "UUID parsing failed"},
        {"ping as an array", R"(["ping",7])", ""},
        {"ping array without ts", R"(["ping"])", "invalid length"},
        {"ping array with two numbers", R"(["ping",7,8])", "invalid length"},
        {"second value after the frame", R"({"type":"ping","ts":1} {"type":"ping","ts":2})", "trailing characters"},
        {"not an object", R"("ping")", "expected internally tagged enum RelayToClient"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = decode_relay_frame(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(frame.has_value()) << frame.error().to_string();
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_NE(frame.error().to_string().find(c.error), std::string::npos) << frame.error().to_string();
        }
    }
}

TEST(RelayFrames, DecodedValues)
{
    auto ping = decode_relay_frame(R"(["ping",7])");
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(std::get<from_relay::Ping>(*ping).ts, 7U);

    auto padded = decode_relay_frame(R"({"nonce":"AAA=","type":"challenge"})");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(std::get<from_relay::Challenge>(*padded).nonce, (Bytes {0, 0}));

    auto err = decode_relay_frame(R"({"type":"err","tag":null,"code":"brand_new","message":"m"})");
    ASSERT_TRUE(err.has_value());
    EXPECT_FALSE(std::get<from_relay::Err>(*err).tag.has_value());
    EXPECT_EQ(std::get<from_relay::Err>(*err).code, RelayErrorCode::Unknown);
    auto object_code = decode_relay_frame(R"({"type":"err","code":{"pair_expired":{}},"message":"m"})");
    ASSERT_TRUE(object_code.has_value());
    EXPECT_EQ(std::get<from_relay::Err>(*object_code).code, RelayErrorCode::PairExpired);

    auto closed = decode_relay_frame(std::string(R"({"type":"pairClosed","rendezvousId":")") + std::string(kId) + R"(","reason":"later"})");
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(reported_text(std::get<from_relay::PairClosed>(*closed).reason), "the pairing window was closed for a reason this app version does not recognize");

    EXPECT_EQ(pairing_deadline(1000, 7200), 4600U);
    EXPECT_EQ(pairing_deadline(1000, 60), 1060U);
    EXPECT_EQ(pairing_deadline(UINT64_MAX - 5, 60), UINT64_MAX);
}

TEST(RelayFrames, EncodeCases)
{
    DeviceId device { platform::parse_uuid(kId).value() };
    using namespace to_relay;
    struct Case {
        std::string_view name;
        ClientToRelay frame;
        std::string text;
    };
    std::string id(kId);
    const Case cases[] = {
        {"pong 0", Pong { 0 }, R"({"type":"pong","ts":0})"},
        {"pong max", Pong { UINT64_MAX }, R"({"type":"pong","ts":18446744073709551615})"},
        {"send without notify", Send { device, {}, false }, R"({"type":"send","toDevice":")" + id + R"(","ciphertext":""})"},
        {"send with notify", Send { device, { 1, 2 }, true }, R"({"type":"send","toDevice":")" + id + R"(","ciphertext":"AQI=","notify":true})"},
        {"hello without version", Hello { 2, AccountId { device.value }, device, std::nullopt },
            R"({"type":"hello","proto":2,"accountId":")" + id + R"(","deviceId":")" + id + R"("})"},
        {"createAccount with version", CreateAccount { 9, 2, device, "key", "1.2.3" },
            R"({"type":"createAccount","tag":9,"proto":2,"deviceId":")" + id + R"(","signingKey":"key","appVersion":"1.2.3"})"},
        {"pairOpen for a box", PairOpen { 1, PairPurpose::BoxEnrollment }, R"({"type":"pairOpen","tag":1,"purpose":"boxEnrollment"})"},
        {"revokeDevice", RevokeDevice { 4, device, DeviceCertificate { device, "sig" } },
            R"({"type":"revokeDevice","tag":4,"deviceId":")" + id + R"(","certificate":{"signerDeviceId":")" + id + R"(","signature":"sig"}})"},
        {"sendConfirmed", SendConfirmed { 3, 9007199254740991ULL, device, { 0 }, false },
            R"({"type":"sendConfirmed","tag":3,"deliveryId":9007199254740991,"toDevice":")" + id + R"(","ciphertext":"AA=="})"},
        {"registerPushToken", RegisterPushToken { 2, PushPlatform::Fcm, "t" }, R"({"type":"registerPushToken","tag":2,"platform":"fcm","token":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.frame), c.text);
    }
    RequestTags tags(4294967295U);
    EXPECT_EQ(tags.next(), 4294967295U);
    EXPECT_EQ(tags.next(), 0U);
}

} // namespace
} // namespace vodedav_evudo_devede::wire

namespace vodedav_evudo_devede::wire {
namespace {

TEST(RelayFrames, EveryPrefixOfAFrameIsRefusedCleanly)
{
    const std::string text = R"({"type":"pairPrepared","tag":3,"rendezvousId":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","intentDigest":"AAAA","welcome":"AQID","x":[{"y":"\u00e9"}]})";
    ASSERT_TRUE(decode_relay_frame(text).has_value());
    for (std::size_t length = 0; length < text.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(decode_relay_frame(std::string_view(text).substr(0, length)).has_value());
    }
}

} // namespace
} // namespace vodedav_evudo_devede::wire
