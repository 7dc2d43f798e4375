// Confirmed deliveries: their JSON forms and the consistency rules of a loaded state.
#include "vodedav_evudo_devede/wire/confirmed_delivery.h"

#include <gtest/gtest.h>

namespace vodedav_evudo_devede::wire {
namespace {

constexpr std::string_view kId = "0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1";
const std::string kDigest = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

std::string delivery(std::uint64_t id, std::string_view phase, std::string_view owner = R"({"kind":"automaticRepair","operationId":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1"})")
{
    return R"({"deliveryId":)" + std::to_string(id) + R"(,"owner":)" + std::string(owner) + R"(,"toDevice":")" + std::string(kId)
        + R"(","ciphertext":"AQI=","notify":false,"payloadDigest":")" + kDigest + R"(","phase":)" + std::string(phase) + "}";
}

TEST(ConfirmedDelivery, DecodeCases)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;     // contained in the error; empty: decodes
        std::string rewritten; // the next write, when it decodes
    };
    const std::string staged = delivery(1, R"({"phase":"staged"})");
    const Case cases[] = {
        {"empty", "{}", "", "{}"},
        {"issued through only", R"({"issuedThrough":5})", "", R"({"issuedThrough":5})"},
        {"one staged delivery, kept key", R"({"issuedThrough":1,"deliveries":[)" + staged.substr(0, staged.size() - 1) + R"(,"x":1}]})", "",
            R"({"issuedThrough":1,"deliveries":[)" + staged.substr(0, staged.size() - 1) + R"(,"x":1}]})"},
        {"staged phase with extra keys", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"staged","junk":2})") + "]}", "",
            R"({"issuedThrough":1,"deliveries":[)" + staged + "]}"},
        {"delivery id 0", R"({"deliveries":[)" + delivery(0, R"({"phase":"staged"})") + "]}", "confirmed delivery id must be in 1..=9007199254740991", ""},
        {"delivery id 2^53", R"({"deliveries":[)" + delivery(9007199254740992ULL, R"({"phase":"staged"})") + "]}",
            "confirmed delivery id must be in 1..=9007199254740991", ""},
        {"parked without and with null confirmedSeq", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"parked","confirmedSeq":null,"code":"x","message":"m"})") + "]}", "",
            R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"parked","code":"unknown","message":"m"})") + "]}"},
        {"unknown phase", R"({"deliveries":[)" + delivery(1, R"({"phase":"gone"})") + "]}", "unknown variant `gone`", ""},
        {"phase without its tag", R"({"deliveries":[)" + delivery(1, R"({"seq":1})") + "]}", "missing field `phase`", ""},
        {"unknown handoff", R"({"deliveries":[)" + delivery(1, R"({"phase":"staged"})", R"({"kind":"pairing","rendezvousId":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","handoff":"other"})") + "]}",
            "unknown variant", ""},
        {"ciphertext without padding", R"({"deliveries":[)" + delivery(1, R"({"phase":"staged"})").replace(delivery(1, "").find("AQI="), 4, "AQI") + "]}",
            "invalid base64: ", ""},
        {"issued through twice", R"({"issuedThrough":1,"issuedThrough":2})", "duplicate field `issuedThrough`", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_confirmed_delivery_state(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
        } else {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(encode(*decoded), c.rewritten);
        }
    }
}

