#include "platform/sha.h"

#include "platform/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha, MatchesStandardVectors)
{
    struct Case {
        const char* name;
        std::string input;
        std::string sha1;
        std::string sha256;
    };
    const Case cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::to_hex(platform::sha1(c.input)), c.sha1);
        EXPECT_EQ(platform::to_hex(platform::sha256(c.input)), c.sha256);

        platform::Sha256Hasher hasher;
        for (std::size_t offset = 0; offset < c.input.size(); offset += 4093)
            hasher.update(std::string_view(c.input).substr(offset, 4093));
        EXPECT_EQ(platform::to_hex(hasher.finalize()), c.sha256);
    }
}

TEST(Sha, FinishedHasherRefusesMoreInput)
{
    platform::Sha256Hasher hasher;
    hasher.update("abc");
    (void)hasher.finalize();
    EXPECT_THROW(hasher.update("more"), std::logic_error);
    EXPECT_THROW((void)hasher.finalize(), std::logic_error);
}

} // namespace
