// The record codec over parsed values: the cross-runtime integer bound, records that refuse other
// keys, and the unknown-name lists with one, two and three names.
#include "platform/codec/value_decode.h"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

struct Pair {
    std::uint64_t count = 0;
    std::string label {};
    friend bool operator==(const Pair&, const Pair&) = default;
};

constexpr auto kPairTable = record<Pair>("struct Pair", required("count", &Pair::count, kSafeU64), required("label", &Pair::label, kString));

enum class One : std::uint8_t { A };
enum class Two : std::uint8_t { A, B };
enum class Three : std::uint8_t { A, B, C };
constexpr std::array<std::string_view, 1> kOne = { "a" };
constexpr std::array<std::string_view, 2> kTwo = { "a", "b" };
constexpr std::array<std::string_view, 3> kThree = { "a", "b", "c" };

template <typename Codec>
std::string failure_of(std::string_view text, const Codec& codec)
{
    auto value = parse_json_value(text);
    EXPECT_TRUE(value) << text;
    auto decoded = decode_value(*value, codec);
    return decoded ? std::string() : decoded.error().detail;
}

TEST(ValueDecode, Cases)
{
    struct Case {
        std::string_view name, text, strict_error, lenient_error;
    };
    const Case cases[] = {
        {"2^53 - 1", R"({"count":9007199254740991,"label":"x"})", "", ""},
        {"2^53", R"({"count":9007199254740992,"label":"x"})", "integer exceeds cross-runtime safe range", "integer exceeds cross-runtime safe range"},
        {"negative", R"({"count":-1,"label":"x"})", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
        {"other key", R"({"count":1,"label":"x","extra":0})", "unknown field `extra`, expected `count` or `label`", ""},
        {"array form", R"([1,"x"])", "", ""},
        {"array short", R"([1])", "invalid length 1, expected struct Pair with 2 elements", "invalid length 1, expected struct Pair with 2 elements"},
        {"array long", R"([1,"x",null])", "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected 2 elements in sequence"},
        {"first bad member in byte order", R"({"label":1,"count":-1})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_of(c.text, strict_record(&kPairTable)), c.strict_error);
        EXPECT_EQ(failure_of(c.text, RecordCodec { &kPairTable }), c.lenient_error);
    }
    EXPECT_EQ(failure_of(R"("z")", unit_enum<One>(kOne)), "unknown variant `z`, expected `a`");
    EXPECT_EQ(failure_of(R"("z")", unit_enum<Two>(kTwo)), "unknown variant `z`, expected `a` or `b`");
    EXPECT_EQ(failure_of(R"("z")", unit_enum<Three>(kThree)), "unknown variant `z`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(failure_of(R"({"c":null})", unit_enum<Three>(kThree)), "");
    EXPECT_EQ(failure_of(R"(true)", unit_enum<Three>(kThree)), "invalid type: boolean `true`, expected string or map");
}

} // namespace
} // namespace platform::codec