TEST(ConfirmedDelivery, ConsistencyRules)
{
    const std::string rendezvous(kId);
    auto pairing_owner = [&](std::string_view handoff) {
        return R"({"kind":"pairing","rendezvousId":")" + rendezvous + R"(","handoff":")" + std::string(handoff) + R"("})";
    };
    zerudur_crypto::DeviceRecord record;
    record.device_id = zerudur_crypto::DeviceId { platform::parse_uuid(kId).value() };
    PersistedHostPairing committed = pairing::CommittedPendingAppAck { platform::Uuid {}, OperatorOrigin {}, platform::parse_uuid(kId).value(), record };
    PersistedHostPairing committed_box = pairing::CommittedPendingAppAck { platform::Uuid {}, CloudOrigin {}, platform::parse_uuid(kId).value(), record };
    const std::string parked = R"({"phase":"parked","code":"internal","message":"m"})";
    struct Case {
        std::string_view name;
        std::string text;
        bool has_account;
        std::optional<PersistedHostPairing> pairing;
        std::string detail; // empty: consistent
    };
    const Case cases[] = {
        {"empty without account", "{}", false, std::nullopt, ""},
        {"issued beyond the maximum", R"({"issuedThrough":9007199254740992})", true, std::nullopt,
            "issued-through 9007199254740992 exceeds the protocol maximum 9007199254740991"},
        {"ids without an account", R"({"issuedThrough":1})", false, std::nullopt, "a confirmed-delivery namespace exists without an account"},
        {"deliveries with issued-through 0", R"({"deliveries":[)" + delivery(1, R"({"phase":"staged"})") + "]}", true, std::nullopt,
            "delivery 1 exceeds issued-through 0"},
        {"duplicate id", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, R"({"phase":"confirmed","seq":3})") + "," + delivery(1, R"({"phase":"confirmed","seq":4})") + "]}",
            true, std::nullopt, "delivery id 1 is duplicated"},
        {"one owner twice", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, R"({"phase":"confirmed","seq":3})") + "," + delivery(2, R"({"phase":"confirmed","seq":4})") + "]}",
            true, std::nullopt, "a semantic owner is bound to more than one delivery"},
        {"digest of 31 bytes", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"staged"})").replace(delivery(1, "").find(kDigest), kDigest.size(), kDigest.substr(0, 40) + "AA==") + "]}",
            true, std::nullopt, "delivery 1 payload digest is not 32 bytes"},
        {"pairing delivery before the receipt", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"staged"})", pairing_owner("controllerRoleGrant")) + "]}",
            true, std::nullopt, "pairing-owned delivery 1 exists before a committed pairing receipt"},
        {"pairing delivery outside its contract", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"staged"})", pairing_owner("boxRoleGrant")) + "]}",
            true, committed, "pairing-owned delivery 1 violates its committed handoff contract"},
        {"pairing delivery within its contract", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"finalizing","seq":2})", pairing_owner("controllerRoleGrant")) + "]}",
            true, committed, ""},
        {"zero sequence", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"confirmed","seq":0})") + "]}", true, std::nullopt,
            "delivery 1 has an invalid zero recipient sequence"},
        {"parked zero sequence", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"parked","confirmedSeq":0,"code":"x","message":"m"})") + "]}", true,
            std::nullopt, "delivery 1 has an invalid parked zero sequence"},
        {"allocated past a staged one", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, R"({"phase":"staged"})") + ","
                + delivery(2, R"({"phase":"terminal","code":"x","message":"m"})", pairing_owner("controllerRoleGrant")) + "]}",
            true, committed, "a delivery was allocated past the staged wire operation"},
        {"two parked", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, parked) + "," + delivery(2, parked, pairing_owner("controllerRoleGrant")) + "]}",
            true, committed, "more than one delivery is parked"},
        {"allocated past a parked one", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, parked) + ","
                + delivery(2, R"({"phase":"terminal","code":"x","message":"m"})", pairing_owner("controllerRoleGrant")) + "]}",
            true, committed, "a delivery was allocated past an indeterminate parked id"},
        {"box finalization without its whole handoff set", R"({"issuedThrough":1,"deliveries":[)" + delivery(1, R"({"phase":"finalized","seq":4})", pairing_owner("boxRoleGrant")) + "]}",
            true, committed_box, "pairing finalization began without the exact required handoff set"},
        {"box finalization with its whole handoff set", R"({"issuedThrough":2,"deliveries":[)" + delivery(1, R"({"phase":"finalized","seq":4})", pairing_owner("boxRoleGrant")) + ","
                + delivery(2, R"({"phase":"finalizing","seq":5})", pairing_owner("boxControllerAdvertisement")) + "]}",
            true, committed_box, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_confirmed_delivery_state(c.text);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
        auto checked = check_confirmed_deliveries(*decoded, c.has_account, c.pairing);
        if (c.detail.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), "persisted confirmed-delivery state is inconsistent: " + c.detail);
        }
    }
}

} // namespace
} // namespace vodedav_evudo_devede::wire
