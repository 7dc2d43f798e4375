// Quantizing embeddings onto the 1/128 signed-int8 grid, the vec_int8 text and the vector rows.
#include "memory_test_support.h"

#include "zerudur_memory/store/vectors.h"

#include <gtest/gtest.h>

#include <limits>

namespace zerudur_memory::store {
namespace {

TEST(QuantizeEmbedding, GridValuesAndTheFirstBadCoordinate)
{
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string_view name;
        std::vector<float> input;
        QuantizedEmbedding expected;
        std::string_view error;
    };
    const Case cases[] = {
        {"grid points", {-1.0F, 0.0F, 0.5F, 0.9921875F, -0.0F}, {-128, 0, 64, 127, 0}, ""},
        {"empty", {}, {}, ""},
        {"one", {0.0F, 1.0F}, {}, "coordinate 1 is outside OpenRouter's scaled signed-INT8 range: 1"},
        {"below minus one", {-1.0078125F}, {}, "coordinate 0 is outside OpenRouter's scaled signed-INT8 range: -1.0078125"},
        {"off grid", {0.001F}, {}, "coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.001"},
        {"half a step", {1.0F / 256.0F}, {}, "coordinate 0 is not on OpenRouter's 1/128 signed-INT8 grid: 0.00390625"},
        {"nan before out of range", {0, 0, 0, kNan, 0, 2.0F}, {}, "coordinate 3 is not finite: NaN"},
        {"infinity is not finite", {kInf}, {}, "coordinate 0 is not finite: inf"},
        {"minus infinity", {-kInf}, {}, "coordinate 0 is not finite: -inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = quantize_embedding_int8(std::span<const float>(c.input));
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().to_string();
            EXPECT_EQ(*result, c.expected);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), c.error);
        }
    }
    EXPECT_EQ(int8_vector_text(QuantizedEmbedding {1, -1, 0}), "[1,-1,0]");
    EXPECT_EQ(int8_vector_text(QuantizedEmbedding {0, -128, 127}), "[0,-128,127]");
}

TEST(VectorRows, WidthIsCheckedAndRowsReadBack)
{
    platform_test::TempDir folder;
    auto memory = test::open_test_store(folder.path());
    ASSERT_TRUE(memory);
    auto lease = memory->writer();
    auto& connection = lease.connection();
    for (std::size_t width : {1023u, 1025u}) {
        SCOPED_TRACE(width);
        auto refused = insert_vec_row(connection, 5, QuantizedEmbedding(width, 1), "user", "long", "s", 1);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(),
                  "sqlite: vec_index row 5: embedding is " + std::to_string(width) + " wide, expected 1024");
    }
    EXPECT_FALSE(read_vec_row(connection, 5).value().has_value());
    QuantizedEmbedding vector(1024, 0);
    vector[0] = -128;
    vector[1023] = 127;
    ASSERT_TRUE(insert_vec_row(connection, 5, vector, "user", "long", "s", 1).has_value());
    EXPECT_FALSE(insert_vec_row(connection, 5, vector, "user", "long", "s", 1).has_value());
    EXPECT_EQ(read_vec_row(connection, 5).value(), vector);
    ASSERT_TRUE(delete_vec_row(connection, 5).has_value());
    EXPECT_FALSE(read_vec_row(connection, 5).value().has_value());
}

} // namespace
} // namespace zerudur_memory::store
