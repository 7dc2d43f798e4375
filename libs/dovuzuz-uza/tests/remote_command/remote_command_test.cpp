#include "dovuzuz_uza/remote_command/remote_command.h"

#include <gtest/gtest.h>

namespace dovuzuz_uza::remote_command {
namespace {

TEST(RemoteCommand, NameTableIsExactAndInOrder)
{
    const std::pair<std::string_view, bool> table[kRemoteCommandCount] = {
        {"cloud_box_budget_get", false}, {"cloud_box_budget_save", false}, {"cloud_settings_transfer", false}, {"pause_state", true},
        {"project_list", true}, {"project_open", true}, {"project_create", true}, {"project_dir_probe", true},
        {"project_directory_list", false}, {"project_home_directory", false}, {"conversation_new", true}, {"conversation_open", true},
        {"conversation_list", true}, {"session_list", true}, {"session_submit", true}, {"session_stop", true}, {"session_despawn", true},
    };
    for (std::size_t i = 0; i < kRemoteCommandCount; ++i) {
        SCOPED_TRACE(table[i].first);
        auto kind = parse_remote_command_name(table[i].first);
        ASSERT_TRUE(kind);
        EXPECT_EQ(static_cast<std::size_t>(*kind), i);
        EXPECT_EQ(remote_command_name(*kind), table[i].first);
        EXPECT_EQ(served_by_shared_handler(*kind), table[i].second);
    }
    for (std::string_view other : {"Pause_State", "PAUSE_STATE", " pause_state", "pause_state ", "project_lis", "project_lists", "",
             "session", "project_dir_probe_", "cloud_device_command"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(parse_remote_command_name(other));
    }
    EXPECT_NE(parse_remote_command_name("project_dir_probe"), parse_remote_command_name("project_directory_list"));
}

TEST(RemoteCommand, TargetedDeviceCommandRefusals)
{
    struct Case {
        std::string_view name, error;
    };
    const Case cases[] = {
        {"", "targeted device command name is empty"},
        {"   ", "targeted device command name is empty"},
        {" pause_state", "` pause_state` is not part of the box command surface"},
        {"cloud_settings_transfer", "`cloud_settings_transfer` must use its dedicated command wrapper"},
        {"settings_save", "`settings_save` is not part of the box command surface"},
        {"cloud_box_budget_get", ""},
        {"session_submit", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_targeted_device_command(c.name);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
    }
}

} // namespace
} // namespace dovuzuz_uza::remote_command
