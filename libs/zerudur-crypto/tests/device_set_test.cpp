// Device-set verification and merge over sets signed by real identities.
#include "zerudur_crypto/device_set.h"

#include "zerudur_crypto/transcripts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zerudur_crypto {
namespace {

// A valid set: the desktop's anchor, a phone it enrolled, a box the phone enrolled.
struct Fleet {
    AccountId account { platform::new_uuid_v7() };
    DeviceIdentity desktop = DeviceIdentity::generate();
    DeviceIdentity phone = DeviceIdentity::generate();
    DeviceIdentity box = DeviceIdentity::generate();
    DeviceSetState set;

    Fleet()
    {
        set = DeviceSetState { account, { *mint_anchor_record(desktop, account, "Desktop", 10), enrolled(desktop, phone, "Phone"), enrolled(phone, box, "Box") }, {} };
    }

    DeviceRecord enrolled(const DeviceIdentity& signer, const DeviceIdentity& subject, std::string label, std::optional<AccountId> for_account = std::nullopt) const
    {
        auto certificate = certify_device(signer, for_account.value_or(account), subject.device_id(), subject.signing_key_base64(), subject.exchange_key_base64());
        return DeviceRecord { subject.device_id(), std::move(label), subject.signing_key_base64(), subject.exchange_key_base64(), signer.device_id(), 20,
            *certificate };
    }

    DeviceRevocationRecord revocation(const DeviceIdentity& signer, const DeviceId& revoked) const
    {
        return DeviceRevocationRecord { revoked, signer.device_id(), 30, sign_device_revocation(signer, account, revoked) };
    }
};

TEST(DeviceSet, VerificationReportsTheFirstViolation)
{
    Fleet f;
    ASSERT_TRUE(verify_device_set(f.set).has_value()) << verify_device_set(f.set).error().to_string();
    const auto desktop = f.desktop.device_id().debug_text();
    const auto phone = f.phone.device_id().debug_text();
    const auto box = f.box.device_id().debug_text();

    struct Case {
        std::string_view name;
        std::function<void(DeviceSetState&)> change;
        std::string expected; // empty: still valid
    };
    const Case cases[] = {
        {"no records", [](DeviceSetState& s) { s.devices.clear(); }, "no self-signed anchor record"},
        {"anchor alone", [](DeviceSetState& s) { s.devices.resize(1); }, ""},
        {"second anchor", [&](DeviceSetState& s) { s.devices.push_back(*mint_anchor_record(f.phone, f.account, "x", 1)); s.devices.erase(s.devices.begin() + 1); },
            "more than one self-signed anchor record"},
        {"duplicate before missing anchor", [](DeviceSetState& s) { s.devices = { s.devices[1], s.devices[1] }; }, "device " + phone + " appears twice"},
        {"anchor added by another", [&](DeviceSetState& s) { s.devices[0].added_by = f.phone.device_id(); }, "record " + desktop + ": anchor must be added by itself"},
        {"signer is not the adder", [&](DeviceSetState& s) { s.devices[2].added_by = f.desktop.device_id(); },
            "record " + box + ": certificate signer differs from added_by"},
        {"unknown signer", [](DeviceSetState& s) { s.devices.erase(s.devices.begin() + 1); },
            "record " + box + " certified by " + phone + ", which is not in the set"},
        {"undecodable signer key", [](DeviceSetState& s) { s.devices[1].signing_key = "%%%"; },
            "record " + phone + " carries undecodable key or signature material: invalid base64: "},
        {"signer key of small order", [](DeviceSetState& s) {
             PublicKeyBytes identity_point {};
             identity_point[0] = 1;
             s.devices[0].signing_key = key_to_base64(identity_point);
         },
            "record " + desktop + " carries malformed key or signature material"},
        {"signature of 61 bytes", [](DeviceSetState& s) { s.devices[2].certificate.signature = s.devices[2].certificate.signature.substr(0, 80) + "AA=="; },
            "record " + box + " carries undecodable key or signature material: wrong length: expected 64 bytes, got 61"},
        {"small-order exchange key, genuinely certified", [&](DeviceSetState& s) {
             PublicKeyBytes zero {};
             s.devices[2].exchange_key = key_to_base64(zero);
             s.devices[2].certificate.signature = signature_to_base64(f.phone.sign(device_cert_transcript(f.account, f.box.device_id(), f.box.signing_key(), zero)));
         },
            "record " + box + " carries a small-order exchange key"},
        {"certificate made for another account", [&](DeviceSetState& s) { s.devices[2] = f.enrolled(f.phone, f.box, "Box", AccountId { platform::new_uuid_v7() }); },
            "record " + box + ": certificate signature is invalid"},
        {"mutually certified island", [&](DeviceSetState& s) {
             s.devices[1] = f.enrolled(f.box, f.phone, "Phone");
         },
            "record " + phone + " does not chain to the anchor (a mutually-certified island)"},
        {"record certified by a revoked device", [&](DeviceSetState& s) { s.revoked.push_back(f.revocation(f.desktop, f.phone.device_id())); }, ""},
        {"label and times are not covered", [](DeviceSetState& s) {
             s.devices[1].label = "renamed";
             s.devices[1].added_at_unix = 999;
         },
            ""},
        {"duplicate revocation", [&](DeviceSetState& s) { s.revoked = { f.revocation(f.desktop, f.box.device_id()), f.revocation(f.desktop, f.box.device_id()) }; },
            "device " + box + " carries two revocation records"},
        {"revocation of an unknown device", [&](DeviceSetState& s) {
             DeviceIdentity stranger = DeviceIdentity::generate();
             s.revoked = { f.revocation(f.desktop, stranger.device_id()) };
             s.revoked[0].revoked_at_unix = 77;
         },
            "names no record in the set"},
        {"anchor revoked by itself", [&](DeviceSetState& s) { s.revoked = { f.revocation(f.desktop, f.desktop.device_id()) }; },
            "the anchor " + desktop + " cannot be revoked"},
        {"revoked by a non-anchor", [&](DeviceSetState& s) { s.revoked = { f.revocation(f.phone, f.box.device_id()) }; },
            "revocation of " + box + " was issued by " + phone + ", not the anchor"},
        {"revocation signer is not the revoker", [&](DeviceSetState& s) {
             s.revoked = { f.revocation(f.phone, f.box.device_id()) };
             s.revoked[0].revoked_by = f.desktop.device_id();
         },
            "revocation of " + box + ": certificate signer differs from revoked_by"},
        {"revocation signature over another device", [&](DeviceSetState& s) {
             s.revoked = { f.revocation(f.desktop, f.box.device_id()) };
             s.revoked[0].certificate = sign_device_revocation(f.desktop, f.account, f.phone.device_id());
         },
            "revocation of " + box + ": certificate signature is invalid"},
        {"revocation time is not covered", [&](DeviceSetState& s) {
             s.revoked = { f.revocation(f.desktop, f.box.device_id()) };
             s.revoked[0].revoked_at_unix = 12345;
         },
            ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSetState changed = f.set;
        c.change(changed);
        auto verified = verify_device_set(changed);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error().to_string();
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_NE(verified.error().to_string().find(c.expected), std::string::npos) << verified.error().to_string();
        }
    }
}

TEST(DeviceSet, MergeGrowsSortsAndRefusesConflicts)
{
    Fleet f;
    auto by_id = [](const DeviceRecord& a, const DeviceRecord& b) { return a.device_id.value.bytes < b.device_id.value.bytes; };

    auto self = merge_device_sets(f.set, f.set);
    ASSERT_TRUE(self.has_value()) << self.error().to_string();
    EXPECT_TRUE(std::is_sorted(self->devices.begin(), self->devices.end(), by_id));
    EXPECT_EQ(self->devices.size(), 3U);

    DeviceSetState with_revocation = f.set;
    with_revocation.revoked.push_back(f.revocation(f.desktop, f.box.device_id()));
    auto spread = merge_device_sets(f.set, with_revocation);
    ASSERT_TRUE(spread.has_value()) << spread.error().to_string();
    EXPECT_EQ(spread->revoked.size(), 1U);
    auto again = merge_device_sets(*spread, f.set);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *spread);

