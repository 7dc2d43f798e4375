#include "files/edit_tool.h"
#include "files/read_tool.h"
#include "files/write_tool.h"

#include "platform_test/files.h"
#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace vaziror_ururu::files {
namespace {

using platform_test::read_file;
using platform_test::write_file;

namespace fs = std::filesystem;
using nlohmann::json;

class ClaimsFake final : public ClaimTable {
public:
    std::optional<std::string> holder_of(std::string_view key, std::string_view) const override
    {
        if (key == "held.txt")
            return std::string("worker-1");
        return std::nullopt;
    }
};

// A worktree in a temporary folder that is both the working directory and the workspace root.
class FileToolsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::canonical(temp.path()) / "work";
        fs::create_directories(root);
        context.cwd = root;
        context.workspace_root = root;
        context.session_handle = "coder-1";
    }

    ToolResult run(const Tool& tool, const json& arguments) const { return tool.execute(arguments, context, cancel); }

    platform_test::TempDir temp;
    fs::path root;
    ToolContext context;
    platform::CancellationToken cancel;
};

TEST_F(FileToolsTest, ReadWindowsAndNotes)
{
    std::string lines;
    for (int number = 1; number <= 5000; ++number)
        lines += "line " + std::to_string(number) + "\n";
    write_file(root / "big.txt", lines);
    write_file(root / "two.txt", "a\r\nb");
    write_file(root / "empty.txt", "");
    write_file(root / "long.txt", std::string(3000, 'x') + "\n" + std::string(2000, 'y'));

    struct Case {
        std::string_view name;
        json arguments;
        std::string expected_text;
        bool is_error;
    };
    const std::string long_line = "     1\t" + std::string(2000, 'x') + " … (line truncated)\n     2\t" + std::string(2000, 'y');
    const Case cases[] = {
        {"empty file", {{"file_path", "empty.txt"}}, "(file is empty)", false},
        {"crlf lines and end note", {{"file_path", "two.txt"}}, "     1\ta\n     2\tb\n\n(End of file — 2 lines total.)", false},
        {"offset 0 is 1", {{"file_path", "two.txt"}, {"offset", 0}, {"limit", 1}},
         "     1\ta\n\n(Showing lines 1–1 of 2. Use offset=2 to continue.)", false},
        {"last line", {{"file_path", "two.txt"}, {"offset", 2}}, "     2\tb\n\n(End of file — 2 lines total.)", false},
        {"offset past end", {{"file_path", "two.txt"}, {"offset", 3}}, "offset 3 is past the end of the file (2 lines)", true},
        {"float limit counts when whole", {{"file_path", "big.txt"}, {"offset", 4999}, {"limit", 1.0}},
         "  4999\tline 4999\n\n(Showing lines 4999–4999 of 5000. Use offset=5000 to continue.)", false},
        {"long lines cut", {{"file_path", "long.txt"}}, long_line + "\n\n(End of file — 2 lines total.)", false},
        {"directory", {{"file_path", "."}}, ". is a directory — use Glob (e.g. `./*`) to list it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(ReadTool(), c.arguments);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, c.expected_text);
        EXPECT_EQ(result->is_error(), c.is_error);
        EXPECT_EQ(result->observed_file.has_value(), !c.is_error);
    }

    auto bad_limits = {json(0), json(-5), json(2.5), json("10")};
    for (const auto& limit : bad_limits) {
        auto result = run(ReadTool(), {{"file_path", "big.txt"}, {"limit", limit}});
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->text.ends_with("(Showing lines 1–2000 of 5000. Use offset=2001 to continue.)")) << limit;
    }
}

