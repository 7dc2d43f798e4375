// The pairing code: building with a fresh one-time key, writing and reading.
#include "vodedav_evudo_devede/wire/qr_payload.h"

#include <gtest/gtest.h>

namespace vodedav_evudo_devede::wire {
namespace {

TEST(QrPayload, BuildEncodeDecode)
{
    auto host = zerudur_crypto::DeviceIdentity::generate();
    zerudur_crypto::AccountId account { platform::new_uuid_v7() };
    auto rendezvous = platform::new_uuid_v7();
    auto first = build_qr_payload(host, "wss://relay.example/ws", account, rendezvous, "token");
    auto second = build_qr_payload(host, "wss://relay.example/ws", account, rendezvous, "token");
    EXPECT_EQ(first.v, 1);
    EXPECT_EQ(first.host_signing_key, host.signing_key_base64());
    EXPECT_EQ(first.host_exchange_key, host.exchange_key_base64());
    EXPECT_EQ(first.host_one_time_key.size(), 44U);
    EXPECT_NE(first.host_one_time_key, second.host_one_time_key);

    std::string text = encode(first);
    EXPECT_TRUE(text.starts_with(R"({"v":1,"relayUrl":"wss://relay.example/ws","accountId":")")) << text;
    EXPECT_EQ(decode_qr_payload(text), first);

    auto replace = [&](std::string_view from, std::string_view to) {
        std::string changed = text;
        changed.replace(changed.find(from), from.size(), to);
        return changed;
    };
    std::string array = "[1,\"u\",\"" + account.to_string() + "\",\"" + rendezvous.to_string() + "\",\"t\",\"" + host.device_id().to_string()
        + "\",\"a\",\"b\",\"c\"";
    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // empty: decodes
    };
    const Case cases[] = {
        {"v 2", replace(R"("v":1)", R"("v":2)"), ""},
        {"v 65536", replace(R"("v":1)", R"("v":65536)"), "invalid value"},
        {"v -1", replace(R"("v":1)", R"("v":-1)"), "invalid value"},
        {"v as a string", replace(R"("v":1)", R"("v":"1")"), "invalid type"},
        {"without pairToken", replace(R"("pairToken":"token",)", ""), "missing field `pairToken`"},
        {"extra key", replace(R"({"v":1)", R"({"extra":[],"v":1)"), ""},
        {"array of nine", array + "]", ""},
        {"array of eight", array.substr(0, array.rfind(',')) + "]", "invalid length 8, expected struct QrPayload with 9 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_qr_payload(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(encode(*decoded).find("extra"), std::string::npos);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
        }
    }
}

} // namespace
} // namespace vodedav_evudo_devede::wire
