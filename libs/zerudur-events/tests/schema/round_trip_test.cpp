// Every writable variant, written and read back in both record forms. Each group's owner supplies
// the samples; this test also checks that together they cover all 86 writable variants.
// Single-threaded.
#include "schema/decode_cases.h"
#include "schema/payload_codec.h"
#include "schema/samples.h"

#include <set>

namespace zerudur_events::schema::test {
namespace {

std::vector<EventPayload> all_samples()
{
    std::vector<EventPayload> samples;
    for (auto group : { &sample_payloads_run, &sample_payloads_session, &sample_payloads_tool, &sample_payloads_escalation,
             &sample_payloads_model_call, &sample_payloads_memory, &sample_payloads_workflow, &sample_payloads_design }) {
        auto payloads = group();
        samples.insert(samples.end(), payloads.begin(), payloads.end());
    }
    return samples;
}

TEST(RoundTrip, SamplesCoverEveryWritableVariant)
{
    std::set<std::size_t> covered;
    for (const auto& payload : all_samples())
        covered.insert(payload.index());
    for (std::size_t index = 0; index < kWritableVariantCount; ++index)
        EXPECT_TRUE(covered.contains(index)) << "no sample of " << payload_variant_name(index);
    EXPECT_FALSE(covered.contains(kWritableVariantCount)) << "Unrecognized cannot be written";
}

TEST(RoundTrip, ObjectFormReadsBackToTheSamePayloadAndText)
{
    for (const auto& payload : all_samples()) {
        std::string text = encode_or_fail(payload);
        SCOPED_TRACE(text);
        auto decoded = decode_payload(text);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, payload);
        EXPECT_EQ(decoded->kind(), payload.kind());
        EXPECT_EQ(encode_or_fail(*decoded), text);
    }
}

TEST(RoundTrip, ArrayFormReadsBackToTheSamePayload)
{
    for (const auto& payload : all_samples()) {
        auto text = codec::encode_payload_array_form_for_testing(payload);
        ASSERT_TRUE(text);
        SCOPED_TRACE(*text);
        auto decoded = decode_payload(*text);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, payload);
    }
}

TEST(RoundTrip, WhitespaceBetweenTokensReadsTheSame)
{
    for (const auto& payload : all_samples()) {
        std::string compact = encode_or_fail(payload);
        // Spread white space after every structural byte outside strings.
        std::string spread;
        bool in_string = false;
        for (std::size_t i = 0; i < compact.size(); ++i) {
            char byte = compact[i];
            spread.push_back(byte);
            if (in_string) {
                if (byte == '\\')
                    spread.push_back(compact[++i]);
                else if (byte == '"')
                    in_string = false;
            } else if (byte == '"') {
                in_string = true;
            } else if (byte == '{' || byte == '[' || byte == ',' || byte == ':') {
                spread += " \n\t\r";
            }
        }
        SCOPED_TRACE(spread);
        auto decoded = decode_payload(" " + spread + "\n");
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, payload);
    }
}

} // namespace
} // namespace zerudur_events::schema::test
