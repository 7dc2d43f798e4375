// Signed transcripts: byte layouts, the signing entry points and the strict verification rule.
#include "zerudur_crypto/transcripts.h"

#include "support/bytes.h"

#include "platform/sha.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zerudur_crypto {
namespace {

AccountId account_of(std::uint8_t fill)
{
    AccountId id;
    id.value.bytes.fill(fill);
    return id;
}

DeviceId device_of(std::uint8_t fill)
{
    DeviceId id;
    id.value.bytes.fill(fill);
    return id;
}

PublicKeyBytes key_of(std::uint8_t fill)
{
    PublicKeyBytes key {};
    key.fill(fill);
    return key;
}

bool holds_at(const Transcript& transcript, std::size_t offset, std::span<const std::uint8_t> field)
{
    return offset + field.size() <= transcript.size() && std::equal(field.begin(), field.end(), transcript.begin() + static_cast<std::ptrdiff_t>(offset));
}

TEST(Transcripts, EveryKindHasItsLengthTagAndOffsets)
{
    std::array<std::uint8_t, 32> nonce {};
    nonce.fill(0x4e);
    auto account = account_of(0xa1);
    auto device = device_of(0xd1);
    PairIntentFields intent {};
    intent.account = account;
    CloudDeviceRoleBindingV1 controller { account, device, device_of(0xd2), key_to_base64(key_of(1)), key_to_base64(key_of(2)), CloudControllerRole {}, "" };
    CloudDeviceRoleBindingV1 box = controller;
    box.role = CloudBoxRole { platform::Uuid {}, 1 };
    auto controller_bytes = cloud_role_binding_bytes(controller);
    auto box_bytes = cloud_role_binding_bytes(box);
    ASSERT_TRUE(controller_bytes && box_bytes);

    struct Case {
        std::string_view name;
        Transcript transcript;
        std::string_view tag;
        std::size_t length;
        std::size_t account_offset; // 0: no account id
    };
    const Case cases[] = {
        {"relay authentication", relay_auth_transcript(nonce, account, device), kRelayAuthTag, 88, 56},
        {"device certificate", device_cert_transcript(account, device, key_of(1), key_of(2)), kDeviceCertTag, 121, 25},
        {"guest hello", guest_hello_transcript(account, device, key_of(2), key_of(1)), kGuestHelloTag, 121, 25},
        {"device revocation", device_revoke_transcript(account, device), kDeviceRevokeTag, 59, 27},
        {"account deletion", account_delete_transcript(account), kAccountDeleteTag, 44, 28},
        {"cloud role, controller", cloud_device_role_transcript(controller_bytes->bytes), kCloudDeviceRoleTag, 144, 31},
        {"cloud role, box", cloud_device_role_transcript(box_bytes->bytes), kCloudDeviceRoleTag, 168, 31},
        {"pairing intent", pair_intent_transcript(intent), kPairIntentTag, 329, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.transcript.size(), c.length);
        EXPECT_TRUE(holds_at(c.transcript, 0, testing::bytes_of(c.tag)));
        EXPECT_EQ(c.transcript[c.tag.size()], 0x00);
        EXPECT_TRUE(holds_at(c.transcript, c.account_offset, account.value.bytes));
    }
    auto relay = relay_auth_transcript(nonce, account, device);
    EXPECT_EQ(relay[23], 0x00);
    EXPECT_TRUE(holds_at(relay, 24, nonce));
    EXPECT_TRUE(holds_at(relay, 72, device.value.bytes));
    EXPECT_EQ(controller_bytes->bytes.size(), 113U);
    EXPECT_EQ(box_bytes->bytes.size(), 137U);
    const std::array<std::uint8_t, 8> generation_one {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(holds_at(box_bytes->bytes, 129, generation_one));
}

TEST(Transcripts, CertificateAndHelloDifferOnlyInTagAndKeyOrder)
{
    auto certificate = device_cert_transcript(account_of(1), device_of(2), key_of(3), key_of(4));
    auto hello = guest_hello_transcript(account_of(1), device_of(2), key_of(4), key_of(3));
    ASSERT_EQ(certificate.size(), hello.size());
    EXPECT_FALSE(std::equal(certificate.begin(), certificate.begin() + 24, hello.begin()));
    EXPECT_TRUE(std::equal(certificate.begin() + 24, certificate.begin() + 57, hello.begin() + 24));
    EXPECT_TRUE(holds_at(certificate, 57, key_of(3)));
    EXPECT_TRUE(holds_at(hello, 57, key_of(4)));
}

TEST(Transcripts, IntentDigestFollowsEveryByteOfHelloAndWelcome)
{
    std::vector<std::uint8_t> hello(40, 0x07);
    std::vector<std::uint8_t> welcome(60, 0x09);
    auto digest_of = [](const std::vector<std::uint8_t>& hello_bytes, const std::vector<std::uint8_t>& welcome_bytes) {
        PairIntentFields fields {};
        fields.hello_digest = platform::sha256(hello_bytes);
        fields.welcome_digest = platform::sha256(welcome_bytes);
        return pair_intent_digest(fields);
    };
    auto base = digest_of(hello, welcome);
    for (std::size_t i = 0; i < hello.size(); ++i) {
        auto changed = hello;
        changed[i] ^= 1;
        EXPECT_NE(digest_of(changed, welcome), base) << "hello byte " << i;
    }
    for (std::size_t i = 0; i < welcome.size(); ++i) {
        auto changed = welcome;
        changed[i] ^= 0x80;
        EXPECT_NE(digest_of(hello, changed), base) << "welcome byte " << i;
    }
}

TEST(Transcripts, CloudRoleProofIsCheckedStrictly)
{
    auto issuer = DeviceIdentity::generate();
    auto other = DeviceIdentity::generate();
    CloudDeviceRoleBindingV1 binding { account_of(5), issuer.device_id(), device_of(6), other.signing_key_base64(), other.exchange_key_base64(),
        CloudBoxRole { platform::new_uuid_v7(), 3 }, "" };
    auto bytes = cloud_role_binding_bytes(binding);
    ASSERT_TRUE(bytes.has_value());
    std::string signature = sign_cloud_device_role(issuer, *bytes);
    EXPECT_EQ(signature.size(), 88U);

    auto signature_bytes = *decode_base64_signature(signature);
    // S + L: the same signature in a malleated form that a lax verifier accepts.
    constexpr std::array<std::uint8_t, 32> kGroupOrder {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    auto malleated = signature_bytes;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned sum = malleated[32 + i] + kGroupOrder[i] + carry;
        malleated[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    // The identity point as key and R with S = 0 satisfies the plain equation for every message.
    PublicKeyBytes small_order_key {};
    small_order_key[0] = 1;
    SignatureBytes trivial {};
    trivial[0] = 1;

    struct Case {
        std::string_view name;
        std::string key;
        std::string signature;
        RoleProofCheck expected;
    };
    auto key31 = issuer.signing_key_base64().substr(0, 40) + "AA==";
    const Case cases[] = {
        {"genuine", issuer.signing_key_base64(), signature, RoleProofCheck::Valid},
        {"signed by another key", other.signing_key_base64(), signature, RoleProofCheck::BadSignature},
        {"S replaced by S+L", issuer.signing_key_base64(), signature_to_base64(malleated), RoleProofCheck::BadSignature},
        {"small-order key and R", key_to_base64(small_order_key), signature_to_base64(trivial), RoleProofCheck::BadIssuerKey},
        {"key of 31 bytes", key31, signature, RoleProofCheck::BadIssuerKey},
        {"signature of 87 characters", issuer.signing_key_base64(), signature.substr(1), RoleProofCheck::BadSignature},
        {"signature without padding", issuer.signing_key_base64(), signature.substr(0, 86), RoleProofCheck::BadSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify_cloud_device_role(c.key, bytes->bytes, c.signature), c.expected);
    }
    // The strict rule itself, below the role check: the small-order key is refused even where the
    // trivial signature would satisfy the equation.
    EXPECT_FALSE(verify_transcript_signature(small_order_key, trivial, bytes->bytes));
    std::string url_safe = signature;
    std::replace(url_safe.begin(), url_safe.end(), '+', '-');
    std::replace(url_safe.begin(), url_safe.end(), '/', '_');
    if (url_safe != signature) {
        EXPECT_EQ(verify_cloud_device_role(issuer.signing_key_base64(), bytes->bytes, url_safe), RoleProofCheck::BadSignature);
    }
}

TEST(Transcripts, SigningEntryPointsNameThisDeviceAndCoverTheirTranscripts)
{
    auto identity = DeviceIdentity::generate();
    auto account = account_of(0x42);
    auto signing_key = identity.signing_key();
    auto verify = [&](const std::string& text, const Transcript& transcript) {
        auto signature = decode_base64_signature(text);
        return signature && verify_transcript_signature(signing_key, *signature, transcript);
    };
    std::array<std::uint8_t, 32> nonce {};
    nonce[5] = 9;
    EXPECT_TRUE(verify(sign_relay_auth(identity, nonce, account), relay_auth_transcript(nonce, account, identity.device_id())));

    auto revocation = sign_device_revocation(identity, account, device_of(3));
    EXPECT_EQ(revocation.signer_device_id, identity.device_id());
    EXPECT_TRUE(verify(revocation.signature, device_revoke_transcript(account, device_of(3))));
    auto deletion = sign_account_deletion(identity, account);
    EXPECT_TRUE(verify(deletion.signature, account_delete_transcript(account)));
    EXPECT_FALSE(verify(deletion.signature, account_delete_transcript(account_of(0x43))));

    auto peer = DeviceIdentity::generate();
    auto certificate = certify_device(identity, account, peer.device_id(), peer.signing_key_base64(), peer.exchange_key_base64());
    ASSERT_TRUE(certificate.has_value());
    EXPECT_TRUE(verify(certificate->signature, device_cert_transcript(account, peer.device_id(), peer.signing_key(), peer.exchange_key())));

    PublicKeyBytes small_order {};
    auto refused = certify_device(identity, account, peer.device_id(), peer.signing_key_base64(), key_to_base64(small_order));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "small-order curve25519 point");
    auto undecodable = certify_device(identity, account, peer.device_id(), "not a key", peer.exchange_key_base64());
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_TRUE(undecodable.error().to_string().starts_with("undecodable key: invalid base64: ")) << undecodable.error().to_string();
}

TEST(Transcripts, RelayAffinityKeyAndAddress)
{
    for (std::uint8_t fill : {0x00, 0x5a, 0xff}) {
        std::string key = relay_affinity_key(account_of(fill));
        EXPECT_EQ(key.size(), 32U);
        EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) << key;
    }
    auto account = account_of(7);
    std::string key = relay_affinity_key(account);
    EXPECT_EQ(relay_url_with_affinity("wss://relay.example/ws", account), "wss://relay.example/ws?k=" + key);
    EXPECT_EQ(relay_url_with_affinity("wss://relay.example/ws?v=2", account), "wss://relay.example/ws?v=2&k=" + key);
}

} // namespace
} // namespace zerudur_crypto
