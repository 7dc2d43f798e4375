// The device identity: published key vectors through the Olm library, key texts, one-time keys and
// the pickle under the relay pickle key.
#include "zerudur_crypto/identity.h"

#include "support/bytes.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>

namespace zerudur_crypto {
namespace {

using testing::array_from_hex;
using testing::from_hex;

std::array<std::uint8_t, 32> key_of(std::uint8_t fill)
{
    std::array<std::uint8_t, 32> key {};
    key.fill(fill);
    return key;
}

// The account takes its Ed25519 seed and then its Curve25519 secret from the caller's random bytes,
// so RFC 8032's and RFC 7748's secrets must give their published public keys and signatures.
TEST(DeviceIdentity, PublishedVectorsGiveTheirKeysAndSignatures)
{
    struct Case {
        std::string_view name;
        std::string_view ed25519_secret, ed25519_public, message, signature;
        std::string_view x25519_secret, x25519_public;
    };
    const Case cases[] = {
        {"RFC 8032 test 1, RFC 7748 Alice", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"RFC 8032 test 2, RFC 7748 Bob", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
            "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
            "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb", "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"RFC 8032 test 3, RFC 7748 Alice", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
            "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
            "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<std::uint8_t, 64> random {};
        auto seed = from_hex(c.ed25519_secret);
        auto secret = from_hex(c.x25519_secret);
        std::copy(seed.begin(), seed.end(), random.begin());
        std::copy(secret.begin(), secret.end(), random.begin() + 32);
        auto identity = DeviceIdentity::from_random_for_testing(random, DeviceId { platform::new_uuid_v7() });

        EXPECT_EQ(identity.signing_key_base64(), key_to_base64(array_from_hex<32>(c.ed25519_public)));
        EXPECT_EQ(identity.exchange_key_base64(), key_to_base64(array_from_hex<32>(c.x25519_public)));
        auto message = from_hex(c.message);
        EXPECT_EQ(identity.sign(message), (array_from_hex<64>(c.signature)));
    }
}

TEST(DeviceIdentity, KeyTextsAreCanonicalAndOneTimeKeysDiffer)
{
    auto identity = DeviceIdentity::generate();
    EXPECT_EQ(identity.device_id().value.version(), 7);
    for (const auto& text : {identity.signing_key_base64(), identity.exchange_key_base64()}) {
        EXPECT_EQ(text.size(), 44U);
        EXPECT_TRUE(decode_base64_key(text).has_value());
    }
    std::set<PublicKeyBytes> minted;
    for (int i = 0; i < 5; ++i)
        minted.insert(identity.mint_one_time_key());
    EXPECT_EQ(minted.size(), 5U);
}

TEST(DeviceIdentity, PickleRestoresTheWholeIdentityUnderItsKeyOnly)
{
    auto key = key_of(0x11);
    auto identity = DeviceIdentity::generate();
    (void)identity.mint_one_time_key();
    std::string pickle = identity.to_pickle(key);
    EXPECT_TRUE(pickle.starts_with("{\"device_id\":\"" + identity.device_id().to_string() + "\",\"account\":\"")) << pickle;
    EXPECT_EQ(pickle.find(' '), std::string::npos);

    auto restored = DeviceIdentity::from_pickle(pickle, key);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    EXPECT_EQ(restored->device_id(), identity.device_id());
    EXPECT_EQ(restored->signing_key_base64(), identity.signing_key_base64());
    EXPECT_EQ(restored->exchange_key_base64(), identity.exchange_key_base64());
    // The restored account signs as the original did (Ed25519 is deterministic).
    auto message = testing::bytes_of("same bytes");
    EXPECT_EQ(restored->sign(message), identity.sign(message));

    auto wrong = DeviceIdentity::from_pickle(pickle, key_of(0x22));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().kind, IdentityPickleErrorKind::Unpickle);
    EXPECT_TRUE(wrong.error().to_string().starts_with("account unpickle failed: ")) << wrong.error().to_string();
}

TEST(DeviceIdentity, PickleReaderTakesBothFormsAndNamesWhatIsWrong)
{
    auto key = key_of(0x33);
    auto identity = DeviceIdentity::generate();
    std::string pickle = identity.to_pickle(key);
    std::string id = identity.device_id().to_string();
    std::string account = pickle.substr(pickle.find("\"account\":\"") + 11);
    account.pop_back();
    account.pop_back();

    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // empty: restores
    };
    const Case cases[] = {
        {"keys in the other order", "{\"account\":\"" + account + "\",\"device_id\":\"" + id + "\"}", ""},
        {"array of two values", "[\"" + id + "\",\"" + account + "\"]", ""},
        {"unknown key ignored", "{\"x\":[1,{\"y\":2}],\"device_id\":\"" + id + "\",\"account\":\"" + account + "\"}", ""},
        {"without account", "{\"device_id\":\"" + id + "\"}", "malformed identity pickle: missing field `account`"},
        {"repeated key", "{\"device_id\":\"" + id + "\",\"device_id\":\"" + id + "\",\"account\":\"" + account + "\"}",
            "malformed identity pickle: duplicate field `device_id`"},
        {"array of one value", "[\"" + id + "\"]", "malformed identity pickle: invalid length 1, expected struct IdentityPickle with 2 elements"},
        {"device id not a UUID", "{\"device_id\":\"nope\",\"account\":\"" + account + "\"}", "malformed identity pickle: UUID parsing failed"},
        {"device id not a string", "{\"device_id\":7,\"account\":\"" + account + "\"}", "malformed identity pickle: invalid type: integer `7`, expected a formatted UUID string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto restored = DeviceIdentity::from_pickle(c.text, key);
        if (c.error.empty()) {
            ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
            EXPECT_EQ(restored->signing_key_base64(), identity.signing_key_base64());
        } else {
            ASSERT_FALSE(restored.has_value());
            EXPECT_EQ(restored.error().kind, IdentityPickleErrorKind::Malformed);
            EXPECT_TRUE(restored.error().to_string().starts_with(c.error)) << restored.error().to_string();
        }
    }
}

} // namespace
} // namespace zerudur_crypto
