#include "rovidar_urare/model/export_registry.h"

#include <gtest/gtest.h>

namespace rovidar_urare::model {
namespace {

const std::string kEntry = R"({"exportId":"11111111-2222-4333-8444-555555555555","logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","partialPath":"/home/o/Downloads/box.tar.partial","finalPath":"/home/o/Downloads/box (1).tar"})";

std::string read(std::string_view text)
{
    auto entries = export_registry_from_text(text);
    if (!entries)
        return entries.error().detail;
    return "ok " + *export_registry_to_text(*entries);
}

TEST(CloudExportRegistry, ReadsAndWritesTheRegistry)
{
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        { "[]", "ok []" },
        { "[]\n", "ok []" },
        { "[]x", "trailing characters" },
        { "", "EOF while parsing a value" },
        { "{}", "invalid type: map, expected a sequence" },
        { "[" + kEntry + "," + kEntry + "]", "ok [" + kEntry + "," + kEntry + "]" },
        { R"([{"finalPath":"/home/o/Downloads/box (1).tar","extra":{"a":1},"partialPath":"/home/o/Downloads/box.tar.partial","logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","exportId":"11111111-2222-4333-8444-555555555555"}])",
            "ok [" + kEntry + "]" },
        { R"([{"exportId":"11111111-2222-4333-8444-5555555555AA"}])", "UUID must be canonical lowercase hyphenated form" },
        { R"([{"exportId":"11111111-2222-4333-8444-555555555555","logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","partialPath":1,"finalPath":""}])",
            "invalid type: integer `1`, expected path string" },
        { R"([{"exportId":"11111111-2222-4333-8444-555555555555","logicalBoxId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","partialPath":""}])",
            "missing field `finalPath`" },
        { R"([["11111111-2222-4333-8444-555555555555","0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",""]])",
            "invalid length 3, expected struct ExportDestinationV1 with 4 elements" },
        { std::string(200, '[') + std::string(200, ']'), "invalid type: sequence, expected a string" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(read(text), expected) << text;

    // The nesting limit holds inside a skipped member too.
    std::string deep = R"([{"extra":)" + std::string(200, '[') + std::string(200, ']') + "}]";
    std::string refused = read(deep);
    EXPECT_FALSE(refused.starts_with("ok")) << refused;

    ExportDestinationV1 bad { {}, {}, std::filesystem::path(std::string("/tmp/\xff")), "/tmp/x" };
    EXPECT_EQ(export_registry_to_text({ bad }).error().detail, "path contains invalid UTF-8 characters");
}

} // namespace
} // namespace rovidar_urare::model
