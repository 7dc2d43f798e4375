// The host pairing checkpoint: its JSON forms and the load checks against a real pairing.
#include "vodedav_evudo_devede/wire/host_pairing.h"

#include "support/olm_peer.h"

#include "zerudur_crypto/device_set.h"
#include "zerudur_crypto/pairing.h"

#include <gtest/gtest.h>

namespace vodedav_evudo_devede::wire {
namespace {

using zerudur_crypto::testing::OlmPeer;

constexpr std::string_view kId = "0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1";
constexpr std::array<std::uint8_t, 32> kPickleKey {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

std::string qr_text()
{
    std::string id(kId);
    return R"({"v":1,"relayUrl":"wss://r","accountId":")" + id + R"(","rendezvousId":")" + id + R"(","pairToken":"t","hostDeviceId":")" + id
        + R"(","hostSigningKey":"a","hostExchangeKey":"b","hostOneTimeKey":"c"})";
}

TEST(HostPairing, DecodeCases)
{
    std::string id(kId);
    std::string awaiting = R"({"phase":"awaitingGuest","flowId":")" + id + R"(","origin":{"kind":"operator"},"qr":)" + qr_text() + R"(,"expiresAtUnix":7})";
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;      // contained in the error; empty: decodes
        std::string rewritten;  // expected text of the next write, when it decodes
    };
    auto with = [&](std::string_view from, std::string_view to) {
        std::string text = awaiting;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"canonical", awaiting, "", awaiting},
        {"cancel null", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":null)"), "", awaiting},
        {"phase last", with(R"("phase":"awaitingGuest",)", "").substr(0, awaiting.size() - 25) + R"(,"phase":"awaitingGuest"})", "", awaiting},
        {"kind after the box ids", with(R"({"kind":"operator"})", R"({"logicalBoxId":")" + id + R"(","operationId":")" + id + R"(","kind":"cloud"})"), "",
            with(R"({"kind":"operator"})", R"({"kind":"cloud","logicalBoxId":")" + id + R"(","operationId":")" + id + R"("})")},
        {"operator with a stray box id", with(R"({"kind":"operator"})", R"({"kind":"operator","logicalBoxId":1})"), "", awaiting},
        {"unknown key in the phase", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"later":[1])"), "", awaiting},
        {"explicit as an object of null", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"explicit":null})"), "",
            with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":"explicit")")},
        {"explicit as an object of {}", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"explicit":{}})"), "",
            with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":"explicit")")},
        {"explicit with 1", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"explicit":1})"), "invalid type", ""},
        {"two cancel keys", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"explicit":null,"expired":null})"), "map with a single key", ""},
        {"bare refused", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":"refused")"), "struct variant", ""},
        {"refused with a code", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"refused":{"code":"pair_expired","x":1}})"), "",
            with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"refused":{"code":"pair_expired"}})")},
        {"refused with an unknown code", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"refused":{"code":"new_code"}})"), "",
            with(R"("expiresAtUnix":7)", R"("expiresAtUnix":7,"cancelAction":{"refused":{"code":"unknown"}})")},
        {"expires at max", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":18446744073709551615)"), "",
            with(R"("expiresAtUnix":7)", R"("expiresAtUnix":18446744073709551615)")},
        {"expires -1", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":-1)"), "invalid value", ""},
        {"expires 1.5", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":1.5)"), "invalid type", ""},
        {"expires as text", with(R"("expiresAtUnix":7)", R"("expiresAtUnix":"123")"), "invalid type", ""},
        {"phase twice", with(R"("flowId")", R"("phase":"prepared","flowId")"), "duplicate field `phase`", ""},
        {"flow id twice", with(R"("flowId")", R"("flowId":")" + id + R"(","flowId")"), "duplicate field `flowId`", ""},
        {"a key twice inside the pairing code", with(R"("qr":{"v":1,)", R"("qr":{"v":1,"v":1,)"), "duplicate field `v`", ""},
        {"missing phase", with(R"("phase":"awaitingGuest",)", ""), "missing field `phase`", ""},
        {"unknown phase", with(R"("phase":"awaitingGuest")", R"("phase":"done")"), "unknown variant `done`", ""},
        {"braced upper-case flow id", with(R"("flowId":")" + id, R"("flowId":"{)" + std::string("0190A0B1-C2D3-7E4F-8A5B-6C7D8E9FA0B1}")), "", awaiting},
        {"positional", R"(["awaitingGuest",")" + id + R"(",{"kind":"operator"},)" + qr_text() + ",7]", "", awaiting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_host_pairing(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(encode(*decoded), c.rewritten);
        }
    }
}

