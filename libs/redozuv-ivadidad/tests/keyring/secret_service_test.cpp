// Keychain items against the real Secret Service (gnome-keyring, started by scripts/test around the
// tests). Each test owns the fixed items it touches, so the tests can run as parallel processes.
#include "redozuv_ivadidad/keyring/items.h"

#include <platform/base64.h>
#include <platform/uuid.h>
#include <platform_test/source_paths.h>
#include <platform_test/temp_dir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

extern char** environ;

namespace redozuv_ivadidad::keyring {
namespace {

using namespace std::chrono_literals;

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "needs a session bus with gnome-keyring: run through scripts/test";
    }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

TEST_F(SecretServiceTest, AccountSessionStoreReadDelete)
{
    ASSERT_TRUE(delete_account_session());
    EXPECT_FALSE(read_account_session().value()) << "missing reads as none";
    ASSERT_TRUE(persist_account_session(R"({"access_token":"a","refresh_token":"r"})"));
    EXPECT_EQ(read_account_session().value()->view(), R"({"access_token":"a","refresh_token":"r"})");
    ASSERT_TRUE(persist_account_session(R"({"v":2})"));
    EXPECT_EQ(read_account_session().value()->view(), R"({"v":2})") << "writing replaces";
    EXPECT_EQ(persist_account_session("").error().kind(), SecretErrorKind::EmptyValue);

    // A value that is not UTF-8 is discarded and the item deleted.
    ASSERT_TRUE(account_session_entry()->set_secret(bytes_of("\xFF\xFE\x00")));
    EXPECT_FALSE(read_account_session().value());
    EXPECT_EQ(account_session_entry()->get_secret().error().kind, StoreFailureKind::NoEntry);

    ASSERT_TRUE(persist_account_session("{}"));
    ASSERT_TRUE(delete_account_session());
    ASSERT_TRUE(delete_account_session()) << "deleting a missing item succeeds";
    EXPECT_FALSE(read_account_session().value());
}

TEST_F(SecretServiceTest, OpenRouterKeyLengthsAndPresence)
{
    ASSERT_TRUE(delete_openrouter_key());
    auto missing = read_openrouter_key();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_missing_item());
    EXPECT_TRUE(missing.error().to_string().starts_with("keychain entry error: "));
    EXPECT_FALSE(openrouter_key_present().value());

    std::string longest(512, 'k');
    ASSERT_TRUE(store_openrouter_key(longest));
    EXPECT_EQ(read_openrouter_key()->view(), longest);
    EXPECT_TRUE(openrouter_key_present().value());
    EXPECT_EQ(store_openrouter_key(std::string(513, 'k')).error().to_string(), "OpenRouter API key length 513 is out of range (must be 1..=512 bytes)");
    EXPECT_EQ(store_openrouter_key("").error().to_string(), "OpenRouter API key length 0 is out of range (must be 1..=512 bytes)");
    EXPECT_EQ(read_openrouter_key()->view(), longest) << "refused keys leave the stored one alone";
    ASSERT_TRUE(delete_openrouter_key());
    EXPECT_FALSE(openrouter_key_present().value());
}

TEST_F(SecretServiceTest, McpSecretsAndTokens)
{
    const std::string server = "srv-" + platform::new_uuid_v7().to_string();
    EXPECT_FALSE(read_mcp_secret(server, "API_KEY").value());
    ASSERT_TRUE(store_mcp_secret(server, "API_KEY", "s3cret value"));
    EXPECT_EQ(read_mcp_secret(server, "API_KEY").value()->view(), "s3cret value");
    EXPECT_EQ(store_mcp_secret(server, "API_KEY", "").error().to_string(), "MCP secret value must not be empty");
    ASSERT_TRUE(delete_mcp_secret(server, "API_KEY"));
    EXPECT_FALSE(read_mcp_secret(server, "API_KEY").value());

    ASSERT_TRUE(persist_mcp_oauth_tokens(server, R"({"access_token":"t"})"));
    EXPECT_EQ(read_mcp_oauth_tokens(server).value()->view(), R"({"access_token":"t"})");
    ASSERT_TRUE(delete_mcp_oauth_tokens(server));
    EXPECT_FALSE(read_mcp_oauth_tokens(server).value());
}

