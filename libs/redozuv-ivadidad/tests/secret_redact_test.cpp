#include "redozuv_ivadidad/secret_redact.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad::secret_redact {
namespace {

TEST(SecretRedact, EachKindOfSecret)
{
    struct Case {
        std::string_view name, input, expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"nothing to redact", "upstream returned 500: try again", "upstream returned 500: try again"},
        {"api key 12 chars", "key sk-abcdefghijkl rejected", "key [REDACTED] rejected"},
        {"api key 11 chars kept", "key sk-abcdefghijk rejected", "key sk-abcdefghijk rejected"},
        {"api key takes the whole run", "sk-or-v1-0123456789abcdef_XYZ-9!", "[REDACTED]!"},
        {"upper-case prefix kept", "SK-abcdefghijklmnop", "SK-abcdefghijklmnop"},
        {"authorization bearer", "AUTHORIZATION: bearer abcdefghijklmnop", "AUTHORIZATION: bearer [REDACTED]"},
        {"authorization 8 chars", "Authorization: abcdefgh", "Authorization: [REDACTED]"},
        {"authorization 7 chars kept", "Authorization: abcdefg", "Authorization: abcdefg"},
        {"authorization basic", "authorization:Basic dXNlcjpwYXNzd29yZA==", "authorization:Basic [REDACTED]"},
        {"authorization inside a word", "xauthorization: abcdefghijkl", "xauthorization: abcdefghijkl"},
        {"authorization after a unicode letter", "\u00E9authorization: abcdefgh", "\u00E9authorization: abcdefgh"},
        {"bearer alone", "got Bearer abcdefghijklmnop back", "got Bearer [REDACTED] back"},
        {"short bearer kept", "Bearer abcdefghijk", "Bearer abcdefghijk"},
        {"bearer after no-break space", "x\u00A0Bearer\u00A0abcdefghijklmnop", "x\u00A0Bearer\u00A0[REDACTED]"},
        {"json password", R"({"password": "hunter22", "user": "op"})", R"({"password": "[REDACTED]", "user": "op"})"},
        {"equals token", "token=abcdef&x=1", "token=[REDACTED]"},
        {"api-key colon", "API-KEY: 123456 next", "API-KEY: [REDACTED] next"},
        {"5-char value kept", "secret=abcde", "secret=abcde"},
        {"value stops at brace and comma", "{secret:abcdefgh,x:1}", "{secret:[REDACTED],x:1}"},
        {"word continues after key", "tokens=abcdefgh", "tokens=abcdefgh"},
        {"longer key ending in a word", "client_secret=abcdefgh", "client_secret=[REDACTED]"},
        {"several kinds", "sk-aaaaaaaaaaaaaaa and password=qwerty123 and Bearer 0123456789abcdef",
         "[REDACTED] and password=[REDACTED] and Bearer [REDACTED]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redact_secrets(c.input), c.expected);
    }
}

} // namespace
} // namespace redozuv_ivadidad::secret_redact
