// Helpers the cloud record tests share: reading one input the way a table case states it, and
// editing a sample text in place.
#pragma once

#include "rovidar_urare/model/ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace rovidar_urare::model::test {

// The outcome of reading one input, from text or from buffered content: "ok" and the canonical text,
// or the error message.
template <typename Record>
std::string read_as(std::string_view json, bool content)
{
    std::expected<Record, CodecError> read;
    if (content) {
        auto tree = platform::codec::parse_json_value(json);
        if (!tree)
            return "unparsable";
        read = CloudCodec<Record>::from_content(*tree);
    } else {
        read = CloudCodec<Record>::from_text(json);
    }
    if (!read)
        return read.error().detail;
    return "ok " + CloudCodec<Record>::to_text(*read);
}

// `text` with its first `from` replaced by `to`; a sample that lacks `from` fails the test.
inline std::string with(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

} // namespace rovidar_urare::model::test
