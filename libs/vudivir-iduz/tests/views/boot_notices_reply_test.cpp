// The `boot_notices` reply after a real boot that found an unreadable settings file: one
// `settingsReset` notice, `kind` first in the window's text and last in the phone's value, and the
// same list on every call.
#include "../state/boot_fixture.h"

#include "vudivir_iduz/views/relay_reply.h"
#include "vudivir_iduz/views/view_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace vudivir_iduz::views {
namespace {

TEST(BootNoticesReply, AResetSettingsFileIsOneNoticeInBothOrders)
{
    state::test::BootFolder folder;
    std::filesystem::create_directories(folder.data);
    std::ofstream(folder.data / "settings.json") << "{ this is not json";
    auto state = state::start_host(folder.options());
    ASSERT_TRUE(state.has_value()) << state.error().error;

    const auto text = encode_view_list(state->boot_notices);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with(R"([{"kind":"settingsReset","backupPath":")" + (folder.data / "settings.corrupt-").string())) << *text;
    EXPECT_NE(text->find(R"(","detail":")"), std::string::npos);
    EXPECT_EQ(encode_view_list(state->boot_notices).value(), *text);

    const auto outcome = relay_outcome(std::expected<std::vector<state::BootNotice>, std::string>(state->boot_notices));
    ASSERT_TRUE(outcome.success);
    const auto value = platform::codec::to_json_text(outcome.value);
    EXPECT_TRUE(value.starts_with(R"([{"backupPath":")")) << value;
    EXPECT_TRUE(value.ends_with(R"(","kind":"settingsReset"}])")) << value;
}

} // namespace
} // namespace vudivir_iduz::views