TEST_F(FileToolsTest, ReadDigestCapsAndRefusals)
{
    write_file(root / "data.txt", "hello\n");
    auto result = run(ReadTool(), {{"file_path", "data.txt"}});
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->observed_file);
    EXPECT_EQ(result->observed_file->path, root / "data.txt");
    EXPECT_EQ(result->observed_file->digest, platform::blake3_hash("hello\n"));

    // 2,000 rendered lines of 48 bytes pass the 51,200-byte output cap long before the 2,000-line limit.
    std::string wide;
    for (int number = 0; number < 2000; ++number)
        wide += std::string(40, 'w') + "\n";
    write_file(root / "wide.txt", wide);
    auto capped = run(ReadTool(), {{"file_path", "wide.txt"}});
    ASSERT_TRUE(capped);
    EXPECT_TRUE(capped->text.ends_with("(Output truncated at 50 KB. Showing lines 1–1066 of 2000. Use offset=1067 to continue.)"))
        << capped->text.substr(capped->text.size() - 120);

    // One line of 11 MiB passes the 10 MiB window cap, and that note wins over the output cap.
    write_file(root / "huge.txt", std::string(11 * 1024 * 1024, 'h'));
    auto huge = run(ReadTool(), {{"file_path", "huge.txt"}});
    ASSERT_TRUE(huge);
    EXPECT_TRUE(huge->text.ends_with("(Window truncated while streaming. Showing lines 1–1 of 1. Use offset=2 to continue.)"));

    std::string binary = "abc";
    binary.push_back('\0');
    write_file(root / "image.png", binary);
    write_file(root / "latin1.txt", std::string(10000, 'a') + "\xE9t\xE9");
    write_file(root / "Readme.MD", "x");
    write_file(root / "readme-old.md", "x");

    struct Case {
        std::string_view name;
        json arguments;
        std::string expected_text;
    };
    const Case cases[] = {
        {"binary", {{"file_path", "image.png"}}, "image.png appears to be a binary or image file and cannot be shown as text"},
        {"invalid utf-8 after the sample", {{"file_path", "latin1.txt"}}, "latin1.txt is not valid UTF-8 text"},
        {"no suggestion", {{"file_path", "zzz.txt"}}, "file not found: zzz.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run(ReadTool(), c.arguments);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->text, c.expected_text);
        EXPECT_EQ(refused->error, c.expected_text);
    }

    auto suggested = run(ReadTool(), {{"file_path", "readme"}});
    ASSERT_TRUE(suggested);
    EXPECT_TRUE(suggested->text.starts_with("file not found: readme\nDid you mean: ")) << suggested->text;
    EXPECT_NE(suggested->text.find("Readme.MD"), std::string::npos);
    EXPECT_NE(suggested->text.find("readme-old.md"), std::string::npos);
}

TEST_F(FileToolsTest, ReadArgumentErrorsAndCancellation)
{
    auto blank = run(ReadTool(), {{"file_path", "   "}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "invalid arguments for `Read`: `file_path` is empty");
    auto number = run(ReadTool(), {{"file_path", 42}});
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().to_string(), "invalid arguments for `Read`: missing required string `file_path`");

    platform::CancellationToken stopped;
    stopped.cancel();
    auto cancelled = ReadTool().execute({{"file_path", "x"}}, context, stopped);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(), "tool `Read` cancelled before completion");

    EXPECT_EQ(ReadTool().permission_subject({{"file_path", " a "}}), PermissionSubject(subject::ReadPaths {{" a "}}));
    EXPECT_EQ(ReadTool().permission_subject({{"file_path", " "}}), PermissionSubject(subject::ReadPaths {}));
}

