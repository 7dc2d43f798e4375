// The relay endpoint the relay client connects to, resolved once at start-up: the `RELAY_URL`
// environment variable, else `relay/config.json` in the data directory, else the built-in address.
//
// The file holds one record, `RelayConfigFile` ({"relayUrl": "<endpoint>"}, or the array of that one
// value). A damaged file never blocks the start: it is logged once and left as it is, and the
// resolution goes on to the default. Blocking file I/O, on the caller's thread.
#pragma once

#include <platform/codec/error.h>
#include <redozuv_ivadidad/settings.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovuzuz_uza::relay {

// The relay service this build is deployed with.
inline constexpr std::string_view kDefaultRelayUrl = "wss://relay.kestrovin.app/";

struct RelayConfigFile {
    std::string relay_url {};
    friend bool operator==(const RelayConfigFile&, const RelayConfigFile&) = default;
};

// The whole content of relay/config.json: one JSON value with only JSON white space around it.
// Any string decodes, the empty one included; a repeated `relayUrl` is refused.
[[nodiscard]] std::expected<RelayConfigFile, platform::codec::CodecError> decode_relay_config(std::string_view bytes);

// The first of: RELAY_URL (set, valid UTF-8, not blank), the file's `relayUrl` (readable, decodes,
// not blank), kDefaultRelayUrl. Values are used as they are, never trimmed.
[[nodiscard]] std::string resolve_relay_endpoint(const redozuv_ivadidad::EnvironmentLookup& environment, const std::filesystem::path& data_dir);

} // namespace dovuzuz_uza::relay
