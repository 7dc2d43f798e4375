#include "dovuzuz_uza/relay/relay_config.h"

#include <platform_test/files.h>
#include <platform_test/log_capture.h>
#include <platform_test/temp_dir.h>

#include <gtest/gtest.h>

#include <map>

namespace dovuzuz_uza::relay {
namespace {

redozuv_ivadidad::EnvironmentLookup environment_of(std::map<std::string, std::string> variables)
{
    return [variables](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

TEST(RelayConfig, ResolutionOrderAndDamagedFiles)
{
    const std::string kDefault(kDefaultRelayUrl);
    struct Case {
        std::string_view name;
        std::optional<std::string> variable;
        std::optional<std::string> file; // none: no file
        std::string endpoint;
        bool warned = false;
    };
    const Case cases[] = {
        {"variable wins over a damaged file", "wss://env", "{", "wss://env", false},
        {"blank variable", "   ", R"({"relayUrl":"wss://file"})", "wss://file", false},
        {"unicode-blank variable", "\u3000", R"({"relayUrl":"wss://file"})", "wss://file", false},
        {"spaces kept", std::nullopt, R"({"relayUrl":" wss://file ","other":[1]})", " wss://file ", false},
        {"array form", std::nullopt, R"(["wss://array"])", "wss://array", false},
        {"blank url", std::nullopt, R"({"relayUrl":"  "})", kDefault, false},
        {"empty url", std::nullopt, R"({"relayUrl":""})", kDefault, false},
        {"empty object", std::nullopt, R"({})", kDefault, true},
        {"null url", std::nullopt, R"({"relayUrl":null})", kDefault, true},
        {"two urls", std::nullopt, R"({"relayUrl":"a","relayUrl":"b"})", kDefault, true},
        {"empty array", std::nullopt, R"([])", kDefault, true},
        {"two elements", std::nullopt, R"(["a","b"])", kDefault, true},
        {"byte-order mark", std::nullopt, "\xEF\xBB\xBF{\"relayUrl\":\"a\"}", kDefault, true},
        {"empty file", std::nullopt, "", kDefault, true},
        {"trailing text", std::nullopt, R"({"relayUrl":"a"} x)", kDefault, true},
        {"no file", std::nullopt, std::nullopt, kDefault, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_test::TempDir dir;
        if (c.file)
            platform_test::write_file(dir.path() / "relay" / "config.json", *c.file);
        std::map<std::string, std::string> variables;
        if (c.variable)
            variables["RELAY_URL"] = *c.variable;
        platform_test::LogCapture logs;
        EXPECT_EQ(resolve_relay_endpoint(environment_of(variables), dir.path()), c.endpoint);
        EXPECT_EQ(logs.matching({"relay/config.json is unreadable; treating the relay as unconfigured"}).size(), c.warned ? 1U : 0U);
    }
    EXPECT_EQ(decode_relay_config(R"({"relayUrl":"a","relayUrl":"b"})").error().detail, "duplicate field `relayUrl`");
    EXPECT_EQ(decode_relay_config(R"({})").error().detail, "missing field `relayUrl`");
}

} // namespace
} // namespace dovuzuz_uza::relay
