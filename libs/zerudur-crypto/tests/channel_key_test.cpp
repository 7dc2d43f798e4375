// The small-order check of Curve25519 exchange keys.
#include "zerudur_crypto/channel.h"

#include "support/bytes.h"

#include <gtest/gtest.h>

namespace zerudur_crypto {
namespace {

TEST(ExchangeKey, SmallOrderPointsAreRefusedAndOrdinaryKeysAccepted)
{
    struct Case {
        std::string_view name;
        std::string_view hex;
        bool small_order;
    };
    const Case cases[] = {
        {"zero", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"one (order 4)", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"order 8, first", "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", true},
        {"order 8, second", "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157", true},
        {"p - 1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p (zero, non-canonical)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p + 1 (one, non-canonical)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"RFC 7748 Alice", "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a", false},
        {"RFC 7748 Bob", "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = testing::array_from_hex<32>(c.hex);
        auto checked = check_exchange_key(key);
        EXPECT_EQ(!checked.has_value(), c.small_order);
        if (!checked) {
            EXPECT_EQ(checked.error().to_string(), "small-order curve25519 point");
        }
        auto decoded = decode_exchange_key(key_to_base64(key));
        EXPECT_EQ(!decoded.has_value(), c.small_order);
    }
    auto undecodable = decode_exchange_key("AAAA");
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_EQ(undecodable.error().to_string(), "undecodable key: wrong length: expected 32 bytes, got 3");
}

} // namespace
} // namespace zerudur_crypto