// A prepared checkpoint made as the relay client makes it, from a real guest.
struct PreparedPairing {
    zerudur_crypto::DeviceIdentity host = zerudur_crypto::DeviceIdentity::generate();
    zerudur_crypto::AccountId account { platform::new_uuid_v7() };
    OlmPeer guest;
    std::optional<zerudur_crypto::AccountId> account_slot;
    std::optional<zerudur_crypto::DeviceSetState> set;
    std::vector<std::pair<zerudur_crypto::DeviceId, std::string>> channels;
    pairing::Prepared prepared;

    PreparedPairing()
    {
        account_slot = account;
        set = zerudur_crypto::DeviceSetState { account, { *zerudur_crypto::mint_anchor_record(host, account, "Desktop", 1) }, {} };
        QrPayload qr = build_qr_payload(host, "wss://r", account, platform::new_uuid_v7(), "t");
        guest.open_session(host.exchange_key(), *zerudur_crypto::decode_base64_key(qr.host_one_time_key));
        Bytes hello = guest.encrypt(guest.hello_json(account, "Phone"));
        auto checked = zerudur_crypto::check_guest_hello(host, account, hello);
        auto record = zerudur_crypto::mint_enrolled_record(host, account, *checked, 2);
        auto grown = *set;
        grown.devices.push_back(*record);
        Bytes welcome = *zerudur_crypto::seal_welcome(checked->channel, grown);
        auto digest = *compute_intent_digest(qr, hello, *record, welcome);
        prepared = pairing::Prepared { platform::new_uuid_v7(), OperatorOrigin {}, qr, hello, *record, welcome, Bytes(digest.begin(), digest.end()),
            zerudur_crypto::serialize_channel_pickle(checked->channel, kPickleKey), std::nullopt };
    }

    std::expected<void, std::string> check(const PersistedHostPairing& value) const
    {
        return check_host_pairing(value, PairingCheckContext { &account_slot, &set, &channels, kPickleKey });
    }
};

TEST(HostPairing, LoadChecksOfAPreparedCheckpoint)
{
    PreparedPairing p;
    ASSERT_TRUE(p.check(p.prepared).has_value()) << p.check(p.prepared).error();
    auto round_trip = decode_host_pairing(encode(PersistedHostPairing(p.prepared)));
    ASSERT_TRUE(round_trip.has_value()) << round_trip.error().to_string();
    EXPECT_EQ(std::get<pairing::Prepared>(*round_trip), p.prepared);

    const std::string prefix = "persisted pairing checkpoint is inconsistent: ";
    struct Case {
        std::string_view name;
        std::function<void(pairing::Prepared&)> change;
        std::string error;
    };
    const Case cases[] = {
        {"digest of 31 bytes", [](pairing::Prepared& v) { v.intent_digest.pop_back(); }, "prepared intent digest is not 32 bytes"},
        {"one welcome byte changed", [](pairing::Prepared& v) { v.welcome[5] ^= 1; }, "prepared intent digest does not match its exact replay material"},
        {"one hello byte changed", [](pairing::Prepared& v) { v.hello[9] ^= 1; }, "prepared intent digest does not match its exact replay material"},
        {"another QR host", [](pairing::Prepared& v) { v.qr.host_device_id = zerudur_crypto::DeviceId { platform::new_uuid_v7() }; },
            "prepared record is not certified by the QR host"},
        {"channel of another device", [](pairing::Prepared& v) { v.record.label = "renamed"; v.record.device_id = zerudur_crypto::DeviceId { platform::new_uuid_v7() }; },
            "prepared channel, record, or active fleet membership disagree"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = p.prepared;
        c.change(changed);
        auto checked = p.check(changed);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), prefix + c.error);
    }
    std::optional<zerudur_crypto::AccountId> no_account;
    auto without_account = check_host_pairing(p.prepared, PairingCheckContext { &no_account, &p.set, &p.channels, kPickleKey });
    ASSERT_FALSE(without_account.has_value());
    EXPECT_EQ(without_account.error(), prefix + "a pairing checkpoint exists without an account trust state");

    pairing::CommittedPendingAppAck committed { p.prepared.flow_id, OperatorOrigin {}, p.prepared.qr.rendezvous_id, p.prepared.record };
    auto missing = p.check(committed);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), prefix + "committed receipt is missing its exact active record or channel");
    p.set->devices.push_back(p.prepared.record);
    p.channels.emplace_back(p.prepared.record.device_id, p.prepared.channel_pickle);
    EXPECT_TRUE(p.check(committed).has_value());
}

} // namespace
} // namespace vodedav_evudo_devede::wire
