// The read-before checks against real files in a temporary folder: which writes and deletes must
// wait for a read, and the texts the model gets when they must.
#include "../run/run_fixture.h"

#include "run/steps/read_before.h"

#include "platform_test/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace zerudur_core::run::steps::test {
namespace {

using platform_test::write_file;

namespace fs = std::filesystem;
using run::test::Harness;
using vaziror_ururu::subject::DeletePaths;
using vaziror_ururu::subject::WritePaths;

// The session has read `path` (as a Read call or its own write would have recorded it).
void mark_read(Harness& h, const fs::path& path) { h.session->state.read_files[fs::canonical(path).string()] = platform::Blake3Digest {}; }

TEST(ReadBefore, WritesAndDeletesAgainstTheReadRecords)
{
    using Expect = std::variant<ReadCheckPass, std::string /* unread, relative to the folder */>;
    struct Case {
        std::string_view name;
        std::function<void(Harness&, const fs::path&)> setup;
        vaziror_ururu::PermissionSubject subject;
        Expect expected;
    };
    const std::string nul_content("binary\0data", 11);
    const Case cases[] = {
        {"write a new file", [](Harness&, const fs::path&) {}, WritePaths {{"new.txt"}}, ReadCheckPass {}},
        {"write an unread file, nothing read at all", [](Harness&, const fs::path& d) { write_file(d / "a.txt", "text"); },
         WritePaths {{"new.txt", "a.txt"}}, std::string("a.txt")},
        {"overwrite a file the session read or wrote",
         [](Harness& h, const fs::path& d) {
             write_file(d / "a.txt", "text");
             mark_read(h, d / "a.txt");
         },
         WritePaths {{"a.txt"}}, ReadCheckPass {}},
        {"write an unread file while other files were read",
         [](Harness& h, const fs::path& d) {
             write_file(d / "a.txt", "text");
             write_file(d / "other.txt", "text");
             mark_read(h, d / "other.txt");
         },
         WritePaths {{"a.txt"}}, std::string("a.txt")},
        {"delete an unread binary file", [&](Harness&, const fs::path& d) { write_file(d / "b.bin", nul_content); }, DeletePaths {{"b.bin"}, false},
         ReadCheckPass {}},
        {"delete an unread empty file", [](Harness&, const fs::path& d) { write_file(d / "empty.txt", ""); }, DeletePaths {{"empty.txt"}, false},
         std::string("empty.txt")},
        {"delete an unread invalid UTF-8 file", [](Harness&, const fs::path& d) { write_file(d / "latin1.txt", "caf\xe9 au lait"); },
         DeletePaths {{"latin1.txt"}, false}, ReadCheckPass {}},
        {"recursive delete of read and binary files",
         [&](Harness& h, const fs::path& d) {
             write_file(d / "dir/read.txt", "text");
             write_file(d / "dir/deep/er/blob.bin", nul_content);
             mark_read(h, d / "dir/read.txt");
         },
         DeletePaths {{"dir"}, true}, ReadCheckPass {}},
        {"recursive delete finds an unread text file deep down",
         [&](Harness&, const fs::path& d) {
             write_file(d / "dir/deep/er/notes.md", "# notes");
             write_file(d / "dir/blob.bin", nul_content);
         },
         DeletePaths {{"dir"}, true}, std::string("dir/deep/er/notes.md")},
        {"non-recursive delete of a directory", [](Harness&, const fs::path& d) { write_file(d / "dir/notes.md", "# notes"); },
         DeletePaths {{"dir"}, false}, ReadCheckPass {}},
        {"delete a path that does not exist", [](Harness&, const fs::path&) {}, DeletePaths {{"gone.txt"}, true}, ReadCheckPass {}},
        {"a subject that touches no file", [](Harness&, const fs::path& d) { write_file(d / "a.txt", "text"); },
         vaziror_ururu::subject::ReadPaths {{"a.txt"}}, ReadCheckPass {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const fs::path folder = fs::canonical(h.dir.path()) / "work";
        fs::create_directories(folder);
        h.session->components.working_directory = folder;
        c.setup(h, folder);

        const ReadCheck check = check_read_before_mutation(*h.session, c.subject, h.ingress->arm_stop());
        if (const auto* unread = std::get_if<std::string>(&c.expected))
            EXPECT_EQ(check, ReadCheck(ReadCheckUnread {.path = folder / *unread}));
        else
            EXPECT_EQ(check, ReadCheck(ReadCheckPass {}));
    }
}

TEST(ReadBefore, AnUnreadableFileInADeletedTreeCannotBeVerified)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind the superuser";
    Harness h;
    const fs::path folder = fs::canonical(h.dir.path()) / "work";
    write_file(folder / "dir/secret.txt", "text");
    fs::permissions(folder / "dir/secret.txt", fs::perms::none);
    h.session->components.working_directory = folder;

    const ReadCheck check = check_read_before_mutation(*h.session, DeletePaths {{"dir"}, true}, h.ingress->arm_stop());
    fs::permissions(folder / "dir/secret.txt", fs::perms::owner_all);
    const auto* failed = std::get_if<ReadCheckUnverifiable>(&check);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->path, folder / "dir/secret.txt");
    EXPECT_EQ(failed->error, std::make_error_code(std::errc::permission_denied).message());
}

TEST(ReadBefore, AStopEndsADeleteScanWithNothingElseReported)
{
    Harness h;
    const fs::path folder = fs::canonical(h.dir.path()) / "work";
    for (int index = 0; index < 50; ++index)
        write_file(folder / "tree" / std::to_string(index) / "notes.txt", "unread text");
    h.session->components.working_directory = folder;
    auto stop = h.ingress->arm_stop();
    stop.cancel();
    EXPECT_EQ(check_read_before_mutation(*h.session, DeletePaths {{"tree"}, true}, stop), ReadCheck(ReadCheckStopped {}));
}

TEST(ReadBefore, VerdictTextsForTheModel)
{
    struct Case {
        std::string_view name;
        ReadCheck check;
        vaziror_ururu::PermissionSubject subject;
        ReadBeforeVerdict expected;
    };
    const Case cases[] = {
        {"pass", ReadCheckPass {}, WritePaths {}, ReadBeforePass {}},
        {"unread write", ReadCheckUnread {"/w/a.txt"}, WritePaths {},
         ReadBeforeRefused {"Read the file before writing it: /w/a.txt has not been read this session.", "read_before_write"}},
        {"unread delete", ReadCheckUnread {"/w/a.txt"}, DeletePaths {},
         ReadBeforeRefused {"Read the file before deleting it: /w/a.txt has not been read this session.", "read_before_write"}},
        {"could not verify", ReadCheckUnverifiable {"/w/s.txt", "Permission denied"}, DeletePaths {},
         ReadBeforeRefused {"Could not verify /w/s.txt before deleting it: Permission denied. No delete was performed.", "read_before_delete_check"}},
        {"stopped", ReadCheckStopped {}, DeletePaths {}, ReadBeforeStopped {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadBeforeVerdict verdict = read_before_verdict(c.check, c.subject);
        ASSERT_EQ(verdict.index(), c.expected.index());
        if (const auto* refused = std::get_if<ReadBeforeRefused>(&verdict)) {
            EXPECT_EQ(refused->text, std::get<ReadBeforeRefused>(c.expected).text);
            EXPECT_EQ(refused->status, std::get<ReadBeforeRefused>(c.expected).status);
        }
    }
}

} // namespace
} // namespace zerudur_core::run::steps::test
