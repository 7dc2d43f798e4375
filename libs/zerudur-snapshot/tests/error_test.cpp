#include "zerudur_snapshot/error.h"

#include <gtest/gtest.h>

namespace zerudur_snapshot {
namespace {

TEST(SnapshotErrorTest, EveryKindDisplaysItsFixedText)
{
    struct Case {
        std::string_view name;
        SnapshotError error;
        std::string_view expected;
    };
    const Case cases[] = {
        {"git", SnapshotError::git("fatal: bad object\n"), "git failed: fatal: bad object\n"},
        {"git without detail", SnapshotError::git(""), "git failed: "},
        {"io", SnapshotError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "snapshot io error: No such file or directory (os error 2)"},
        {"claim conflict", SnapshotError::claim_conflict("src/a.rs", "agent-7"),
         "`src/a.rs` is being edited by `agent-7`"},
        {"no such snapshot", SnapshotError::no_such_snapshot("abc"), "no such snapshot: abc"},
        {"no such snapshot, empty id", SnapshotError::no_such_snapshot(""), "no such snapshot: "},
        {"outside workspace", SnapshotError::outside_workspace("../x"), "path is outside the project workspace: ../x"},
        {"not tracked", SnapshotError::not_tracked(), "not a snapshot-tracked project"},
        {"cancelled", SnapshotError::cancelled(), "snapshot cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.to_string(), c.expected);
    }
    EXPECT_EQ(SnapshotError::io(std::make_error_code(std::errc::no_such_file_or_directory)).io_code,
              std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace zerudur_snapshot
