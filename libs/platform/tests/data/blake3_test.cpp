#include "platform/blake3.h"

#include "platform/hex.h"
#include "platform_test/source_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <vector>

namespace {

// The official BLAKE3 vectors; the input of each case is bytes 0, 1, ..., 250, 0, 1, ... of its length.
nlohmann::json load_vectors()
{
    std::ifstream file(platform_test::source_dir() / "libs/platform/tests/data" / "blake3_vectors.json");
    return nlohmann::json::parse(file);
}

std::vector<std::uint8_t> vector_input(std::size_t length)
{
    std::vector<std::uint8_t> input(length);
    for (std::size_t i = 0; i < length; ++i)
        input[i] = static_cast<std::uint8_t>(i % 251);
    return input;
}

TEST(Blake3, MatchesEveryOfficialVectorInAllModes)
{
    const auto vectors = load_vectors();
    const std::string key_text = vectors.at("key");
    platform::Blake3Key key {};
    ASSERT_EQ(key_text.size(), key.size());
    std::copy(key_text.begin(), key_text.end(), key.begin());
    const std::string context = vectors.at("context_string");

    ASSERT_GE(vectors.at("cases").size(), 30u);
    for (const auto& c : vectors.at("cases")) {
        const std::size_t length = c.at("input_len");
        SCOPED_TRACE(length);
        const auto input = vector_input(length);
        const std::string hash = c.at("hash");
        const std::string keyed = c.at("keyed_hash");
        const std::string derived = c.at("derive_key");
        const std::size_t extended = hash.size() / 2;

        EXPECT_EQ(platform::to_hex(platform::blake3_hash(input)), hash.substr(0, 64));
        EXPECT_EQ(platform::to_hex(platform::blake3_keyed_hash(key, input)), keyed.substr(0, 64));
        EXPECT_EQ(platform::to_hex(platform::blake3_derive_key(context, input)), derived.substr(0, 64));

        platform::Blake3Hasher plain;
        platform::Blake3Hasher keyed_hasher = platform::Blake3Hasher::keyed(key);
        platform::Blake3Hasher derive_hasher = platform::Blake3Hasher::derive_key(context);
        // Uneven pieces cross the 64-byte block and 1024-byte chunk boundaries at odd places.
        for (std::size_t offset = 0; offset < length;) {
            const std::size_t piece = std::min<std::size_t>(length - offset, 1 + offset % 97);
            const std::span<const std::uint8_t> part(input.data() + offset, piece);
            plain.update(part);
            keyed_hasher.update(part);
            derive_hasher.update(part);
            offset += piece;
        }
        EXPECT_EQ(platform::to_hex(plain.finalize(extended)), hash);
        EXPECT_EQ(platform::to_hex(keyed_hasher.finalize(extended)), keyed);
        EXPECT_EQ(platform::to_hex(derive_hasher.finalize(extended)), derived);
    }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable)
{
    platform::Blake3Hasher hasher;
    hasher.update("hello ");
    EXPECT_EQ(hasher.finalize(), platform::blake3_hash(std::string_view("hello ")));
    hasher.update("world");
    EXPECT_EQ(hasher.finalize(), platform::blake3_hash(std::string_view("hello world")));
    EXPECT_EQ(platform::to_hex(hasher.finalize(0)), "");
}

} // namespace