    struct Case {
        std::string_view name;
        std::function<DeviceSetState()> incoming;
        std::string expected;
    };
    const Case cases[] = {
        {"another account", [&] {
             DeviceSetState other = f.set;
             other.account_id = AccountId { platform::new_uuid_v7() };
             other.devices.clear();
             return other;
         },
            "sets belong to different accounts"},
        {"same device, another label", [&] {
             DeviceSetState other = f.set;
             other.devices[1].label = "Other";
             return other;
         },
            "device " + f.phone.device_id().debug_text() + " has two different records; refusing to choose"},
        {"incoming lists a new device twice, differently", [&] {
             DeviceIdentity tablet = DeviceIdentity::generate();
             DeviceSetState other = f.set;
             other.devices.push_back(f.enrolled(f.desktop, tablet, "Tablet"));
             other.devices.push_back(f.enrolled(f.desktop, tablet, "Tablet 2"));
             return other;
         },
            "has two different records; refusing to choose"},
        {"another revocation time", [&] {
             DeviceSetState other = with_revocation;
             other.revoked[0].revoked_at_unix = 31;
             return other;
         },
            "has two different revocation records; refusing to choose"},
        {"an island joins", [&] {
             DeviceIdentity a = DeviceIdentity::generate();
             DeviceIdentity b = DeviceIdentity::generate();
             DeviceSetState other = f.set;
             other.devices.push_back(f.enrolled(b, a, "A"));
             other.devices.push_back(f.enrolled(a, b, "B"));
             return other;
         },
            "merged set fails verification: record "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge_device_sets(with_revocation, c.incoming());
        ASSERT_FALSE(merged.has_value());
        EXPECT_NE(merged.error().to_string().find(c.expected), std::string::npos) << merged.error().to_string();
    }
}

} // namespace
} // namespace zerudur_crypto
