// Device records: canonical writing and the readers' forms and refusals.
#include "zerudur_crypto/device_records.h"

#include "platform/codec/value_decode.h"

#include <gtest/gtest.h>

namespace zerudur_crypto {
namespace {

constexpr std::string_view kId = "0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1";
const std::string kCert = "{\"signerDeviceId\":\"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1\",\"signature\":\"sig\"}";
const std::string kRecord = "{\"deviceId\":\"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1\",\"label\":\"Desktop\",\"signingKey\":\"sk\",\"exchangeKey\":\"xk\","
                            "\"addedBy\":\"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1\",\"addedAtUnix\":5,\"certificate\":" + kCert + "}";

std::string record_with(std::string_view key, std::string_view value)
{
    std::string text = kRecord;
    std::string marker = "\"" + std::string(key) + "\":";
    auto start = text.find(marker) + marker.size();
    std::size_t end = start;
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
        char c = text[end];
        if (c == '"')
            in_string = !in_string;
        if (in_string)
            continue;
        if (c == '{' || c == '[')
            ++depth;
        if (c == '}' || c == ']') {
            if (depth == 0)
                break;
            --depth;
        }
        if (c == ',' && depth == 0)
            break;
    }
    return text.replace(start, end - start, value);
}

TEST(DeviceRecords, CanonicalTextRoundTripsAndLengthsMatch)
{
    auto record = decode_device_record(kRecord);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    EXPECT_EQ(encode(*record), kRecord);
    EXPECT_EQ(encoded_length(*record), kRecord.size());

    DeviceSetState set { AccountId { platform::parse_uuid(kId).value() }, { *record }, {} };
    std::string set_text = encode(set);
    EXPECT_TRUE(set_text.ends_with(",\"revoked\":[]}")) << set_text;
    auto without_revoked = decode_device_set("{\"accountId\":\"" + std::string(kId) + "\",\"devices\":[" + kRecord + "]}");
    ASSERT_TRUE(without_revoked.has_value()) << without_revoked.error().to_string();
    EXPECT_EQ(*without_revoked, set);

    // Labels with quotes, backslashes, control characters and non-ASCII text count in bytes.
    record->label = "q\"b\\c\x01\x1f\n\t é 😀";
    EXPECT_EQ(encoded_length(*record), encode(*record).size());
    auto back = decode_device_record(encode(*record));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->label, record->label);
}

TEST(DeviceRecords, ReaderFormsAndRefusals)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // start of the error text; empty: decodes to the canonical record
    };
    std::string upper = std::string(kId);
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string plain = std::string(kId);
    std::erase(plain, '-');
    const Case cases[] = {
        {"upper-case id", record_with("deviceId", "\"" + upper + "\""), ""},
        {"plain id", record_with("deviceId", "\"" + plain + "\""), ""},
        {"braced id", record_with("addedBy", "\"{" + std::string(kId) + "}\""), ""},
        {"URN id", record_with("addedBy", "\"urn:uuid:" + std::string(kId) + "\""), ""},
        {"extra keys at both levels", "{\"x\":[{}]," + kRecord.substr(1, kRecord.size() - 3) + ",\"y\":null}}", ""},
        {"empty label", record_with("label", "\"\""), "label"},
        {"null label", record_with("label", "null"), "invalid type: null, expected a string"},
        {"null addedBy", record_with("addedBy", "null"), "invalid type: null, expected a formatted UUID string"},
        {"null certificate", record_with("certificate", "null"), "invalid type: null, expected struct DeviceCertificate"},
        {"time 2^64-1", record_with("addedAtUnix", "18446744073709551615"), "time"},
        {"negative time", record_with("addedAtUnix", "-1"), "invalid value: integer `-1`"},
        {"fractional time", record_with("addedAtUnix", "1.5"), "invalid type: floating point `1.5`"},
        {"exponent time", record_with("addedAtUnix", "1e3"), "invalid type: floating point"},
        {"time as digits", record_with("addedAtUnix", "\"5\""), "invalid type: string \"5\""},
        {"35-digit id", record_with("deviceId", "\"" + std::string(kId).substr(1) + "\""), "UUID parsing failed"},
        {"label twice", "{\"label\":\"a\"," + kRecord.substr(1), "duplicate field `label`"},
        {"missing certificate", kRecord.substr(0, kRecord.find(",\"certificate\"")) + "}", "missing field `certificate`"},
        {"array of 6", "[\"" + std::string(kId) + "\",\"Desktop\",\"sk\",\"xk\",\"" + std::string(kId) + "\",5]",
            "invalid length 6, expected struct DeviceRecord with 7 elements"},
        {"array of 8", "[\"" + std::string(kId) + "\",\"Desktop\",\"sk\",\"xk\",\"" + std::string(kId) + "\",5," + kCert + ",1]", "trailing"},
        {"array of 7", "[\"" + std::string(kId) + "\",\"Desktop\",\"sk\",\"xk\",\"" + std::string(kId) + "\",5," + kCert + "]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_device_record(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(encode(*decoded), kRecord);
        } else if (c.error == "label" || c.error == "time") {
            EXPECT_TRUE(decoded.has_value()) << decoded.error().to_string();
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_NE(decoded.error().to_string().find(c.error), std::string::npos) << decoded.error().to_string();
        }
    }
    std::string set_head = "{\"accountId\":\"" + std::string(kId) + "\",\"devices\":";
    auto object_devices = decode_device_set(set_head + "{}}");
    ASSERT_FALSE(object_devices.has_value());
    EXPECT_NE(object_devices.error().to_string().find("expected a sequence"), std::string::npos) << object_devices.error().to_string();
    auto null_revoked = decode_device_set(set_head + "[],\"revoked\":null}");
    ASSERT_FALSE(null_revoked.has_value());
    auto short_array = decode_device_set("[\"" + std::string(kId) + "\",[]]");
    ASSERT_TRUE(short_array.has_value()) << short_array.error().to_string();
    EXPECT_TRUE(short_array->revoked.empty());

    // Records nested in a parsed value (the payload, the pairing checkpoint) read the same way.
    auto value = platform::codec::parse_json_value(kRecord);
    ASSERT_TRUE(value.has_value());
    auto from_value = decode_device_record_value(*value);
    ASSERT_TRUE(from_value.has_value());
    EXPECT_EQ(encode(*from_value), kRecord);
}

} // namespace
} // namespace zerudur_crypto