TEST(McpNames, RefusedBeforeTheKeychainIsTouched)
{
    // No keychain involved: names are checked first, so this runs without a session bus too.
    struct Case {
        std::string name, server, key;
        std::optional<std::string> refused;
    };
    const Case cases[] = {
        {"server of 257 bytes", std::string(257, 's'), "k", "server name"},
        {"empty server", "", "k", "server name"},
        {"bar in server", "a|b", "k", "server name"},
        {"tab in server", "a\tb", "k", "server name"},
        {"DEL in server", "a\x7F", "k", "server name"},
        {"bad key", "server", "k|x", "secret key"},
        {"both bad: server reported", "", "", "server name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = store_mcp_secret(c.server, c.key, "v");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().to_string(), "MCP " + *c.refused + " is invalid (empty, too long, or contains a forbidden character)");
    }
}

TEST_F(SecretServiceTest, McpNamesAtTheLimitAreAccepted)
{
    const std::string server = std::string(220, 's') + platform::new_uuid_v7().to_string(); // 256 bytes
    ASSERT_EQ(server.size(), 256u);
    ASSERT_TRUE(store_mcp_secret(server, "caf\u00E9", "v"));
    ASSERT_TRUE(delete_mcp_secret(server, "caf\u00E9"));
}

TEST_F(SecretServiceTest, CloudItems)
{
    const platform::Uuid credential = platform::new_uuid_v7();
    ASSERT_TRUE(store_cloud_provider_credential(credential, "do-token"));
    EXPECT_EQ(read_cloud_provider_credential(credential).value()->view(), "do-token");
    ASSERT_TRUE(delete_cloud_provider_credential(credential));
    EXPECT_FALSE(read_cloud_provider_credential(credential).value());

    const platform::Uuid volume = platform::new_uuid_v7();
    std::array<std::uint8_t, 32> raw {};
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(store_cloud_volume_key(volume, 3, SecretKey32(raw)));
    auto key = read_cloud_volume_key(volume, 3).value();
    ASSERT_TRUE(key);
    EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), raw.begin(), raw.end()));
    // A short key comes back as stored; refusing it is the cloud store's part.
    ASSERT_TRUE(cloud_keychain_entry("volume|" + volume.to_string() + "|v4")->set_secret(std::span(raw).first(16)));
    EXPECT_EQ(read_cloud_volume_key(volume, 4).value()->size(), 16u);
    ASSERT_TRUE(delete_cloud_volume_key(volume, 3));
    ASSERT_TRUE(delete_cloud_volume_key(volume, 4));
    EXPECT_FALSE(read_cloud_volume_key(volume, 3).value());

    ASSERT_TRUE(store_cloud_pending_oauth("state-and-verifier"));
    EXPECT_EQ(read_cloud_pending_oauth().value()->view(), "state-and-verifier");
    ASSERT_TRUE(delete_cloud_pending_oauth());
    EXPECT_FALSE(read_cloud_pending_oauth().value());
}

TEST_F(SecretServiceTest, RelayPickleKeyIsMintedKeptAndReplacedWhenCorrupt)
{
    auto item = keychain_entry(kDeviceService, kRelayPickleKeyAccount);
    ASSERT_TRUE(item);
    (void)item->delete_credential();

    auto minted = load_relay_pickle_key();
    ASSERT_TRUE(minted) << minted.error().to_string();
    auto stored = item->get_password();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 44u);
    auto decoded = platform::base64_decode(stored->view());
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), minted->bytes().begin(), minted->bytes().end()));

    auto again = load_relay_pickle_key();
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::ranges::equal(again->bytes(), minted->bytes())) << "a second load returns the same key";

    for (std::string corrupt : {platform::base64_encode(std::string(31, 'x')), platform::base64_encode(std::string(33, 'x')),
                                std::string(stored->view().substr(0, 43))}) {
        SCOPED_TRACE(corrupt);
        ASSERT_TRUE(item->set_password(corrupt));
        auto replaced = load_relay_pickle_key();
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(std::ranges::equal(replaced->bytes(), minted->bytes()));
        EXPECT_EQ(item->get_password()->size(), 44u);
    }
    ASSERT_TRUE(item->delete_credential());
}

// A session bus of our own with no service files, so nothing can start a Secret Service on it.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& folder)
    {
        std::filesystem::path config = folder / "bus.conf";
        std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
        std::string config_argument = "--config-file=" + config.string();
        std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config_argument.data(), const_cast<char*>("--nofork"),
                                   const_cast<char*>("--print-address=3"), nullptr};
        int spawned = posix_spawnp(&m_pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(pipe_fds[0]);
            return;
        }
        m_address = read_line(pipe_fds[0]);
        ::close(pipe_fds[0]);
    }
    ~PrivateBus()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] const std::string& address() const { return m_address; }

    // Everything the descriptor delivers up to the end of the first line, or until 30 s pass.
    static std::string read_line(int fd, bool whole_stream = false)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
            if (::poll(&waiting, 1, 1000) <= 0)
                continue;
            char buffer[512];
            ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(count));
            if (!whole_stream && text.find('\n') != std::string::npos)
                break;
        }
        if (!whole_stream && text.ends_with('\n'))
            text.pop_back();
        return text;
    }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

TEST(SecretServiceMissing, EveryOperationSaysTheKeychainIsNotAvailable)
{
    platform_test::TempDir folder;
    PrivateBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with("DBUS_SESSION_BUS_ADDRESS="))
            environment.emplace_back(*entry);
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string probe_path = (platform_test::binary_dir() / KESTROVIN_KEYRING_PROBE).string();
    std::vector<char*> argv = {const_cast<char*>(probe_path.c_str()), const_cast<char*>("probe-server"), nullptr};
    pid_t probe = -1;
    int spawned = posix_spawn(&probe, probe_path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ASSERT_EQ(spawned, 0);
    std::string output = PrivateBus::read_line(pipe_fds[0], true);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        lines.push_back(output.substr(start, end - start));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 3u) << output;
    for (const std::string& line : lines)
        EXPECT_TRUE(line.starts_with("OS keychain not available: ")) << line;
}

} // namespace
} // namespace redozuv_ivadidad::keyring
