// Every keychain item of the system by owner: its service and account, the form its value takes,
// and its own rules for missing items, failures and bad values. All of them go through the store
// layer of store.h and open their item anew on every call; none takes a lock of its own.
//
// Item names are stored in the operator's keychain: never rename them.
#pragma once

#include "redozuv_ivadidad/keyring/store.h"

#include <platform/uuid.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace redozuv_ivadidad::keyring {

inline constexpr std::string_view kAccountSessionAccount = "session.v1";
inline constexpr std::string_view kOpenRouterAccount = "openrouter";
inline constexpr std::string_view kCloudPendingOauthAccount = "oauth-pending.v1";
inline constexpr std::string_view kRelayPickleKeyAccount = "relay-pickle-key.v1";
inline constexpr std::size_t kMaxMcpNameBytes = 256;

// A 32-byte key, wiped when dropped.
class SecretKey32 {
public:
    SecretKey32() = default;
    explicit SecretKey32(std::span<const std::uint8_t, 32> bytes);
    ~SecretKey32();
    SecretKey32(SecretKey32&& other) noexcept;
    SecretKey32& operator=(SecretKey32&& other) noexcept;
    SecretKey32(const SecretKey32&) = delete;
    SecretKey32& operator=(const SecretKey32&) = delete;

    [[nodiscard]] std::span<const std::uint8_t, 32> bytes() const { return m_bytes; }

private:
    std::array<std::uint8_t, 32> m_bytes {};
};

// The hosted account session: kestrovin-auth / session.v1, JSON text stored as bytes.
[[nodiscard]] std::expected<KeychainItem, SecretError> account_session_entry();
[[nodiscard]] std::expected<std::optional<SecretString>, SecretError> read_account_session();
[[nodiscard]] std::expected<void, SecretError> persist_account_session(std::string_view session_json);
[[nodiscard]] std::expected<void, SecretError> delete_account_session();

// The OpenRouter API key: kestrovin-providers / openrouter, 1 to 512 bytes of text.
[[nodiscard]] std::expected<KeychainItem, SecretError> openrouter_key_entry();
// Every failure, a missing key included, is Entry; see `openrouter_key_present`.
[[nodiscard]] std::expected<SecretString, SecretError> read_openrouter_key();
[[nodiscard]] std::expected<void, SecretError> store_openrouter_key(std::string_view key);
[[nodiscard]] std::expected<void, SecretError> delete_openrouter_key();
[[nodiscard]] std::expected<bool, SecretError> openrouter_key_present();

// MCP secrets: kestrovin-mcp / "secret|<server>|<key>" (text) and "oauth|<server>" (JSON as bytes).
// Server names and secret keys are 1 to 256 bytes with no control byte and no '|'.
[[nodiscard]] std::expected<KeychainItem, SecretError> mcp_keychain_entry(std::string_view account);
[[nodiscard]] std::expected<std::optional<SecretString>, SecretError> read_mcp_secret(std::string_view server, std::string_view key);
[[nodiscard]] std::expected<void, SecretError> store_mcp_secret(std::string_view server, std::string_view key, std::string_view value);
[[nodiscard]] std::expected<void, SecretError> delete_mcp_secret(std::string_view server, std::string_view key);
[[nodiscard]] std::expected<std::optional<SecretString>, SecretError> read_mcp_oauth_tokens(std::string_view server);
[[nodiscard]] std::expected<void, SecretError> persist_mcp_oauth_tokens(std::string_view server, std::string_view tokens_json);
[[nodiscard]] std::expected<void, SecretError> delete_mcp_oauth_tokens(std::string_view server);

// Cloud items under kestrovin-cloud; values are the cloud store's own and kept unchanged.
[[nodiscard]] std::expected<KeychainItem, SecretError> cloud_keychain_entry(std::string_view account);
[[nodiscard]] std::expected<std::optional<SecretString>, SecretError> read_cloud_provider_credential(const platform::Uuid& credential);
[[nodiscard]] std::expected<void, SecretError> store_cloud_provider_credential(const platform::Uuid& credential, std::string_view value);
[[nodiscard]] std::expected<void, SecretError> delete_cloud_provider_credential(const platform::Uuid& credential);
// Returned as stored: the cloud store refuses a key that is not 32 bytes.
[[nodiscard]] std::expected<std::optional<SecretBytes>, SecretError> read_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version);
[[nodiscard]] std::expected<void, SecretError> store_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version, const SecretKey32& key);
[[nodiscard]] std::expected<void, SecretError> delete_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version);
[[nodiscard]] std::expected<std::optional<SecretString>, SecretError> read_cloud_pending_oauth();
[[nodiscard]] std::expected<void, SecretError> store_cloud_pending_oauth(std::string_view value);
[[nodiscard]] std::expected<void, SecretError> delete_cloud_pending_oauth();
[[nodiscard]] std::expected<void, SecretError> store_cloud_volume_conflict_key(const platform::Uuid& volume, std::uint32_t version,
                                                                               const platform::Uuid& conflict, const SecretKey32& key);

// The relay pickle key: kestrovin-device / relay-pickle-key.v1, 32 random bytes as padded standard
// Base64 text. Loading mints a key when there is none, and replaces a corrupt one (with a warning:
// what the old key protected becomes unreadable).
[[nodiscard]] std::expected<SecretKey32, SecretError> load_relay_pickle_key();
[[nodiscard]] std::expected<SecretKey32, SecretError> mint_relay_pickle_key(const KeychainItem& item);

} // namespace redozuv_ivadidad::keyring
