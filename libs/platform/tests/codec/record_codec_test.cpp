// The record codec's shared rules on a small record of its own: the object and array forms, key
// matching, presence, omission on write, enumerations and externally tagged unions, free JSON values
// and the error texts. Single-threaded.
#include "platform/codec/field_table.h"

#include <gtest/gtest.h>

namespace platform::codec {
namespace {

enum class Colour : std::uint8_t { Red, Green };
constexpr std::array<std::string_view, 2> kColourNames {"red", "green"};
enum class Size : std::uint8_t { Small, Medium, Large };
constexpr std::array<std::string_view, 3> kSizeNames {"small", "medium", "large"};

struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    Colour colour {};
    std::optional<std::uint64_t> tag;
    friend bool operator==(const Sample&, const Sample&) = default;
};

constexpr auto kSampleTable = record<Sample>("struct Sample",
    required("name", &Sample::name, kString),
    defaulted("count", &Sample::count, kU32, +[] { return std::uint32_t {7}; }),
    optional("note", &Sample::note, kString),
    required("colour", &Sample::colour, unit_enum<Colour>(kColourNames)),
    omitted_when_absent(defaulted("tag", &Sample::tag, kU64, +[] { return std::optional<std::uint64_t> {}; })));
constexpr RecordCodec kSample {&kSampleTable};

struct Shape {
    struct Dot {
        friend bool operator==(const Dot&, const Dot&) = default;
    };
    struct Label {
        std::string text;
        friend bool operator==(const Label&, const Label&) = default;
    };
    struct Box {
        std::uint32_t width = 0;
        Size size {};
        friend bool operator==(const Box&, const Box&) = default;
    };
    std::variant<Dot, Label, Box> value;
    friend bool operator==(const Shape&, const Shape&) = default;
};

constexpr auto kBoxTable = record<Shape::Box>("struct variant Shape::Box",
    required("width", &Shape::Box::width, kU32), required("size", &Shape::Box::size, unit_enum<Size>(kSizeNames)));
constexpr auto kShape = tagged<Shape>(unit_alt<Shape::Dot>("Dot"), newtype_alt<Shape::Label>("Label", &Shape::Label::text, kString),
    struct_alt<Shape::Box>("Box", kBoxTable));

TEST(RecordCodec, DecodesBothFormsAndNamesTheFirstProblem)
{
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<Sample> expected; // none: fails with `error`
        std::string_view error;
    };
    const Sample full {.name = "a", .count = 2, .note = "n", .colour = Colour::Green, .tag = 5};
    const Sample minimal {.name = "a", .count = 7, .note = std::nullopt, .colour = Colour::Red, .tag = std::nullopt};
    const Case cases[] = {
        {"object form", R"({"name":"a","count":2,"note":"n","colour":"green","tag":5})", full, ""},
        {"keys in any order", R"({"tag":5,"colour":"green","note":"n","count":2,"name":"a"})", full, ""},
        {"defaults and nulls", R"({"name":"a","note":null,"colour":"red"})", minimal, ""},
        {"unknown keys skipped", R"({"x":[1,{"y":null}],"name":"a","colour":"red"})", minimal, ""},
        {"enumeration as a one-key object", R"({"name":"a","colour":{"red":null}})", minimal, ""},
        {"array form", R"(["a",2,"n","green",5])", full, ""},
        {"array form without trailing defaults", R"(["a",7,null,"red"])", minimal, ""},
        {"duplicate field", R"({"name":"a","name":"b","colour":"red"})", std::nullopt, "duplicate field `name`"},
        {"first missing in declared order", R"({"count":1})", std::nullopt, "missing field `name`"},
        {"case differs", R"({"Name":"a","colour":"red"})", std::nullopt, "missing field `name`"},
        {"short array", R"(["a",1])", std::nullopt, "invalid length 2, expected struct Sample with 5 elements"},
        {"two-name enumeration", R"({"name":"a","colour":"blue"})", std::nullopt, "unknown variant `blue`, expected `red` or `green`"},
        {"wrong type", R"({"name":1,"colour":"red"})", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"negative unsigned", R"({"name":"a","count":-1,"colour":"red"})", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"not a record", "5", std::nullopt, "invalid type: integer `5`, expected struct Sample"},
        {"trailing text", R"({"name":"a","colour":"red"} x)", std::nullopt, "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_whole_text(c.text, kSample);
        if (c.expected) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
            EXPECT_EQ(*decoded, *c.expected);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().detail, c.error);
            EXPECT_TRUE(decoded.error().position.has_value());
        }
    }
}

TEST(RecordCodec, WritesDeclaredOrderAndLeavesOutOnlyOmittedKeys)
{
    struct Case {
        const char* name;
        Sample value;
        std::string_view expected;
    };
    const Case cases[] = {
        {"every field", {.name = "a", .count = 2, .note = "n", .colour = Colour::Green, .tag = 5},
         R"({"name":"a","count":2,"note":"n","colour":"green","tag":5})"},
        {"absent optional is null, absent tag left out", {.name = "a\"\n\x01/é", .count = 0, .note = std::nullopt, .colour = Colour::Red, .tag = std::nullopt},
         R"({"name":"a\"\n\u0001/é","count":0,"note":null,"colour":"red"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = encode_to_text(c.value, kSample);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(decode_whole_text(text, kSample).value(), c.value);
    }
}

TEST(RecordCodec, ExternallyTaggedUnions)
{
    struct Case {
        const char* name;
        Shape value;
        std::string_view text;
    };
    const Case cases[] = {
        {"unit variant", Shape {Shape::Dot {}}, R"("Dot")"},
        {"newtype variant", Shape {Shape::Label {"hi"}}, R"({"Label":"hi"})"},
        {"struct variant", Shape {Shape::Box {3, Size::Large}}, R"({"Box":{"width":3,"size":"large"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_to_text(c.value, kShape), c.text);
        EXPECT_EQ(decode_whole_text(c.text, kShape).value(), c.value);
    }
    EXPECT_EQ(decode_whole_text(R"("Circle")", kShape).error().detail, "unknown variant `Circle`, expected one of `Dot`, `Label`, `Box`");
    EXPECT_EQ(decode_whole_text(R"({"Box":{"width":3,"size":"huge"}})", kShape).error().detail,
              "unknown variant `huge`, expected one of `small`, `medium`, `large`");
    EXPECT_EQ(decode_whole_text(R"("Box")", kShape).error().detail, "invalid type: unit variant, expected struct variant");
}

TEST(RecordCodec, FreeJsonValuesAreCanonical)
{
    auto value = decode_whole_text(R"({"b":[1,-2,0.5,true,null],"a":{"z":"x","y":{}},"b":"last"})", kJsonValue);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(to_json_text(*value), R"({"a":{"y":{},"z":"x"},"b":"last"})");
    EXPECT_EQ(JsonValue(std::int64_t {3}), JsonValue(std::uint64_t {3}));
}

} // namespace
} // namespace platform::codec
