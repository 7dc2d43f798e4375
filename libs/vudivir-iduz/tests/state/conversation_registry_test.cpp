// The conversation registry over a real `conversations.json` in a temporary data folder. Runs on
// the test thread; the change channel is read on the same thread after the calls.
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/text_preview.h"

#include "platform_test/files.h"
#include "platform_test/log_capture.h"
#include "platform_test/temp_dir.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

namespace vudivir_iduz::state {
namespace {

namespace fs = std::filesystem;
using zerudur_events::TaskId;

constexpr const char* kIdA = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8b";
constexpr const char* kIdB = "0190f5a2-7c3e-7b1d-8a2b-3c4d5e6f7a8c";

TaskId task(const char* text) { return TaskId {*platform::parse_uuid(text)}; }

ino_t inode_of(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

std::vector<ConversationChange> drain(platform::BroadcastReceiver<ConversationChange>& receiver)
{
    std::vector<ConversationChange> changes;
    while (auto change = receiver.try_recv())
        changes.push_back(*change);
    return changes;
}

// Makes every save fail, even for root: a non-empty folder cannot be renamed over.
void block_saves(const fs::path& data)
{
    fs::remove(data / "conversations.json");
    platform_test::write_file(data / "conversations.json" / "blocker", "x");
}

std::string entry_json(const char* id, const char* status, const char* extra = "")
{
    return fmt::format(R"({{"id":"{}","title":"t","created_ms":1,"last_active_ms":2,"status":"{}"{}}})", id, status, extra);
}

TEST(PreviewFirstWords, JoinsWordsUpToTheLimit)
{
    std::string sixty_one;
    for (int word = 1; word <= 61; ++word)
        sixty_one += fmt::format("w{} ", word);
    std::string sixty;
    for (int word = 1; word <= 60; ++word)
        sixty += fmt::format("{}w{}", word == 1 ? "" : " ", word);
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"   hello    world  ", "hello world"},
        {"tab\tand\nnewline", "tab and newline"},
        {"no\u00a0break\u3000ideographic", "no break ideographic"},
        {sixty_one, sixty + "…"},
        {"", std::nullopt},
        {" \t\n ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(preview_first_words(c.text, 60), c.expected);
    }
}

TEST(ConversationRegistryLoad, EmptyShapesLoadEmptyAndSaveTheBareDocument)
{
    for (const char* content : {"{}", R"({"conversations": [], "later": 1})", "  {}\n"}) {
        SCOPED_TRACE(content);
        platform_test::TempDir data;
        platform_test::write_file(data.path() / "conversations.json", content);
        auto registry = ConversationRegistry::open(data.path());
        EXPECT_TRUE(registry->list().empty());
        // A blank clone and its prune force one save without adding anything.
        registry->create_blank_clone(task(kIdA), 5);
        ASSERT_EQ(registry->prune_pending(), 1u);
        EXPECT_EQ(platform_test::read_file(data.path() / "conversations.json"), "{\n  \"conversations\": []\n}");
    }
}

TEST(ConversationRegistryLoad, ACorruptFileIsMovedAsideAndReplacedByTheNextSave)
{
    for (const char* content : {R"({"conversations": [)", R"({"conversations": []} trailing)", "[1, 2]", R"({"conversations": 7})"}) {
        SCOPED_TRACE(content);
        platform_test::TempDir data;
        platform_test::write_file(data.path() / "conversations.json", content);
        platform_test::LogCapture capture;
        auto registry = ConversationRegistry::open(data.path());
        EXPECT_TRUE(registry->list().empty());
        EXPECT_FALSE(fs::exists(data.path() / "conversations.json"));
        std::vector<fs::path> backups;
        for (const auto& item : fs::directory_iterator(data.path()))
            backups.push_back(item.path());
        ASSERT_EQ(backups.size(), 1u);
        const auto name = backups[0].filename().string();
        ASSERT_TRUE(name.starts_with("conversations.json.corrupt-")) << name;
        EXPECT_GT(std::stoull(name.substr(std::string("conversations.json.corrupt-").size())), 1'700'000'000'000ull);
        EXPECT_EQ(platform_test::read_file(backups[0]), content);
        EXPECT_EQ(capture.matching({"WARN", "conversations.json is corrupt; preserved it for recovery"}).size(), 1u);

        ASSERT_TRUE(registry->ensure_canonical(task(kIdA), 9).has_value());
        EXPECT_TRUE(fs::is_regular_file(data.path() / "conversations.json"));
        EXPECT_EQ(platform_test::read_file(backups[0]), content);
    }
}

// Started empty, the next save would replace a file that could not be read but may still hold the
// index, so it is kept aside under the backup name.
TEST(ConversationRegistryLoad, AnUnreadableFileStartsEmptyAndIsKeptAside)
{
    platform_test::TempDir data;
    platform_test::write_file(data.path() / "conversations.json" / "inside", "x");
    platform_test::LogCapture capture;
    auto registry = ConversationRegistry::open(data.path());
    EXPECT_TRUE(registry->list().empty());
    EXPECT_EQ(capture.matching({"could not read conversations.json; starting with an empty conversation index", "preserved="}).size(), 1u);
    std::vector<fs::path> kept;
    for (const auto& item : fs::directory_iterator(data.path()))
        kept.push_back(item.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].filename().string().starts_with("conversations.json.corrupt-"));
    EXPECT_EQ(platform_test::read_file(kept[0] / "inside"), "x");
    ASSERT_TRUE(registry->ensure_canonical(task(kIdA), 1).has_value());
    EXPECT_EQ(platform_test::read_file(kept[0] / "inside"), "x");
}

TEST(ConversationRegistryLoad, UnreadableEntriesArePreservedVerbatimAfterTheReadableOnes)
{
    platform_test::TempDir data;
    const auto foreign = entry_json(kIdB, "sleeping");
    platform_test::write_file(data.path() / "conversations.json",
                              fmt::format(R"({{"conversations": [{}, 42, {}]}})", foreign, entry_json(kIdA, "active", R"(,"folder":{"z":1,"a":[true,null]})")));
    platform_test::LogCapture capture;
    auto registry = ConversationRegistry::open(data.path());
    const auto entries = registry->list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, task(kIdA));
    EXPECT_FALSE(entries[0].pinned);
    EXPECT_EQ(capture.matching({"carries an entry this build cannot read"}).size(), 2u);

