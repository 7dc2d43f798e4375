// Helpers for the decode tables of the schema tests: decode one payload text and report either the
// typed payload or the error's message (with or without its position).
#pragma once

#include "zerudur_events/schema/payload.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zerudur_events::schema::test {

// A row of a decode table: the payload text and the error message expected ("" for success).
struct DecodeCase {
    std::string_view name;
    std::string input;
    std::string error; // the message without " at line … column …"; empty when the text must decode
};

inline void expect_decode_cases(std::span<const DecodeCase> cases)
{
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_payload(row.input);
        if (row.error.empty()) {
            EXPECT_TRUE(decoded.has_value()) << decoded.error().to_string();
        } else {
            ASSERT_FALSE(decoded.has_value()) << "decoded: " << row.input;
            EXPECT_EQ(decoded.error().detail, row.error);
        }
    }
}

// Decodes a text that must decode to one variant, for checks on its fields.
template <typename T>
std::optional<T> decode_as(std::string_view text)
{
    auto decoded = decode_payload(text);
    if (!decoded) {
        ADD_FAILURE() << "decode failed: " << decoded.error().to_string() << " for " << text;
        return std::nullopt;
    }
    if (!decoded->is<T>()) {
        ADD_FAILURE() << "decoded as " << decoded->variant_name();
        return std::nullopt;
    }
    return std::get<T>(decoded->value);
}

inline std::string encode_or_fail(const EventPayload& payload)
{
    auto text = encode_payload(payload);
    if (!text) {
        ADD_FAILURE() << text.error().to_string();
        return {};
    }
    return *text;
}

} // namespace zerudur_events::schema::test