TEST_F(FileToolsTest, ReadClaimHeadsUp)
{
    write_file(root / "held.txt", "x\n");
    context.claims = std::make_shared<ClaimsFake>();
    auto result = run(ReadTool(), {{"file_path", "held.txt"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, "     1\tx\n\n(End of file — 1 lines total.)\n\nHeads-up: `held.txt` is currently held for "
                            "editing by `worker-1`. Its contents may change under you, and your own write to it "
                            "would wait until their claim is released.");
}

TEST_F(FileToolsTest, WriteCreatesAndRewrites)
{
    auto created = run(WriteTool(), {{"file_path", "deep/new/a.txt"}, {"content", "a\n\nb"}});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->text, "Created deep/new/a.txt (4 bytes, 3 lines).");
    EXPECT_EQ(read_file(root / "deep/new/a.txt"), "a\n\nb");
    ASSERT_TRUE(created->file_change);
    EXPECT_EQ(created->file_change->change,
              (std::variant<WrittenChange, Deletion>(WrittenChange {std::nullopt, platform::blake3_hash("a\n\nb")})));

    ::chmod((root / "deep/new/a.txt").c_str(), 0640);
    auto rewritten = run(WriteTool(), {{"file_path", root.string() + "/deep/new/a.txt"}, {"content", "a\n\nb"}});
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->text, "Wrote deep/new/a.txt (4 bytes, 3 lines).");
    auto change = std::get<WrittenChange>(rewritten->file_change->change);
    EXPECT_EQ(change.previous, change.current);
    struct stat status {};
    ASSERT_EQ(::stat((root / "deep/new/a.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the rewrite keeps the file's mode";

    // No staging file is left beside the target.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root / "deep/new"))
        ++entries;
    EXPECT_EQ(entries, 1);

    auto empty = run(WriteTool(), {{"file_path", "e.txt"}, {"content", ""}});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "Created e.txt (0 bytes, 0 lines).");
    auto one = run(WriteTool(), {{"file_path", "o.txt"}, {"content", "x\n"}});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->text, "Created o.txt (2 bytes, 1 line).");
}

TEST_F(FileToolsTest, WriteRefusals)
{
    fs::create_directories(root / "folder");
    write_file(root / "plain.txt", "p");
    write_file(temp.path() / "outside.txt", "keep");
    fs::create_symlink(temp.path() / "outside.txt", root / "escape");

    struct Case {
        std::string_view name;
        json arguments;
        std::string expected_text;
    };
    const Case cases[] = {
        {"directory", {{"file_path", "folder"}, {"content", "x"}}, "folder is a directory, not a file"},
        {"below a file", {{"file_path", "plain.txt/x"}, {"content", "x"}}, "cannot stat plain.txt/x: Not a directory"},
        {"outside through ..", {{"file_path", "../sneak.txt"}, {"content", "x"}},
         "path `../sneak.txt` resolves outside the workspace root `" + root.string() + "`"},
        {"outside through a link", {{"file_path", "escape"}, {"content", "x"}},
         "path `escape` resolves outside the workspace root `" + root.string() + "`"},
        {"content too large, checked first", {{"file_path", "../bad"}, {"content", std::string(10485761, 'c')}},
         "content is 10485761 bytes; the maximum is 10485760"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(WriteTool(), c.arguments);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, c.expected_text);
        EXPECT_TRUE(result->is_error());
        EXPECT_FALSE(result->file_change);
    }
    EXPECT_EQ(read_file(temp.path() / "outside.txt"), "keep");
    EXPECT_FALSE(fs::exists(temp.path() / "sneak.txt"));

    auto limit = run(WriteTool(), {{"file_path", "max.txt"}, {"content", std::string(10485760, 'm')}});
    ASSERT_TRUE(limit);
    EXPECT_FALSE(limit->is_error());

    auto blank = run(WriteTool(), {{"file_path", "  "}, {"content", "x"}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "invalid arguments for `Write`: `file_path` is empty");
    auto missing = run(WriteTool(), {{"file_path", "a"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "invalid arguments for `Write`: missing required string `content`");

    platform::CancellationToken stopped;
    stopped.cancel();
    auto cancelled = WriteTool().execute({{"file_path", "c.txt"}, {"content", "x"}}, context, stopped);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ToolCallErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(root / "c.txt"));

    // Without a path the subject is the tool's own summary, marked as carrying no command.
    EXPECT_EQ(WriteTool().permission_subject({{"file_path", 3}}),
              PermissionSubject(subject::Described {.summary = "write with no file_path", .detail = subject::NoCommand {}}));
    EXPECT_EQ(EditTool().permission_subject({{"old_string", "a"}}),
              PermissionSubject(subject::Described {.summary = "edit with no file_path", .detail = subject::NoCommand {}}));
}

TEST_F(FileToolsTest, EditReplacesAndReports)
{
    std::string text;
    for (int number = 1; number <= 50; ++number)
        text += "line " + std::to_string(number) + "\r\n";
    write_file(root / "file.txt", text);
    ::chmod((root / "file.txt").c_str(), 0600);

    auto edited = run(EditTool(), {{"file_path", "file.txt"}, {"old_string", "line 10\n"}, {"new_string", "ten\n"}});
    ASSERT_TRUE(edited) << edited.error().to_string();
    EXPECT_EQ(edited->text, "Updated file.txt — 1 replacement (around line 10):\n"
                            "     7\tline 7\n     8\tline 8\n     9\tline 9\n    10\tten\n    11\tline 11\n"
                            "    12\tline 12\n    13\tline 13");
    auto after = read_file(root / "file.txt");
    EXPECT_NE(after.find("line 9\r\nten\r\nline 11\r\n"), std::string::npos);
    auto change = std::get<WrittenChange>(edited->file_change->change);
    EXPECT_EQ(change.previous, platform::blake3_hash(text));
    EXPECT_EQ(change.current, platform::blake3_hash(after));
    struct stat status {};
    ASSERT_EQ(::stat((root / "file.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    write_file(root / "ws.txt", "first\nvalue = 1   \n");
    auto tier = run(EditTool(), {{"file_path", "ws.txt"}, {"old_string", "value = 1\n"}, {"new_string", "value = 2\n"},
                                 {"replace_all", "true"}});
    ASSERT_TRUE(tier);
    EXPECT_TRUE(tier->text.ends_with("\n\nNote: old_string did not match exactly — it was located by ignoring trailing "
                                     "whitespace. Verify the edit landed where you intended."));
    EXPECT_EQ(read_file(root / "ws.txt"), "first\nvalue = 2\n");
}

TEST_F(FileToolsTest, EditRefusals)
{
    write_file(root / "a.txt", "aaaa");
    write_file(root / "big.txt", std::string(10485761, 'b'));
    write_file(root / "latin.txt", "caf\xE9");
    write_file(temp.path() / "outside.txt", "out");
    fs::create_symlink(temp.path() / "outside.txt", root / "escape");

    struct Case {
        std::string_view name;
        json arguments;
        std::string expected_text;
    };
    const Case cases[] = {
        {"ambiguous", {{"file_path", "a.txt"}, {"old_string", "aa"}, {"new_string", "b"}},
         "old_string is not unique (3 matches). Add surrounding context to identify a single occurrence, or set "
         "replace_all to replace every one."},
        {"missing file", {{"file_path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         "file not found: nope.txt — Edit requires an existing file; use Write to create one."},
        {"too large", {{"file_path", "big.txt"}, {"old_string", "a"}, {"new_string", "b"}},
         "file too large to edit (10485761 bytes, max 10485760)"},
        {"not utf-8", {{"file_path", "latin.txt"}, {"old_string", "caf"}, {"new_string", "b"}},
         "latin.txt is not valid UTF-8 text and cannot be edited"},
        {"link outside", {{"file_path", "escape"}, {"old_string", "out"}, {"new_string", "in"}},
         "path `escape` resolves outside the workspace root `" + root.string() + "`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(EditTool(), c.arguments);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->text, c.expected_text);
        EXPECT_TRUE(result->is_error());
    }
    EXPECT_EQ(read_file(root / "a.txt"), "aaaa");
    EXPECT_EQ(read_file(temp.path() / "outside.txt"), "out");

    auto missing_new = run(EditTool(), {{"file_path", "a.txt"}, {"old_string", "a"}});
    ASSERT_FALSE(missing_new);
    EXPECT_EQ(missing_new.error().to_string(), "invalid arguments for `Edit`: missing required string `new_string`");
}

} // namespace
} // namespace vaziror_ururu::files