    // The extra key, sorting between "created_ms" and "id", survives a rename in its place; the
    // missing `pinned` is written as false; the foreign entries follow in their read order.
    ASSERT_TRUE(registry->rename(task(kIdA), "renamed").has_value());
    EXPECT_EQ(platform_test::read_file(data.path() / "conversations.json"),
              fmt::format(R"({{
  "conversations": [
    {{
      "created_ms": 1,
      "folder": {{
        "a": [
          true,
          null
        ],
        "z": 1
      }},
      "id": "{}",
      "last_active_ms": 2,
      "pinned": false,
      "status": "active",
      "title": "renamed"
    }},
    {{
      "created_ms": 1,
      "id": "{}",
      "last_active_ms": 2,
      "status": "sleeping",
      "title": "t"
    }},
    42
  ]
}})",
                          kIdA, kIdB));
    // And it reads back the same.
    EXPECT_EQ(ConversationRegistry::open(data.path())->list(), registry->list());
}

TEST(ConversationRegistry, TouchTitlesABlankCloneAndSavesOnlyOnChange)
{
    struct Case {
        std::string text;
        std::string title;
    };
    const Case cases[] = {
        {"   fix    the build  ", "fix the build"},
        {"", "Untitled conversation"},
        {" \n\t ", "Untitled conversation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        platform_test::TempDir data;
        auto registry = ConversationRegistry::open(data.path());
        auto changes = registry->subscribe();
        registry->create_blank_clone(task(kIdA), 100);
        EXPECT_TRUE(registry->is_pending(task(kIdA)));
        EXPECT_FALSE(fs::exists(data.path() / "conversations.json"));
        registry->touch_and_persist(task(kIdA), c.text, 200);
        const auto entry = registry->get(task(kIdA));
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->title, c.title);
        EXPECT_EQ(entry->status, ConversationStatus::Active);
        EXPECT_EQ(entry->created_ms, 100u);
        EXPECT_EQ(entry->last_active_ms, 200u);
        const auto written = inode_of(data.path() / "conversations.json");
        EXPECT_NE(written, 0u);

        // A mere activity update is not saved.
        registry->touch_and_persist(task(kIdA), "again", 300);
        EXPECT_EQ(inode_of(data.path() / "conversations.json"), written);
        EXPECT_EQ(registry->get(task(kIdA))->last_active_ms, 300u);
        EXPECT_EQ(registry->get(task(kIdA))->title, c.title);
        EXPECT_EQ(drain(changes), (std::vector<ConversationChange> {{ConversationChangeKind::Upserted, task(kIdA)},
                                                                    {ConversationChangeKind::Upserted, task(kIdA)}}));
    }
}

