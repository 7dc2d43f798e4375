#include "redozuv_ivadidad/model_binding.h"

#include <gtest/gtest.h>

#include <string>

namespace redozuv_ivadidad {
namespace {

TEST(ModelBinding, SlugGrammar)
{
    struct Case {
        std::string name, slug;
        bool valid;
    };
    const Case cases[] = {
        {"single letter", "a", true},
        {"bare model id", "gpt-5.6-luna", true},
        {"vendor and model", "openai/gpt-5.6-luna", true},
        {"alias", "~x-ai/grok-latest", true},
        {"variant suffix", "meta/llama-4:free", true},
        {"256 bytes", std::string(256, 'a'), true},
        {"empty", "", false},
        {"lone tilde", "~", false},
        {"tilde then slash", "~/model", false},
        {"leading slash", "/model", false},
        {"trailing slash", "vendor/", false},
        {"double slash", "vendor//model", false},
        {"dot segment", "vendor/./model", false},
        {"dot-dot segment", "vendor/../model", false},
        {"leading hyphen", "-model", false},
        {"empty variant", "model:", false},
        {"leading colon", ":free", false},
        {"two colons", "model:free:beta", false},
        {"variant with leading hyphen", "model:-free", false},
        {"space", "vendor/my model", false},
        {"257 bytes", std::string(257, 'a'), false},
        {"non-ASCII letter", "vendor/mod\u00E9l", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = is_valid_model_slug(c.slug);
        EXPECT_EQ(result.has_value(), c.valid);
        if (!c.valid && !result) {
            EXPECT_EQ(display_text(result.error()),
                      "model slug must be 1–256 characters matching provider/model-id format, with at most one trailing :variant suffix");
        }
    }
}

TEST(ModelBinding, UpstreamGrammar)
{
    struct Case {
        std::string name, upstream;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "openai", true},
        {"with variant", "novita/fp8", true},
        {"plan tag", "chatgpt", true},
        {"two dots inside a segment", "a..b", true},
        {"128 bytes", std::string(128, 'x'), true},
        {"empty", "", false},
        {"leading dot", ".openai", false},
        {"trailing slash", "novita/", false},
        {"dot-dot segment", "novita/..", false},
        {"colon", "novita:fp8", false},
        {"129 bytes", std::string(129, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_upstream(c.upstream).has_value(), c.valid);
    }
    EXPECT_EQ(display_text(BindingFieldError::Upstream),
              "upstream must be 1–128 characters (letters, digits, ., _, -, /) — the routable endpoint tag, e.g. openai/flex or novita/fp8");
}

TEST(ModelBinding, NormalizeCleansUpUnboundAndTrimsEffort)
{
    ModelBinding unbound{.model = "", .upstream = "novita/fp8", .effort = "high", .kind = EndpointKind::XaiPlan};
    ASSERT_TRUE(normalize_binding(unbound));
    EXPECT_EQ(unbound, ModelBinding{});

    ModelBinding padded = make_model_binding("openai/gpt-5.6-luna", "openai");
    padded.effort = "  high ";
    ASSERT_TRUE(normalize_binding(padded));
    EXPECT_EQ(padded.effort, "high");

    padded.effort = "   ";
    ASSERT_TRUE(normalize_binding(padded));
    EXPECT_FALSE(padded.effort.has_value());

    ModelBinding bad = make_model_binding("bad slug", "openai");
    bad.effort = " x ";
    EXPECT_EQ(normalize_binding(bad).error(), BindingFieldError::Model);
    EXPECT_EQ(bad.effort, " x ") << "a failing binding is left unchanged";
}

TEST(ModelBinding, SameTargetIgnoresEffortAndUpstreamCase)
{
    ModelBinding a = make_model_binding("m/x", "novita/fp8");
    ModelBinding b = make_model_binding("m/x", "NOVITA/FP8");
    b.effort = "max";
    EXPECT_TRUE(a.same_target(b));
    b.kind = EndpointKind::KimiPlan;
    EXPECT_FALSE(a.same_target(b));
}

TEST(ModelBinding, CarryOverKeepsTheFirstOutgoingBinding)
{
    ModelBinding a = make_model_binding("a/one", "p");
    ModelBinding b = make_model_binding("b/two", "p");
    ModelBinding c = make_model_binding("c/three", "p");

    auto set_over_set = set_role_current_binding(WakeSet{.binding = c, .outgoing = b}, WakeBindingDirective(WakeSet{.binding = b, .outgoing = a}));
    EXPECT_EQ(set_over_set, WakeBindingDirective(WakeSet{.binding = c, .outgoing = a}));

    auto pin_over_clear = set_role_current_binding(WakePin{.binding = c}, WakeBindingDirective(WakeClear{.outgoing = a}));
    EXPECT_EQ(pin_over_clear, WakeBindingDirective(WakePin{.binding = a}));

    EXPECT_EQ(set_role_current_binding(WakeClear{.outgoing = b}, std::nullopt), WakeBindingDirective(WakeClear{.outgoing = b}));
}

TEST(ModelBinding, RoleSlugsRoundTripAndRefuseOtherSpellings)
{
    for (ModelRole role : all_model_roles())
        EXPECT_EQ(parse_role_key(role_slug(role)), role);
    EXPECT_EQ(role_slug(ModelRole::AutoModeSafety), "auto_mode_safety");
    EXPECT_FALSE(parse_role_key("Planner"));
    EXPECT_FALSE(parse_role_key("plan-reviewer"));
    EXPECT_EQ(partial_binding_message("upstream"),
              "binding is partially configured — upstream is empty. Either fill both model and upstream, or clear both.");
}

} // namespace
} // namespace redozuv_ivadidad
