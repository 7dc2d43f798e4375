// The project and conversation commands' shared steps: argument checks with their exact texts, the
// routing failures as the interface shows them, and the two error records on the wire.
#include "vudivir_iduz/project_commands/command_errors.h"

#include <gtest/gtest.h>

namespace vudivir_iduz::project_commands {
namespace {

using zerudur_runtime::registry::StandUpError;

const zerudur_events::ProjectId kProject {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f").value()};
const std::string kProjectText = "0191c1a2-7b3c-7d4e-8f50-6a7b8c9d0e1f";

TEST(ArgumentChecks, FolderPaths)
{
    struct Case {
        const char* text;
        bool accepted;
    };
    for (const auto& c : {Case {"/", true}, Case {"/home/op/project", true}, Case {"/with space/", true}, Case {"", false}, Case {"relative/dir", false},
                          Case {"./x", false}, Case {" /leading-space", false}, Case {"~/x", false}}) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_absolute_folder_path(c.text);
        if (c.accepted) {
            EXPECT_EQ(parsed.value(), std::filesystem::path(c.text));
        } else {
            EXPECT_EQ(parsed.error(), (ProjectIpcError {.code = ProjectIpcCode::BadPath, .message = "'" + std::string(c.text) + "' is not an absolute folder path"}));
        }
    }
}

TEST(ArgumentChecks, ConversationAndProjectIds)
{
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"canonical", kProjectText, true},
        {"upper case", "0191C1A2-7B3C-7D4E-8F50-6A7B8C9D0E1F", true},
        {"simple form", "0191c1a27b3c7d4e8f506a7b8c9d0e1f", true},
        {"braced", "{" + kProjectText + "}", true},
        {"urn", "urn:uuid:" + kProjectText, true},
        {"abc", "abc", false},
        {"empty", "", false},
        {"a path", "../../etc", false},
        {"trailing text", kProjectText + "/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conversation = parse_conversation_id(c.text);
        auto project = parse_project_id(c.text);
        if (c.accepted) {
            // Whatever the form, the id names things on disk in its one canonical spelling.
            EXPECT_EQ(conversation.value().to_string(), kProjectText);
            EXPECT_EQ(project.value(), kProject);
        } else {
            EXPECT_EQ(conversation.error(),
                      (ConversationIpcError {.code = ConversationIpcCode::BadId, .message = "'" + c.text + "' is not a valid conversation id"}));
            EXPECT_EQ(project.error(), (ProjectIpcError {.code = ProjectIpcCode::BadId, .message = "'" + c.text + "' is not a valid project id"}));
        }
    }
    EXPECT_EQ(invalid_project_id_error("abc").message, "'abc' is not a valid project id");
}

TEST(RouteErrorToIpc, EveryRoutingFailure)
{
    const zerudur_events::ProjectId other {platform::parse_uuid("0191c1a2-7b3c-7d4e-8f50-000000000009").value()};
    struct Case {
        const char* name;
        RoutingError error;
        ProjectIpcError expected;
    };
    const Case cases[] = {
        {"unknown project", StandUpError::unknown_project(kProject), {ProjectIpcCode::Unknown, "no project tracked under " + kProjectText}},
        {"missing folder", StandUpError::project_missing(kProject),
         {ProjectIpcCode::Missing, "project " + kProjectText + "'s folder no longer resolves; re-open it"}},
        {"archived", StandUpError::project_archived(kProject),
         {ProjectIpcCode::Archived, "project " + kProjectText + " is archived; restore it before routing work there"}},
        {"no such session", StandUpError::no_such_session("leader-9"), {ProjectIpcCode::Unknown, "no live or dormant session answers to 'leader-9'"}},
        {"runtime drops the underlying error", StandUpError::runtime("could not open the log", platform::make_cause("disk full")),
         {ProjectIpcCode::Runtime, "could not open the log"}},
        {"index failure in the authority's words", StandUpError::index("projects.json is locked"),
         {ProjectIpcCode::Index, "project index error: projects.json is locked"}},
        {"index I/O", ProjectIndexError {ProjectIndexError::Io {std::make_error_code(std::errc::permission_denied)}},
         {ProjectIpcCode::Index, R"(project index error: Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"}},
        {"nested folders", nested_index_error(state::ProjectOverlap {.path = "/home/op/app", .id = other}),
         {ProjectIpcCode::Nested, "folder nests with project 0191c1a2-7b3c-7d4e-8f50-000000000009 at /home/op/app", other.value}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_error_to_ipc(c.error), c.expected);
    }
}

TEST(IpcErrorRecords, OnTheWire)
{
    struct Case {
        const char* name;
        ProjectIpcError error;
        std::string json;
    };
    const Case cases[] = {
        {"conflicting id left out when absent", {ProjectIpcCode::BadPath, "'x' is not an absolute folder path"},
         R"({"code":"bad_path","message":"'x' is not an absolute folder path"})"},
        {"conflicting id when set", {ProjectIpcCode::Nested, "n", kProject.value}, R"({"code":"nested","conflicting_project_id":")" + kProjectText + R"(","message":"n"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_ipc_error(c.error), c.json);
        EXPECT_EQ(decode_project_ipc_error(c.json).value(), c.error);
    }
    EXPECT_EQ(encode_ipc_error(ConversationIpcError {ConversationIpcCode::Refused, "no"}), R"({"code":"refused","message":"no"})");
    EXPECT_EQ(decode_conversation_ipc_error(R"({"message":"m","extra":1,"code":"bad_id"})").value(), (ConversationIpcError {ConversationIpcCode::BadId, "m"}));
    EXPECT_EQ(decode_conversation_ipc_error(R"({"code":"cancelled","message":"m"})").error().detail,
              "unknown variant `cancelled`, expected one of `bad_id`, `invalid`, `refused`, `runtime`");
    EXPECT_EQ(decode_project_ipc_error(R"({"code":"index"})").error().detail, "missing field `message`");
}

TEST(ProjectRuntimeError, CarriesTheCauseChain)
{
    auto error = project_runtime_error("list projects", StandUpError::runtime("could not read projects.json", platform::make_cause("permission denied")));
    EXPECT_EQ(error.code, ProjectIpcCode::Runtime);
    EXPECT_EQ(error.message, platform::render_chain("could not read projects.json", platform::make_cause("permission denied")));
    EXPECT_FALSE(error.conflicting_project_id.has_value());
}

} // namespace
} // namespace vudivir_iduz::project_commands