TEST(ConversationRegistry, AFailedSaveIsRetriedOnTheNextMessage)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    block_saves(data.path());
    {
        platform_test::LogCapture capture;
        registry->touch_and_persist(task(kIdA), "first message", 10);
        EXPECT_EQ(capture.matching({"WARN", "vudivir_iduz::conversation_registry", "failed to persist the conversation index", kIdA}).size(), 1u);
        EXPECT_EQ(capture.matching({"operation failed", "context=\"commit conversation index\""}).size(), 1u);
    }
    EXPECT_TRUE(registry->persist_pending());
    EXPECT_EQ(registry->get(task(kIdA))->title, "first message");
    EXPECT_FALSE(registry->archive(task(kIdA)).has_value());
    EXPECT_EQ(registry->get(task(kIdA))->status, ConversationStatus::Archived);

    fs::remove_all(data.path() / "conversations.json");
    registry->touch_and_persist(task(kIdA), "second", 20);
    EXPECT_FALSE(registry->persist_pending());
    const auto reopened = ConversationRegistry::open(data.path())->get(task(kIdA));
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->status, ConversationStatus::Archived);
    EXPECT_EQ(reopened->title, "first message");
    EXPECT_EQ(reopened->last_active_ms, 20u);
}

TEST(ConversationRegistry, CloneTitlesCountEveryCall)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    registry->create_blank_clone(task(kIdA), 1);
    registry->create_blank_clone(task(kIdA), 2); // existing id: nothing added, still consumes 2
    registry->create_blank_clone(task(kIdB), 3);
    const auto entries = registry->list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "Tav Clone 1");
    EXPECT_EQ(entries[1].title, "Tav Clone 3");
    EXPECT_EQ(entries[0].created_ms, 1u);
}

