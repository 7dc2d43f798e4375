#include "fixture.h"
#include "zerudur_snapshot/timeline.h"

#include <gtest/gtest.h>

namespace zerudur_snapshot {
namespace {

using testing::read_file;
using testing::write_file;

const SnapshotMeta kSnapshot {.tree = "abc", .actor = "agent \"1\"\t\x01", .at_micros = -5,
                              .paths = {"caf\xC3\xA9.txt", "a\nb"}, .deleted = {"a\nb"}};
const RestoreMeta kRestore {.from = "abc", .scope_paths = {"src\\x"}, .actor = "operator", .at_micros = 7};

TEST(TimelineTest, RowsAreWrittenInTheStoredFormatAndReadBack)
{
    EXPECT_EQ(encode_timeline_entry(kSnapshot).value(),
              R"({"type":"snapshot","tree":"abc","actor":"agent \"1\"\t\u0001","at_micros":-5,)"
              "\"paths\":[\"caf\xC3\xA9.txt\",\"a\\nb\"],\"deleted\":[\"a\\nb\"]}");
    EXPECT_EQ(encode_timeline_entry(kRestore).value(),
              R"({"type":"restore","from":"abc","scope_paths":["src\\x"],"actor":"operator","at_micros":7})");

    platform_test::TempDir temp;
    const auto path = temp.path() / "store" / "timeline.jsonl"; // the folder does not exist yet
    ASSERT_TRUE(append_timeline_entry(path, kSnapshot).has_value());
    ASSERT_TRUE(append_timeline_entry(path, kRestore).has_value());
    EXPECT_EQ(read_timeline_entries(path).value(), (std::vector<TimelineEntry> {kSnapshot, kRestore}));
    EXPECT_TRUE(read_timeline_entries(temp.path() / "absent.jsonl").value().empty());
}

TEST(TimelineTest, DecodingIsStrictAboutShapeButTolerantOfExtras)
{
    struct Case {
        std::string_view name, line;
        bool decodes;
    };
    const Case cases[] = {
        {"type last, extra key",
         R"({"tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[],"extra":{"x":1},"type":"snapshot"})", true},
        {"missing deleted", R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[]})", false},
        {"capital type", R"({"type":"Snapshot","tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
        {"type twice",
         R"({"type":"snapshot","type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[]})", false},
        {"fraction", R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1.5,"paths":[],"deleted":[]})", false},
        {"exponent", R"({"type":"restore","from":"t","scope_paths":[],"actor":"a","at_micros":1e3})", false},
        {"too large", R"({"type":"restore","from":"t","scope_paths":[],"actor":"a","at_micros":9223372036854775808})",
         false},
        {"path not a string", R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[1],"deleted":[]})",
         false},
        {"a number", "42", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_timeline_entry(c.line).has_value(), c.decodes);
    }
    EXPECT_NE(decode_timeline_entry(R"({"type":"pruned"})").error().find("pruned"), std::string::npos);
}

// An extra key the row carries may nest only as deep as any outside JSON; deeper rows are refused
// before anything walks them.
TEST(TimelineTest, DeeplyNestedExtrasAreRefused)
{
    for (const int depth : {1, 126, 127, 128, 70000}) {
        SCOPED_TRACE(depth);
        const std::string extra = std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
        const std::string line = R"({"type":"snapshot","tree":"t","actor":"a","at_micros":1,"paths":[],"deleted":[],"extra":)" + extra + "}";
        const auto decoded = decode_timeline_entry(line);
        // The row itself is the first of the 127 levels a value may open.
        EXPECT_EQ(decoded.has_value(), depth < 127);
        if (!decoded.has_value()) {
            EXPECT_NE(decoded.error().find("nests deeper than allowed"), std::string::npos) << decoded.error();
        }
    }
}

// A row of another version is carried only when it is JSON by the one rule for outside JSON: nested
// deeper than allowed, it is skipped like a torn line.
TEST(TimelineTest, ForeignRowsNestedTooDeepAreNotCarried)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "timeline.jsonl";
    const std::string good = encode_timeline_entry(kRestore).value();
    for (const int depth : {1, 125, 126, 127, 128, 70000}) {
        SCOPED_TRACE(depth);
        const std::string foreign = R"({"type":"pruned","extra":)" + std::string(static_cast<std::size_t>(depth), '[')
            + std::string(static_cast<std::size_t>(depth), ']') + "}";
        write_file(path, good + "\n" + foreign + "\n" + good + "\n");
        const auto rows = read_timeline(path).value();
        // The row is the first of the 127 levels a value may open.
        const bool carried = depth < 127;
        ASSERT_EQ(rows.size(), carried ? 3U : 2U);
        if (carried) {
            EXPECT_EQ(rows[1], (TimelineRow {foreign, std::nullopt}));
        }
        EXPECT_EQ(read_timeline_entries(path).value().size(), 2U);
    }
}

TEST(TimelineTest, ReadingSkipsTornLinesAndCarriesForeignRows)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "timeline.jsonl";
    const std::string good = encode_timeline_entry(kRestore).value();
    const std::string foreign = R"({"type":"pruned","tree":"t"})";
    write_file(path, "  \n" + good + "\r\n" + foreign + "\n" + "{\"type\":\"snap" + good + "\n" + good + good
                         + "\n\xE2\x82\n\t" + good + "  ");
    const auto rows = read_timeline(path).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (TimelineRow {good, TimelineEntry(kRestore)}));
    EXPECT_EQ(rows[1], (TimelineRow {foreign, std::nullopt}));
    EXPECT_EQ(rows[2], (TimelineRow {good, TimelineEntry(kRestore)}));
    EXPECT_EQ(read_timeline_entries(path).value().size(), 2u);
}

TEST(TimelineTest, AnAppendAfterATornLineStartsOnAFreshLine)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "timeline.jsonl";
    write_file(path, encode_timeline_entry(kRestore).value() + "\n{\"type\":\"sna");
    ASSERT_TRUE(append_timeline_entry(path, kSnapshot).has_value());
    EXPECT_EQ(read_timeline_entries(path).value(), (std::vector<TimelineEntry> {kRestore, kSnapshot}));
}

TEST(TimelineTest, AnInvalidUtf8PathIsRefusedAndNothingIsWritten)
{
    platform_test::TempDir temp;
    const auto path = temp.path() / "timeline.jsonl";
    write_file(path, "");
    SnapshotMeta bad = kSnapshot;
    bad.paths.push_back("bad\xFF");
    auto appended = append_timeline_entry(path, bad);
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error().to_string(), "snapshot io error: path contains invalid UTF-8 characters");
    EXPECT_EQ(read_file(path), "");

    // A folder where the file should be is an I/O failure, not a crash.
    std::filesystem::create_directories(temp.path() / "dir.jsonl");
    EXPECT_EQ(append_timeline_entry(temp.path() / "dir.jsonl", kSnapshot).error().kind, SnapshotErrorKind::Io);
    EXPECT_EQ(read_timeline(temp.path() / "dir.jsonl").error().kind, SnapshotErrorKind::Io);
}

} // namespace
} // namespace zerudur_snapshot
