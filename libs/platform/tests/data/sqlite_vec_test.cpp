#include "platform/sqlite_vec.h"

#include "platform/sqlite.h"
#include "platform/try.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The only test in this binary that registers the extension, so the refusals below run before any
// successful registration of the process.
TEST(SqliteVec, RefusesBadFilesThenRegistersOnceForNewConnections)
{
    platform_test::TempDir dir;
    const auto not_a_library = dir.path() / "vec0.so";
    std::ofstream(not_a_library) << "not an ELF file";

    struct Case {
        const char* name;
        std::filesystem::path path;
        platform::SqliteVecErrorKind kind;
    };
    const Case cases[] = {
        {"missing file", dir.path() / "absent" / "vec0.so", platform::SqliteVecErrorKind::LoadFailed},
        {"not a shared object", not_a_library, platform::SqliteVecErrorKind::LoadFailed},
        {"library without the entry point", "libm.so.6", platform::SqliteVecErrorKind::EntryPointMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = platform::register_sqlite_vec(c.path);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_NE(result.error().to_string().find(c.path.string()), std::string::npos) << result.error().to_string();
    }

    // Racing registrations all succeed and register once.
    std::vector<std::jthread> threads;
    std::vector<int> succeeded(4, 0);
    for (std::size_t i = 0; i < succeeded.size(); ++i)
        threads.emplace_back([&, i] { succeeded[i] = platform::register_sqlite_vec(platform::default_sqlite_vec_path()).has_value(); });
    threads.clear();
    EXPECT_EQ(succeeded, std::vector<int>(4, 1));

    auto db = platform::Connection::open(dir.path() / "memory.sqlite").value();
    auto version = db.prepare("SELECT vec_version()").value();
    ASSERT_EQ(version.step().value(), platform::StepResult::Row);
    EXPECT_EQ(version.column_text(0).substr(0, 1), "v");

    ASSERT_TRUE(db.exec("CREATE VIRTUAL TABLE items USING vec0(embedding float[3])").has_value());
    auto insert = db.prepare("INSERT INTO items (rowid, embedding) VALUES (?1, ?2)").value();
    const std::pair<std::int64_t, const char*> rows[] = {{1, "[1, 0, 0]"}, {2, "[0, 1, 0]"}, {3, "[0.9, 0.1, 0]"}};
    for (const auto& [rowid, vector] : rows) {
        insert.reset();
        ASSERT_TRUE(insert.bind_int64(1, rowid).has_value());
        ASSERT_TRUE(insert.bind_text(2, vector).has_value());
        ASSERT_EQ(insert.step().value(), platform::StepResult::Done);
    }
    auto nearest = db.prepare("SELECT rowid FROM items WHERE embedding MATCH ?1 AND k = 2 ORDER BY distance").value();
    ASSERT_TRUE(nearest.bind_text(1, "[1, 0, 0]").has_value());
    std::vector<std::int64_t> found;
    while (nearest.step().value() == platform::StepResult::Row)
        found.push_back(nearest.column_int64(0));
    EXPECT_EQ(found, (std::vector<std::int64_t> {1, 3}));
}

} // namespace