TEST(ConversationRegistry, ThePinnedCanonicalEntryIsLeftAloneExceptByUnarchive)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    auto changes = registry->subscribe();
    ASSERT_TRUE(registry->ensure_canonical(task(kIdA), 7).has_value());
    const auto canonical = *registry->get(task(kIdA));
    EXPECT_EQ(canonical, (ConversationEntry {task(kIdA), "Tav", 7, 7, ConversationStatus::Active, true, {}}));
    const auto written = inode_of(data.path() / "conversations.json");

    EXPECT_TRUE(registry->rename(task(kIdA), "other").has_value());
    EXPECT_TRUE(registry->archive(task(kIdA)).has_value());
    EXPECT_TRUE(registry->remove(task(kIdA)).has_value());
    EXPECT_EQ(registry->get(task(kIdA)), canonical);
    EXPECT_EQ(inode_of(data.path() / "conversations.json"), written);

    // Unknown ids succeed without a save either.
    EXPECT_TRUE(registry->rename(task(kIdB), "x").has_value());
    EXPECT_TRUE(registry->remove(task(kIdB)).has_value());
    EXPECT_EQ(inode_of(data.path() / "conversations.json"), written);

    // A canonical conversation that was a blank clone keeps its status and times; pinning does not
    // save it from the boot's prune.
    registry->create_blank_clone(task(kIdB), 50);
    ASSERT_TRUE(registry->ensure_canonical(task(kIdB), 60).has_value());
    EXPECT_EQ(*registry->get(task(kIdB)), (ConversationEntry {task(kIdB), "Tav", 50, 50, ConversationStatus::Pending, true, {}}));
    ASSERT_TRUE(registry->unarchive(task(kIdA)).has_value());
    EXPECT_EQ(registry->prune_pending(), 1u);
    EXPECT_FALSE(registry->get(task(kIdB)).has_value());

    EXPECT_EQ(drain(changes), (std::vector<ConversationChange> {
                                  {ConversationChangeKind::Upserted, task(kIdA)}, // canonical appended
                                  {ConversationChangeKind::Upserted, task(kIdB)}, // blank clone
                                  {ConversationChangeKind::Upserted, task(kIdA)}, // unarchive
                              }));
}

TEST(ConversationRegistry, PruneAndRemoveSaveOnlyWhenSomethingWent)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    EXPECT_EQ(registry->prune_pending(), 0u);
    EXPECT_FALSE(fs::exists(data.path() / "conversations.json"));

    registry->touch_and_persist(task(kIdA), "hello", 1);
    auto changes = registry->subscribe();
    ASSERT_TRUE(registry->remove(task(kIdA)).has_value());
    EXPECT_TRUE(registry->list().empty());
    EXPECT_TRUE(ConversationRegistry::open(data.path())->list().empty());
    EXPECT_EQ(drain(changes), (std::vector<ConversationChange> {{ConversationChangeKind::Removed, task(kIdA)}}));
    EXPECT_EQ(fs::status(data.path() / "conversations.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ConversationRegistry, TitlesThatAreNotUtf8DoNotPoisonLaterSaves)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    registry->touch_and_persist(task(kIdA), "caf\xC3 ok", 1);
    EXPECT_FALSE(registry->persist_pending());
    ASSERT_TRUE(registry->rename(task(kIdA), "bad \xFF title").has_value());
    EXPECT_EQ(ConversationRegistry::open(data.path())->get(task(kIdA))->title, "bad \xEF\xBF\xBD title");
}

// Four threads register conversations at once while a fifth lists: every change is saved and
// announced exactly once, and the last file written holds them all.
TEST(ConversationRegistry, ConcurrentChangesAllReachTheFileAndTheChannel)
{
    platform_test::TempDir data;
    auto registry = ConversationRegistry::open(data.path());
    auto changes = registry->subscribe();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::vector<TaskId>> ids(kThreads);
    for (auto& list : ids)
        for (int index = 0; index < kPerThread; ++index)
            list.push_back(TaskId {platform::new_uuid_v7()});
    {
        std::vector<std::jthread> writers;
        for (int thread = 0; thread < kThreads; ++thread)
            writers.emplace_back([&, thread] {
                for (const auto& id : ids[thread])
                    registry->touch_and_persist(id, "hello there", 1);
            });
        std::jthread reader([&] {
            for (int round = 0; round < 50; ++round)
                EXPECT_LE(registry->list().size(), static_cast<std::size_t>(kThreads * kPerThread));
        });
    }
    EXPECT_EQ(drain(changes).size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_FALSE(registry->persist_pending());
    EXPECT_EQ(ConversationRegistry::open(data.path())->list(), registry->list());
    EXPECT_EQ(registry->list().size(), static_cast<std::size_t>(kThreads * kPerThread));
}

} // namespace
} // namespace vudivir_iduz::state
