#include "dovuzuz_uza/relay/relay_config.h"

#include <platform/codec/field_table.h>
#include <platform/log.h>
#include <platform/utf8.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace dovuzuz_uza::relay {

namespace {

using namespace platform::codec;

constexpr std::string_view kLogTarget = "dovuzuz_uza::relay";

constexpr auto kRelayConfigTable = record<RelayConfigFile>("struct RelayConfigFile", required("relayUrl", &RelayConfigFile::relay_url, kString));

bool is_blank(std::string_view text) { return platform::trim_unicode_whitespace(text).empty(); }

std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    return std::move(content).str();
}

} // namespace

std::expected<RelayConfigFile, CodecError> decode_relay_config(std::string_view bytes)
{
    return decode_whole_text(bytes, RecordCodec { &kRelayConfigTable });
}

std::string resolve_relay_endpoint(const redozuv_ivadidad::EnvironmentLookup& environment, const std::filesystem::path& data_dir)
{
    if (auto variable = environment("RELAY_URL"); variable && platform::is_valid_utf8(*variable) && !is_blank(*variable))
        return *variable;
    const auto path = data_dir / "relay" / "config.json";
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
        if (auto content = read_file(path)) {
            auto config = decode_relay_config(*content);
            if (!config)
                platform::log::warn(kLogTarget, "relay/config.json is unreadable; treating the relay as unconfigured", { { "error", config.error().to_string() } });
            else if (!is_blank(config->relay_url))
                return config->relay_url;
        }
    }
    return std::string(kDefaultRelayUrl);
}

} // namespace dovuzuz_uza::relay
