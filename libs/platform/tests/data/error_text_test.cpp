#include "platform/base64.h"
#include "platform/sqlite_vec.h"
#include "platform/time.h"
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Every kind has its own text; a kind added without a text would throw here.
template <typename Kind>
void expect_distinct_texts(int count)
{
    std::set<std::string> texts;
    for (int i = 0; i < count; ++i) {
        const auto text = platform::display_text(static_cast<Kind>(i));
        EXPECT_FALSE(text.empty());
        texts.emplace(text);
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(count));
}

TEST(ErrorTexts, EveryKindHasItsOwnText)
{
    expect_distinct_texts<platform::SqliteVecErrorKind>(3);
    expect_distinct_texts<platform::UuidParseErrorKind>(3);
    expect_distinct_texts<platform::Base64ErrorKind>(4);
    expect_distinct_texts<platform::TimeParseErrorKind>(4);
}

} // namespace
