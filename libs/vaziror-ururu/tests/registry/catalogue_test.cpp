#include "vaziror_ururu/registry/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vaziror_ururu::registry {
namespace {

using nlohmann::json;

// A bus nothing is ever sent through: the catalogue only needs one to exist.
class IdleBus final : public collab::BusSender {
public:
    collab::SessionIdentity identity() const override { return {}; }
    std::vector<std::string> resolve_audience(const std::vector<collab::AudienceSelector>&) const override { return {}; }
    std::expected<collab::InboxSnapshot, collab::BusError> inbox() const override { return collab::InboxSnapshot {}; }
    std::expected<std::optional<std::string>, collab::BusError> find_inbound(std::int64_t) const override
    {
        return std::optional<std::string> {};
    }
    std::expected<std::int64_t, collab::BusError> append(collab::BusRecordKind, collab::BusMessage) override { return 1; }
};

// `jobs` outlives the registry: its `Bash` tool borrows it.
ToolRegistry full_registry(exec::BackgroundJobs& jobs)
{
    auto registry = with_ask_user_question(
        with_send_message(new_standard_registry(jobs), std::make_shared<IdleBus>()), true);
    std::set<std::string, std::less<>> names;
    for (auto name : {"Ack", "AskUserQuestion", "Bash", "Edit", "Read", "SendMessage", "Write"})
        names.emplace(name);
    return std::move(registry).with_enabled(std::move(names));
}

// Where the catalogue fixes a description by its opening and its whole length, both hold.
TEST(Catalogue, DescriptionsOpenAndMeasureAsCatalogued)
{
    struct Case {
        std::string_view name;
        std::string_view opening;
        std::size_t bytes; // 0: the tool's own Part fixes the text
    };
    const Case cases[] = {
        {"Ack",
         "Acknowledge an inbound message by the number in its `[seq N]` tag (`reply_to`). The bodyless acknowledgement "
         "finds that message in your durable session log, routes back to whoever sent it, and clears its `expected: "
         "ack`, even when a newer message has displaced it from the current inbox. If you have anything to say beyond "
         "a bare acknowledgement, send a `SendMessage` instead.",
         376},
        {"AskUserQuestion", "Ask the user one or more multiple-choice questions and pause until they answer.", 1147},
        {"SendMessage",
         "Send a directed message to one or more agents, address the operator with `human` when your role permits, "
         "or broadcast.",
         700},
        {"Bash",
         "Run a shell command line (bash syntax) in the session working directory and return its combined stdout and "
         "stderr.",
         1100},
        {"Edit", "Replace a substring in an existing workspace file.", 0},
        {"Read",
         "Read a UTF-8 text file and return its contents in `cat -n` form (a right-aligned line number, a tab, then "
         "the line).",
         0},
        {"Write",
         "Write a file in the workspace, creating it or overwriting it in full with the exact `content` given.", 0},
    };
    exec::BackgroundJobs jobs;
    auto registry = full_registry(jobs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto definitions = registry.definitions({std::string(c.name)});
        ASSERT_EQ(definitions.size(), 1u);
        EXPECT_TRUE(definitions[0].description.starts_with(c.opening));
        if (c.bytes != 0) {
            EXPECT_EQ(definitions[0].description.size(), c.bytes);
        }
    }
}

TEST(Catalogue, TheMessageToolHasTwoFacesOverOneBus)
{
    exec::BackgroundJobs jobs;
    auto registry = full_registry(jobs);
    auto definitions = registry.definitions({"SendMessage", "Ack"});
    ASSERT_EQ(definitions.size(), 2u);
    EXPECT_NE(definitions[0].description, definitions[1].description);
    EXPECT_NE(definitions[0].input_schema, definitions[1].input_schema);
    EXPECT_EQ(json::parse(definitions[1].input_schema)["required"], json::array({"reply_to"}));
    // Schemas serialise their keys in byte order; lists keep their own order.
    EXPECT_TRUE(definitions[0].input_schema.starts_with(R"({"properties":{"audience":)"));
    EXPECT_EQ(json::parse(definitions[0].input_schema)["required"], json::array({"audience", "body", "expected"}));

    for (const auto* name : {"SendMessage", "Ack"}) {
        for (const auto& arguments : {json(), json {{"body", "x"}}, json {{"reply_to", 3}}}) {
            EXPECT_EQ(registry.permission_subject(name, arguments), PermissionSubject {subject::SessionControl {}})
                << name;
        }
    }
    EXPECT_EQ(registry.permission_subject("AskUserQuestion", json::object()), PermissionSubject {subject::None {}});
}

TEST(Catalogue, SubjectsFollowTheCatalogue)
{
    auto described = [](std::string summary, std::string command) {
        return PermissionSubject {subject::Described {std::move(summary), subject::CommandDetail {std::move(command), 0}}};
    };
    struct Case {
        std::string_view name;
        std::string_view tool;
        json arguments;
        PermissionSubject subject;
    };
    const Case cases[] = {
        {"command", "Bash", {{"command", "  ls -la  \nrm x"}}, described("run: ls -la", "  ls -la  \nrm x")},
        {"blank first line", "Bash", {{"command", " \t\nls"}}, described("run a shell command", " \t\nls")},
        {"read", "Read", {{"file_path", "a.txt"}}, subject::ReadPaths {{"a.txt"}}},
        {"write", "Write", {{"file_path", "a.txt"}}, subject::WritePaths {{"a.txt"}}},
    };
    exec::BackgroundJobs jobs;
    auto registry = full_registry(jobs);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(registry.permission_subject(c.tool, c.arguments), c.subject);
    }
}

TEST(Catalogue, OptionalStepsWithoutTheirConditionChangeNothing)
{
    exec::BackgroundJobs jobs;
    auto registry = with_ask_user_question(with_send_message(new_standard_registry(jobs), nullptr), false);
    EXPECT_EQ(registry.find("SendMessage"), nullptr);
    EXPECT_EQ(registry.find("Ack"), nullptr);
    EXPECT_EQ(registry.find("AskUserQuestion"), nullptr);
    for (const auto* name : {"Read", "Write", "Edit", "Bash"})
        EXPECT_NE(registry.find(name), nullptr) << name;
}

} // namespace
} // namespace vaziror_ururu::registry
