// The relay state file: its reader's rules, kept keys, and the store's atomic replacement.
#include "vodedav_evudo_devede/wire/relay_state.h"

#include "platform_test/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vodedav_evudo_devede::wire {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(RelayState, ReaderRulesAndKeptKeys)
{
    struct Case {
        std::string_view name;
        std::string text;
        std::string error;     // start of the error; empty: loads
        std::string rewritten; // what a save writes back, when loaded
    };
    const Case cases[] = {
        {"zero bytes", "", "relay state json: EOF while parsing a value", ""},
        {"only white space", "  \n", "relay state json: EOF while parsing a value", ""},
        {"empty object", "{}", "relay state json: missing field `identity`", ""},
        {"only identity", R"({"identity":"i"})", "relay state json: missing field `channels`", ""},
        {"identity twice", R"({"identity":"i","identity":"j","channels":[]})", "relay state json: duplicate field `identity`", ""},
        {"channels null", R"({"identity":"i","channels":null})", "relay state json: invalid type: null, expected a sequence", ""},
        {"minimal", R"({"identity":"i","channels":[]})", "", R"({"identity":"i","account_id":null,"device_set":null,"channels":[]})"},
        {"pairing null", R"({"pairing":null,"identity":"i","channels":[]})", "", R"({"identity":"i","account_id":null,"device_set":null,"channels":[]})"},
        {"empty delivery state", R"({"identity":"i","channels":[],"confirmed_delivery":{}})", "",
            R"({"identity":"i","account_id":null,"device_set":null,"channels":[]})"},
        {"delivery state null", R"({"identity":"i","channels":[],"confirmed_delivery":null})", "relay state json: invalid type: null", ""},
        {"unknown keys kept in order", R"({"zeta":[1,2],"identity":"i","alpha":{"b":1},"channels":[]})", "",
            R"({"identity":"i","account_id":null,"device_set":null,"channels":[],"alpha":{"b":1},"zeta":[1,2]})"},
        {"upper-case account", R"({"identity":"i","account_id":"0190A0B1-C2D3-7E4F-8A5B-6C7D8E9FA0B1","channels":[]})", "",
            R"({"identity":"i","account_id":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","device_set":null,"channels":[]})"},
        {"channel keeps its unknown keys",
            R"({"identity":"i","channels":[{"y":true,"pickle":"p","device_id":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","x":null}]})", "",
            R"({"identity":"i","account_id":null,"device_set":null,"channels":[{"device_id":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1","pickle":"p","x":null,"y":true}]})"},
        {"channel without pickle", R"({"identity":"i","channels":[{"device_id":"0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1"}]})",
            "relay state json: missing field `pickle`", ""},
        {"delivery state keeps its keys", R"({"identity":"i","channels":[],"confirmed_delivery":{"issuedThrough":5,"later":1}})", "",
            R"({"identity":"i","account_id":null,"device_set":null,"channels":[],"confirmed_delivery":{"issuedThrough":5,"later":1}})"},
        {"an array", R"(["i",null,null,[]])", "relay state json: invalid type: sequence, expected struct PersistedRelayState", ""},
    };
    platform_test::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / "relay" / "state.json";
        std::filesystem::create_directories(path.parent_path());
        write_file(path, c.text);
        RelayStateStore store(path);
        auto loaded = store.load();
        if (!c.error.empty()) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_TRUE(loaded.error().to_string().starts_with(c.error)) << loaded.error().to_string();
            continue;
        }
        ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
        ASSERT_TRUE(loaded->has_value());
        ASSERT_TRUE(store.save(**loaded).has_value());
        EXPECT_EQ(read_file(path), c.rewritten);
    }
}

TEST(RelayState, StoreCreatesItsFolderAndLeavesNoStagingFile)
{
    platform_test::TempDir dir;
    RelayStateStore store(dir.path() / "data" / "relay" / "state.json");
    auto missing = store.load();
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());

    PersistedRelayState state;
    state.identity = R"({"device_id":"x","account":"y"})";
    ASSERT_TRUE(store.save(state).has_value());
    EXPECT_TRUE(std::filesystem::exists(store.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "relay" / "state.json.tmp"));
    EXPECT_EQ((std::filesystem::status(store.path()).permissions() & std::filesystem::perms::all), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ(**loaded, state);

    // A save that cannot write its staging file fails and leaves the previous state whole.
    std::filesystem::create_directory(dir.path() / "data" / "relay" / "state.json.tmp");
    PersistedRelayState changed = state;
    changed.identity = "other";
    auto failed = store.save(changed);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().to_string().starts_with("relay state io: ")) << failed.error().to_string();
    EXPECT_EQ(**store.load(), state);
}

TEST(RelayState, LoadedStateChecks)
{
    constexpr std::array<std::uint8_t, 32> kKey {};
    struct Case {
        std::string_view name;
        std::string text;
        std::string error; // empty: trusted
    };
    const std::string id = "0190a0b1-c2d3-7e4f-8a5b-6c7d8e9fa0b1";
    const Case cases[] = {
        {"fresh", R"({"identity":"i","account_id":null,"device_set":null,"channels":[]})", ""},
        {"set without an anchor", R"({"identity":"i","account_id":")" + id + R"(","device_set":{"accountId":")" + id + R"(","devices":[]},"channels":[]})",
            "no self-signed anchor record"},
        {"pairing without an account", R"({"identity":"i","channels":[],"pairing":{"phase":"committedPendingAppAck","flowId":")" + id
                + R"(","origin":{"kind":"operator"},"rendezvousId":")" + id + R"(","record":{"deviceId":")" + id + R"(","label":"","signingKey":"","exchangeKey":"","addedBy":")"
                + id + R"(","addedAtUnix":0,"certificate":{"signerDeviceId":")" + id + R"(","signature":""}}}})",
            "persisted pairing checkpoint is inconsistent: a pairing checkpoint exists without an account trust state"},
        {"deliveries without an account", R"({"identity":"i","channels":[],"confirmed_delivery":{"issuedThrough":3}})",
            "persisted confirmed-delivery state is inconsistent: a confirmed-delivery namespace exists without an account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = decode_relay_state(c.text);
        ASSERT_TRUE(state.has_value()) << state.error().to_string();
        auto checked = check_loaded_relay_state(*state, kKey);
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

// A child process saves ever larger states in a loop and is killed at once, at varying moments; the
// file it leaves is always one complete state.
TEST(RelayState, SaveKilledMidwayLeavesTheLastStateWhole)
{
    platform_test::TempDir dir;
    RelayStateStore store(dir.path() / "relay" / "state.json");
    PersistedRelayState first;
    first.identity = "generation 0";
    ASSERT_TRUE(store.save(first).has_value());

    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            PersistedRelayState state;
            for (int generation = 1;; ++generation) {
                state.identity = "generation " + std::to_string(generation) + std::string(static_cast<std::size_t>(64 * 1024 + generation), 'x');
                if (!store.save(state))
                    ::_exit(2);
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + round * 3000));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped on its own";

        auto loaded = store.load();
        ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().to_string();
        ASSERT_TRUE(loaded->has_value());
        EXPECT_TRUE((*loaded)->identity.starts_with("generation ")) << round;
    }
}

} // namespace
} // namespace vodedav_evudo_devede::wire
