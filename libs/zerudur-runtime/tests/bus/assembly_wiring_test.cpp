// A session assembled over the bus's live-session map: it gets `SendMessage` and `Ack` over its own
// bus sender, is registered under its identity for exactly as long as the assembled session lives,
// and without a map gets neither. Real data folder, real logs, a real router that is never called.
#include "../factory/assembly_fixture.h"

#include "zerudur_runtime/bus/session_bus.h"
#include "zerudur_runtime/factory/agent_factory_builders.h"

#include "platform_test/temp_dir.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_router/router/router.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zerudur_runtime::bus {
namespace {

namespace fs = std::filesystem;
using factory::AssemblyRequest;
using factory::RoleSpec;

const std::string kProjectUuid = "0192f0a4-7b3c-7d2e-8f10-aabbccddeeff";

class BusAssemblyTest : public factory::test::AssemblyFolders {
protected:

    [[nodiscard]] std::expected<factory::AssembledSession, factory::SpawnError> assemble(std::shared_ptr<LiveSessionMap> map)
    {
        const zerudur_events::TaskId task {zerudur_events::new_v7_uuid()};
        const auto& entry = factory::role_entry(AgentRole::Implementer);
        const RoleSpec spec {
            .system_prompt = "work",
            .handle = factory::make_session_handle(entry.label, task.value),
            .parent_handle = "leader-1",
            .sender_role = entry.sender_role,
            .model_role = entry.model_role,
            .agent_role = static_cast<std::uint8_t>(AgentRole::Implementer),
        };
        const factory::SharedFactory shared {
            .base_dir = base(),
            .project_scope = "project:" + kProjectUuid,
            .home_directory = "/home/op",
            .live_sessions = std::move(map),
        };
        return factory::assemble_session(AssemblyRequest {
            .shared = &shared,
            .router = router,
            .spec = spec,
            .task = task,
            .handle = spec.handle,
            .workspace_root = workspace(),
            .default_tools = {"Read"},
        });
    }
};

TEST_F(BusAssemblyTest, TheSessionIsOnTheBusForExactlyItsOwnLife)
{
    auto map = LiveSessionMap::create();
    std::optional<factory::AssembledSession> assembled;
    {
        auto made = assemble(map);
        ASSERT_TRUE(made.has_value()) << made.error().to_string();
        assembled.emplace(std::move(made).value());
    }
    const auto& builder = assembled->builder;
    ASSERT_NE(builder.bus_sender, nullptr);
    const auto& components = builder.components;
    EXPECT_EQ(components.tools->definitions({"SendMessage", "Ack"}).size(), 2u);
    // The frame head shows this bus's inbox.
    ASSERT_NE(components.inbox, nullptr);
    EXPECT_EQ(dynamic_cast<SessionBus*>(components.inbox.get()), dynamic_cast<SessionBus*>(builder.bus_sender.get()));

    const auto entries = snapshot_live_sessions(*map);
    ASSERT_EQ(entries.size(), 1u);
    const auto& identity = entries[0].identity;
    EXPECT_EQ(identity.handle, components.session_handle);
    EXPECT_EQ(identity.parent, std::optional<std::string>("leader-1"));
    EXPECT_EQ(identity.agent_role, AgentRole::Implementer);
    EXPECT_EQ(identity.sender_role, SenderRole::Worker);
    ASSERT_TRUE(identity.project.has_value());
    EXPECT_EQ(identity.project->to_string(), kProjectUuid);
    EXPECT_EQ(entries[0].writer.path(), assembled->writer.path());

    // Only the assembled session holds the sender: dropping the session takes it off the bus.
    assembled.reset();
    EXPECT_TRUE(snapshot_live_sessions(*map).empty());
}

TEST_F(BusAssemblyTest, WithoutAMapTheSessionHasNoBusTools)
{
    auto assembled = assemble(nullptr);
    ASSERT_TRUE(assembled.has_value()) << assembled.error().to_string();
    EXPECT_EQ(assembled->builder.bus_sender, nullptr);
    EXPECT_TRUE(assembled->builder.components.tools->definitions({"SendMessage", "Ack"}).empty());
}

} // namespace
} // namespace zerudur_runtime::bus
