// The boot's last phase over a real conversations.json: blank clones dropped, the canonical
// conversation listed, titled and pinned on every boot, a corrupt index kept beside its replacement.
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/conversation_registry.h"

#include "boot_fixture.h"

#include "platform_test/files.h"
#include "platform_test/log_capture.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>

namespace vudivir_iduz::state::test {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string entry(std::string_view id, std::string_view title, std::string_view status, std::uint64_t last_active_ms)
{
    return fmt::format(R"({{"id":"{}","title":"{}","created_ms":1,"last_active_ms":{},"status":"{}"}})", id, title, last_active_ms, status);
}

constexpr std::string_view kCanonical = "0190a5d2-7c3e-7a01-8b2c-3d4e5f600001";
constexpr std::string_view kActiveA = "0190a5d2-7c3e-7a01-8b2c-3d4e5f600002";
constexpr std::string_view kActiveB = "0190a5d2-7c3e-7a01-8b2c-3d4e5f600003";

std::vector<std::string> listed_ids(const ConversationRegistry& registry)
{
    std::vector<std::string> ids;
    for (const auto& listed : registry.list())
        ids.push_back(listed.id.to_string());
    return ids;
}

TEST(FinishHostState, AFreshBootListsTheCanonicalConversationAndSavesIt)
{
    BootFolder folder;
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    ASSERT_TRUE(state->conversations && state->live_stream && state->notifications);
    const auto listed = state->conversations->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, state->canonical_tav);
    EXPECT_EQ(listed[0].title, "Tav");
    EXPECT_TRUE(listed[0].pinned);
    EXPECT_EQ(listed[0].created_ms, listed[0].last_active_ms);
    EXPECT_FALSE(state->conversations->persist_pending());
    EXPECT_NE(platform_test::read_file(folder.data / "conversations.json").find(state->canonical_tav.to_string()), std::string::npos);
    EXPECT_TRUE(state->notifications->list().empty());
}

TEST(FinishHostState, BlankClonesAreDroppedAndAnExistingCanonicalEntryIsRetitledAndPinned)
{
    BootFolder folder;
    write_text(folder.data / "canonical-tav" / "task_id", kCanonical);
    write_text(folder.data / "conversations.json",
               fmt::format(R"({{"conversations":[{},{},{},{},{},{}]}})", entry("0190a5d2-7c3e-7a01-8b2c-3d4e5f600010", "Tav Clone 1", "pending", 5),
                           entry(kActiveA, "first", "active", 6), entry("0190a5d2-7c3e-7a01-8b2c-3d4e5f600011", "Tav Clone 2", "pending", 7),
                           entry(kCanonical, "renamed", "active", 42), entry("0190a5d2-7c3e-7a01-8b2c-3d4e5f600012", "Tav Clone 3", "pending", 8),
                           entry(kActiveB, "second", "archived", 9)));
    platform_test::LogCapture logs;
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_EQ(listed_ids(*state->conversations), (std::vector<std::string> {std::string(kActiveA), std::string(kCanonical), std::string(kActiveB)}));
    const auto canonical = state->conversations->get(state->canonical_tav);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->title, "Tav");
    EXPECT_TRUE(canonical->pinned);
    EXPECT_EQ(canonical->last_active_ms, 42u);
    EXPECT_EQ(logs.matching({"cleared abandoned blank Tav clones at boot", "dropped=3"}).size(), 1u);

    // The next boot finds nothing to drop and logs nothing about it.
    state = std::unexpected(BootError {});
    platform_test::LogCapture second_logs;
    auto again = start_host(folder.options());
    ASSERT_TRUE(again.has_value()) << again.error().error;
    EXPECT_EQ(listed_ids(*again->conversations), (std::vector<std::string> {std::string(kActiveA), std::string(kCanonical), std::string(kActiveB)}));
    EXPECT_TRUE(second_logs.matching({"cleared abandoned blank Tav clones"}).empty());
}

TEST(FinishHostState, ACorruptIndexIsKeptBesideItsReplacement)
{
    BootFolder folder;
    write_text(folder.data / "conversations.json", R"({"conversations": [)");
    auto state = start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;
    EXPECT_EQ(state->conversations->list().size(), 1u);
    std::vector<fs::path> kept;
    for (const auto& file : fs::directory_iterator(folder.data))
        if (file.path().filename().string().starts_with("conversations.json.corrupt-"))
            kept.push_back(file.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(platform_test::read_file(kept[0]), R"({"conversations": [)");
    EXPECT_NE(platform_test::read_file(folder.data / "conversations.json").find(state->canonical_tav.to_string()), std::string::npos);
}

} // namespace
} // namespace vudivir_iduz::state::test
