#include "zerudur_router/embeddings/embed_cache.h"
#include "zerudur_router/embeddings/embed_request.h"

#include <gtest/gtest.h>

namespace zerudur_router::embeddings {
namespace {

TEST(EmbedRequest, Validation)
{
    struct Case {
        std::string_view name;
        std::vector<std::string> inputs;
        std::optional<std::string> error;
    };
    const std::string largest(kMaxEmbedInputBytes, 'x');
    const std::string too_large(kMaxEmbedInputBytes + 1, 'x');
    const Case cases[] = {
        {"empty batch", {}, "configuration error: embed request requires at least one input"},
        {"257 inputs", std::vector<std::string>(257, "a"), "configuration error: embed batch exceeds max 256 inputs"},
        {"256 inputs", std::vector<std::string>(256, "a"), std::nullopt},
        {"an input of exactly 1 MiB", {largest}, std::nullopt},
        {"the first too large input is named", {too_large, "a", "b", too_large},
         "configuration error: embed input 0 is 1048577 bytes, exceeds max 1048576"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked = validate_embed_request(c.inputs);
        ASSERT_EQ(checked.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(checked.error().to_string(), *c.error);
        }
    }
}

TEST(EmbedRequest, BodyAndDigest)
{
    EXPECT_EQ(embed_request_body({"a", "b"}), R"({"input":["a","b"],"model":"perplexity/pplx-embed-v1-0.6b"})");
    EXPECT_EQ(embed_request_canonical_hash({"a", "b"}), platform::blake3_hash(R"({"model":"perplexity/pplx-embed-v1-0.6b","inputs":["a","b"]})"));
    EXPECT_NE(embed_request_canonical_hash({"a", "b"}), embed_request_canonical_hash({"b", "a"}));
}

TEST(EmbedRequest, DecodingTheAnswer)
{
    struct Case {
        std::string_view name;
        std::string_view body;
        std::size_t count;
        std::optional<std::vector<std::vector<float>>> vectors;
        std::string_view error;
    };
    const std::string too_long = [] {
        std::string values;
        for (int i = 0; i < 1025; ++i)
            values += i == 0 ? "0.5" : ",0.5";
        return R"({"data":[{"index":0,"embedding":[)" + values + "]}]}";
    }();
    const Case cases[] = {
        {"rows in index order", R"({"data":[{"index":1,"embedding":[2.0]},{"index":0,"embedding":[1.0,1.5]}]})", 2,
         std::vector<std::vector<float>> {{1.0f, 1.5f}, {2.0f}}, ""},
        {"repeated index", R"({"data":[{"index":0,"embedding":[1]},{"index":0,"embedding":[2]}]})", 2, std::nullopt,
         "parse error: embed row index 0 out of order at position 1"},
        {"too few rows", R"({"data":[{"index":0,"embedding":[1]}]})", 2, std::nullopt, "parse error: embed data length 1 != input count 2"},
        {"empty vector", R"({"data":[{"index":0,"embedding":[]}]})", 1, std::nullopt, "parse error: embed vector must not be empty"},
        {"vector too long", too_long, 1, std::nullopt, "parse error: embed vector length 1025 exceeds max 1024"},
        {"not JSON", "<html>", 1, std::nullopt, "parse error: embed response JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_embed_response(c.body, c.count);
        ASSERT_EQ(decoded.has_value(), c.vectors.has_value()) << (decoded ? "" : decoded.error().to_string());
        if (c.vectors) {
            EXPECT_EQ(decoded->vectors, *c.vectors);
        } else {
            EXPECT_TRUE(decoded.error().to_string().starts_with(c.error)) << decoded.error().to_string();
        }
    }

    const auto usage = decode_embed_response(R"({"id":"gen-1","data":[{"index":0,"embedding":[1]}],"usage":{"prompt_tokens":4,"total_tokens":4,"cost":0.25}})", 1);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(usage->prompt_tokens, 4u);
    EXPECT_EQ(usage->cost, 0.25);
    EXPECT_EQ(usage->generation_id, "gen-1");
}

TEST(EmbedCache, KeepsAtMostTheVectorBudgetOldestFirst)
{
    EmbedCache cache;
    const auto key = [](std::uint8_t n) { return platform::Blake3Digest {n}; };
    const auto entry = [](std::size_t vectors, std::string id) {
        return EmbedCacheEntry {.vectors = std::vector<std::vector<float>>(vectors, std::vector<float> {1.0f}), .call_id = std::move(id)};
    };
    cache.insert(key(1), entry(2000, "first"));
    cache.insert(key(2), entry(2000, "second"));
    cache.insert(key(1), entry(1, "ignored"));
    EXPECT_EQ(cache.get(key(1))->call_id, "first") << "an entry already there stays";
    cache.insert(key(3), entry(100, "third"));
    EXPECT_FALSE(cache.get(key(1)).has_value()) << "the oldest entry goes once the budget is passed";
    EXPECT_TRUE(cache.get(key(2)).has_value());
    EXPECT_EQ(cache.vector_count(), 2100u);
}

} // namespace
} // namespace zerudur_router::embeddings
