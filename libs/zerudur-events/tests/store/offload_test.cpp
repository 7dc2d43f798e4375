#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/offload/staging.h"

#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform_test/temp_dir.h"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zerudur_events::offload {
namespace {

constexpr std::string_view kMarker = "\u2026 [preview-truncated]";

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::string as_text(const std::vector<std::byte>& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::size_t count_files(const std::filesystem::path& folder)
{
    if (!std::filesystem::exists(folder))
        return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

void set_age(const std::filesystem::path& path, std::chrono::seconds age)
{
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

TEST(OffloadStore, WritesOnceAndReadsBackVerified)
{
    platform_test::TempDir temp;
    auto first = write_offload_blob(temp.path(), bytes_of("hello offload"));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->offload_ref, "blake3-" + platform::to_hex(platform::blake3_hash(std::string_view("hello offload"))));
    EXPECT_EQ(first->size_bytes, 13u);
    EXPECT_EQ(first->preview, "hello offload");

    auto second = write_offload_blob(temp.path(), bytes_of("hello offload"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(count_files(temp.path() / "offload"), 2u); // the blob and the staging folder
    EXPECT_EQ(count_files(offload_staging_dir(temp.path())), 0u);

    auto content = read_offload_blob(temp.path(), first->offload_ref);
    ASSERT_TRUE(content) << content.error().to_string();
    EXPECT_EQ(as_text(*content), "hello offload");

    auto artifact = read_artifact_blob(temp.path(), schema::ArtifactRef {schema::ArtifactRef::Offload {*first}});
    ASSERT_TRUE(artifact);
    auto path_artifact = read_artifact_blob(temp.path(), schema::ArtifactRef {schema::ArtifactRef::Path {"/etc/passwd"}});
    ASSERT_FALSE(path_artifact);
    EXPECT_EQ(path_artifact.error().message,
        "ArtifactRef::Path(/etc/passwd) is not resolvable through the offload store; path artifacts resolve at the workspace layer that owns confinement");

    auto empty = write_offload_blob(temp.path(), {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->offload_ref, "blake3-" + platform::to_hex(platform::blake3_hash(std::string_view())));
    EXPECT_EQ(empty->preview, "");
}

TEST(OffloadStore, RefusesMalformedReferencesBeforeTouchingFiles)
{
    platform_test::TempDir temp;
    const std::string hex64(64, 'a');
    struct Case {
        std::string reference;
        std::string message;
    };
    const Case cases[] = {
        {"sha256-" + hex64, "OffloadRef.offload_ref missing 'blake3-' prefix"},
        {"blake3", "OffloadRef.offload_ref missing 'blake3-' prefix"},
        {"blake3-" + std::string(63, 'a'), "OffloadRef hex suffix must be exactly 64 chars (got 63)"},
        {"blake3-" + std::string(63, 'a') + "A", "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"},
        {"blake3-../../../../etc/passwd" + std::string(42, 'a'), "OffloadRef hex suffix must contain only lowercase ASCII hex (0-9, a-f)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        auto result = read_offload_blob(temp.path(), c.reference);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, IoErrorKind::InvalidData);
        EXPECT_EQ(result.error().message, c.message);
    }
    auto missing = read_offload_blob(temp.path(), "blake3-" + hex64);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

TEST(OffloadStore, DetectsABlobAlteredOnDisk)
{
    platform_test::TempDir temp;
    auto stored = write_offload_blob(temp.path(), bytes_of("original"));
    ASSERT_TRUE(stored);
    const auto path = temp.path() / "offload" / (stored->offload_ref + ".bin");
    std::ofstream(path, std::ios::trunc) << "tampered";
    auto result = read_offload_blob(temp.path(), stored->offload_ref);
    ASSERT_FALSE(result);
    const auto actual = platform::to_hex(platform::blake3_hash(std::string_view("tampered")));
    EXPECT_EQ(result.error().message, fmt::format("BLAKE3 digest mismatch for {}: claimed {} != actual {} (blob corrupted or replaced out-of-band)",
                                          stored->offload_ref, stored->offload_ref.substr(7), actual));
}

TEST(OffloadStore, RefusesContentPastTheCeiling)
{
    platform_test::TempDir temp;
    // Only the length is looked at before refusing, so a span over a small buffer with a large
    // declared size never gets read.
    std::byte one {};
    const std::span<const std::byte> too_large(&one, static_cast<std::size_t>(kOffloadCeilingBytes) + 1);
    auto refused = write_offload_blob(temp.path(), too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message, "refusing to offload a 536870913-byte blob: past the 536870912-byte ceiling the store's own reader enforces");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "offload"));
}

TEST(OffloadStore, FinalisesSpillFilesOnlyAtTheReportedSize)
{
    platform_test::TempDir temp;
    auto spill = create_staging_file(offload_staging_dir(temp.path()));
    ASSERT_TRUE(spill);
    ASSERT_TRUE(spill->file.write_all(bytes_of("eleven byte"), spill->path));
    spill->file.close();

    auto mismatch = offload_tool_result(temp.path(), spill->path, 10);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, fmt::format("spill file {} holds 11 bytes but the capture reported 10 \u2014 refusing to finalize", spill->path.string()));
    EXPECT_TRUE(std::filesystem::exists(spill->path));

    auto stored = offload_tool_result(temp.path(), spill->path, 11);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(stored->preview, "eleven byte");
    EXPECT_FALSE(std::filesystem::exists(spill->path));
    EXPECT_EQ(as_text(read_offload_blob(temp.path(), stored->offload_ref).value()), "eleven byte");

    // The same content again: the blob exists, so the new spill is simply removed.
    auto again = create_staging_file(offload_staging_dir(temp.path()));
    ASSERT_TRUE(again->file.write_all(bytes_of("eleven byte"), again->path));
    auto repeated = offload_tool_result(temp.path(), again->path, 11);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, *stored);
    EXPECT_FALSE(std::filesystem::exists(again->path));
}

TEST(OffloadPreview, CutsAtBytesLinesAndInvalidUtf8)
{
    std::string lines_100;
    for (int i = 0; i < 100; ++i)
        lines_100 += "l\n";
    std::string lines_64;
    for (int i = 0; i < 64; ++i)
        lines_64 += "l\n";
    // 2024 ASCII bytes then a 3-byte character that would straddle the 2025-byte cut.
    const std::string straddling = std::string(2024, 'a') + "\u20ac" + std::string(100, 'b');
    struct Case {
        std::string_view name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"whole text of 2048 bytes", std::string(2048, 'a'), std::string(2048, 'a')},
        {"2049 bytes cut to 2025", std::string(2049, 'a'), std::string(2025, 'a') + std::string(kMarker)},
        {"cut never splits a character", straddling, std::string(2024, 'a') + std::string(kMarker)},
        {"100 lines keep 64 without the last newline", lines_100, lines_64.substr(0, lines_64.size() - 1) + std::string(kMarker)},
        {"exactly 64 lines lose only the last newline", lines_64, lines_64.substr(0, lines_64.size() - 1) + std::string(kMarker)},
        {"invalid first byte", "\xff" "abc", std::string(kMarker)},
        {"invalid after valid bytes", "ab\xc3", "ab" + std::string(kMarker)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto preview = make_offload_preview(bytes_of(c.input));
        EXPECT_EQ(preview, c.expected);
        EXPECT_LE(preview.size(), kPreviewMaxBytes);
    }
}

TEST(OffloadStore, SweepRemovesOnlyOldFilesOfOtherProcesses)
{
    platform_test::TempDir temp;
    const auto staging = offload_staging_dir(temp.path());
    EXPECT_EQ(sweep_staging(temp.path()).value(), 0u); // no staging folder yet
    std::filesystem::create_directories(staging);
    const auto make = [&](const std::string& name, std::chrono::seconds age) {
        std::ofstream(staging / name) << "x";
        set_age(staging / name, age);
    };
    const std::string other_pid = std::to_string(::getpid() + 1);
    make(other_pid + "-1-1.tmp", std::chrono::seconds(299));
    make(other_pid + "-2-1.tmp", std::chrono::seconds(301));
    make(std::to_string(::getpid()) + "-3-1.tmp", std::chrono::seconds(10000));
    make("spill", std::chrono::seconds(10000));
    make("notanumber-1.tmp", std::chrono::seconds(5));

    auto removed = sweep_staging(temp.path());
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(*removed, 2u);
    EXPECT_TRUE(std::filesystem::exists(staging / (other_pid + "-1-1.tmp")));
    EXPECT_FALSE(std::filesystem::exists(staging / (other_pid + "-2-1.tmp")));
    EXPECT_TRUE(std::filesystem::exists(staging / (std::to_string(::getpid()) + "-3-1.tmp")));
    EXPECT_FALSE(std::filesystem::exists(staging / "spill"));
    EXPECT_TRUE(std::filesystem::exists(staging / "notanumber-1.tmp"));
}

TEST(OffloadStore, PurgeRemovesTheWholeStore)
{
    platform_test::TempDir temp;
    EXPECT_EQ(purge_offload(temp.path()).value(), OffloadPurgeStats {});
    ASSERT_TRUE(write_offload_blob(temp.path(), bytes_of("one")));
    ASSERT_TRUE(write_offload_blob(temp.path(), bytes_of("three")));
    std::ofstream(temp.path() / "offload" / "stray.txt") << "stray";
    std::ofstream(offload_staging_dir(temp.path()) / "leftover") << "x";

    auto stats = purge_offload(temp.path());
    ASSERT_TRUE(stats) << stats.error().to_string();
    EXPECT_EQ(stats->blobs_removed, 2u);
    EXPECT_EQ(stats->bytes_freed, 8u);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "offload"));
}

} // namespace
} // namespace zerudur_events::offload
