#include "redozuv_ivadidad/keyring/items.h"

#include <platform/base64.h>
#include <platform/log.h>
#include <platform/try.h>

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace redozuv_ivadidad::keyring {

namespace {

constexpr std::string_view kLogTarget = "redozuv_ivadidad::keyring::items";

SecretError entry_error(StoreFailure failure) { return SecretError{SecretError::Entry{std::move(failure)}}; }
SecretError unavailable(std::string text) { return SecretError{SecretError::Unavailable{std::move(text)}}; }

bool is_valid_mcp_name(std::string_view name)
{
    if (name.empty() || name.size() > kMaxMcpNameBytes)
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || byte == '|';
    });
}

std::expected<void, SecretError> check_mcp_names(std::string_view server, std::optional<std::string_view> key)
{
    if (!is_valid_mcp_name(server))
        return std::unexpected(SecretError{SecretError::InvalidName{"server name"}});
    if (key && !is_valid_mcp_name(*key))
        return std::unexpected(SecretError{SecretError::InvalidName{"secret key"}});
    return {};
}

std::string mcp_secret_account(std::string_view server, std::string_view key) { return fmt::format("secret|{}|{}", server, key); }
std::string mcp_oauth_account(std::string_view server) { return fmt::format("oauth|{}", server); }
std::string cloud_provider_account(const platform::Uuid& credential) { return fmt::format("provider|{}", credential.to_string()); }
std::string cloud_volume_account(const platform::Uuid& volume, std::uint32_t version)
{
    return fmt::format("volume|{}|v{}", volume.to_string(), version);
}

// Reads a text item whose missing value is no value and whose other failures are Entry; bytes that
// are not UTF-8 are discarded as corrupt.
std::expected<std::optional<SecretString>, SecretError> read_text_item_or_none(const KeychainItem& item, std::string_view what)
{
    auto fetched = item.get_secret();
    if (!fetched) {
        if (fetched.error().kind == StoreFailureKind::NoEntry)
            return std::optional<SecretString>();
        return std::unexpected(entry_error(std::move(fetched).error()));
    }
    return read_keychain_secret(what, item, std::move(*fetched));
}

// Deletes an item; a missing item counts as deleted.
std::expected<void, StoreFailure> delete_or_missing(const KeychainItem& item)
{
    auto removed = item.delete_credential();
    if (!removed && removed.error().kind != StoreFailureKind::NoEntry)
        return removed;
    return {};
}

std::expected<void, SecretError> delete_entry_item(std::expected<KeychainItem, SecretError> item)
{
    if (!item)
        return std::unexpected(std::move(item).error());
    if (auto removed = delete_or_missing(*item); !removed)
        return std::unexpected(entry_error(std::move(removed).error()));
    return {};
}

} // namespace

SecretKey32::SecretKey32(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), m_bytes.begin()); }
SecretKey32::~SecretKey32() { secure_wipe(m_bytes.data(), m_bytes.size()); }
SecretKey32::SecretKey32(SecretKey32&& other) noexcept
    : m_bytes(other.m_bytes)
{
    secure_wipe(other.m_bytes.data(), other.m_bytes.size());
}
SecretKey32& SecretKey32::operator=(SecretKey32&& other) noexcept
{
    if (this != &other) {
        m_bytes = other.m_bytes;
        secure_wipe(other.m_bytes.data(), other.m_bytes.size());
    }
    return *this;
}

// Hosted account session.

std::expected<KeychainItem, SecretError> account_session_entry() { return keychain_entry(kAuthService, kAccountSessionAccount); }

std::expected<std::optional<SecretString>, SecretError> read_account_session()
{
    KeychainItem item = KV_TRY(account_session_entry());
    auto fetched = item.get_secret();
    if (!fetched) {
        if (fetched.error().kind == StoreFailureKind::NoEntry)
            return std::optional<SecretString>();
        return std::unexpected(unavailable(fmt::format("read session: {}", fetched.error().to_string())));
    }
    return read_keychain_secret("session", item, std::move(*fetched));
}

std::expected<void, SecretError> persist_account_session(std::string_view session_json)
{
    KeychainItem item = KV_TRY(account_session_entry());
    return write_keychain_secret(item, "persist session", session_json);
}

std::expected<void, SecretError> delete_account_session()
{
    KeychainItem item = KV_TRY(account_session_entry());
    if (auto removed = delete_or_missing(item); !removed)
        return std::unexpected(unavailable(fmt::format("delete session: {}", removed.error().to_string())));
    return {};
}

// OpenRouter key.

std::expected<KeychainItem, SecretError> openrouter_key_entry() { return keychain_entry(kProvidersService, kOpenRouterAccount); }

std::expected<SecretString, SecretError> read_openrouter_key()
{
    KeychainItem item = KV_TRY(openrouter_key_entry());
    auto key = item.get_password();
    if (!key)
        return std::unexpected(entry_error(std::move(key).error()));
    return std::move(*key);
}

std::expected<void, SecretError> store_openrouter_key(std::string_view key)
{
    if (key.empty() || key.size() > kMaxOpenRouterKeyBytes)
        return std::unexpected(SecretError{SecretError::OpenRouterKeyLength{key.size()}});
    KeychainItem item = KV_TRY(openrouter_key_entry());
    if (auto stored = item.set_password(key); !stored)
        return std::unexpected(entry_error(std::move(stored).error()));
    return {};
}

std::expected<void, SecretError> delete_openrouter_key() { return delete_entry_item(openrouter_key_entry()); }

std::expected<bool, SecretError> openrouter_key_present()
{
    KeychainItem item = KV_TRY(openrouter_key_entry());
    auto key = item.get_password();
    if (key)
        return true; // the fetched key is wiped as it goes out of scope here
    if (key.error().kind == StoreFailureKind::NoEntry)
        return false;
    return std::unexpected(entry_error(std::move(key).error()));
}

// MCP secrets and OAuth tokens.

std::expected<KeychainItem, SecretError> mcp_keychain_entry(std::string_view account) { return keychain_entry(kMcpService, account); }

std::expected<std::optional<SecretString>, SecretError> read_mcp_secret(std::string_view server, std::string_view key)
{
    KV_TRY(check_mcp_names(server, key));
    KeychainItem item = KV_TRY(mcp_keychain_entry(mcp_secret_account(server, key)));
    auto value = item.get_password();
    if (!value) {
        if (value.error().kind == StoreFailureKind::NoEntry)
            return std::optional<SecretString>();
        return std::unexpected(entry_error(std::move(value).error()));
    }
    return std::optional<SecretString>(std::move(*value));
}

std::expected<void, SecretError> store_mcp_secret(std::string_view server, std::string_view key, std::string_view value)
{
    KV_TRY(check_mcp_names(server, key));
    if (value.empty())
        return std::unexpected(SecretError{SecretError::EmptyValue{}});
    KeychainItem item = KV_TRY(mcp_keychain_entry(mcp_secret_account(server, key)));
    if (auto stored = item.set_password(value); !stored)
        return std::unexpected(entry_error(std::move(stored).error()));
    return {};
}

std::expected<void, SecretError> delete_mcp_secret(std::string_view server, std::string_view key)
{
    KV_TRY(check_mcp_names(server, key));
    return delete_entry_item(mcp_keychain_entry(mcp_secret_account(server, key)));
}

std::expected<std::optional<SecretString>, SecretError> read_mcp_oauth_tokens(std::string_view server)
{
    KV_TRY(check_mcp_names(server, std::nullopt));
    KeychainItem item = KV_TRY(mcp_keychain_entry(mcp_oauth_account(server)));
    return read_text_item_or_none(item, "MCP OAuth tokens");
}

std::expected<void, SecretError> persist_mcp_oauth_tokens(std::string_view server, std::string_view tokens_json)
{
    KV_TRY(check_mcp_names(server, std::nullopt));
    KeychainItem item = KV_TRY(mcp_keychain_entry(mcp_oauth_account(server)));
    return write_keychain_secret(item, "persist MCP OAuth tokens", tokens_json);
}

std::expected<void, SecretError> delete_mcp_oauth_tokens(std::string_view server)
{
    KV_TRY(check_mcp_names(server, std::nullopt));
    return delete_entry_item(mcp_keychain_entry(mcp_oauth_account(server)));
}

// Cloud items.

std::expected<KeychainItem, SecretError> cloud_keychain_entry(std::string_view account) { return keychain_entry(kCloudService, account); }

std::expected<std::optional<SecretString>, SecretError> read_cloud_provider_credential(const platform::Uuid& credential)
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(cloud_provider_account(credential)));
    return read_text_item_or_none(item, "Cloud secret");
}

std::expected<void, SecretError> store_cloud_provider_credential(const platform::Uuid& credential, std::string_view value)
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(cloud_provider_account(credential)));
    return write_keychain_secret(item, "Cloud provider credential", value);
}

std::expected<void, SecretError> delete_cloud_provider_credential(const platform::Uuid& credential)
{
    return delete_entry_item(cloud_keychain_entry(cloud_provider_account(credential)));
}

std::expected<std::optional<SecretBytes>, SecretError> read_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version)
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(cloud_volume_account(volume, version)));
    auto fetched = item.get_secret();
    if (!fetched) {
        if (fetched.error().kind == StoreFailureKind::NoEntry)
            return std::optional<SecretBytes>();
        return std::unexpected(entry_error(std::move(fetched).error()));
    }
    return std::optional<SecretBytes>(std::move(*fetched));
}

std::expected<void, SecretError> store_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version, const SecretKey32& key)
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(cloud_volume_account(volume, version)));
    if (auto stored = item.set_secret(key.bytes()); !stored)
        return std::unexpected(entry_error(std::move(stored).error()));
    return {};
}

std::expected<void, SecretError> delete_cloud_volume_key(const platform::Uuid& volume, std::uint32_t version)
{
    return delete_entry_item(cloud_keychain_entry(cloud_volume_account(volume, version)));
}

std::expected<std::optional<SecretString>, SecretError> read_cloud_pending_oauth()
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(kCloudPendingOauthAccount));
    return read_text_item_or_none(item, "Cloud secret");
}

std::expected<void, SecretError> store_cloud_pending_oauth(std::string_view value)
{
    KeychainItem item = KV_TRY(cloud_keychain_entry(kCloudPendingOauthAccount));
    return write_keychain_secret(item, "Cloud pending OAuth", value);
}

std::expected<void, SecretError> delete_cloud_pending_oauth() { return delete_entry_item(cloud_keychain_entry(kCloudPendingOauthAccount)); }

std::expected<void, SecretError> store_cloud_volume_conflict_key(const platform::Uuid& volume, std::uint32_t version,
                                                                 const platform::Uuid& conflict, const SecretKey32& key)
{
    std::string account = fmt::format("volume-conflict|{}|v{}|{}", volume.to_string(), version, conflict.to_string());
    KeychainItem item = KV_TRY(cloud_keychain_entry(account));
    if (auto stored = item.set_secret(key.bytes()); !stored)
        return std::unexpected(entry_error(std::move(stored).error()));
    return {};
}

// Relay pickle key.

std::expected<SecretKey32, SecretError> mint_relay_pickle_key(const KeychainItem& item)
{
    std::array<std::uint8_t, 32> fresh {};
    for (std::size_t filled = 0; filled < fresh.size();) {
        ssize_t count = ::getrandom(fresh.data() + filled, fresh.size() - filled, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            secure_wipe(fresh.data(), fresh.size());
            return std::unexpected(entry_error(StoreFailure{
                .kind = StoreFailureKind::Other, .text = fmt::format("could not read random bytes: {}", std::strerror(errno)), .limit = 0}));
        }
        filled += static_cast<std::size_t>(count);
    }
    SecretKey32 key(fresh);
    secure_wipe(fresh.data(), fresh.size());
    std::string encoded = platform::base64_encode(key.bytes());
    auto stored = item.set_password(encoded);
    secure_wipe(encoded);
    if (!stored)
        return std::unexpected(entry_error(std::move(stored).error()));
    return key;
}

std::expected<SecretKey32, SecretError> load_relay_pickle_key()
{
    KeychainItem item = KV_TRY(keychain_entry(kDeviceService, kRelayPickleKeyAccount));
    auto stored = item.get_password();
    if (!stored) {
        if (stored.error().kind == StoreFailureKind::NoEntry)
            return mint_relay_pickle_key(item);
        return std::unexpected(entry_error(std::move(stored).error()));
    }
    auto decoded = platform::base64_decode(stored->view());
    if (decoded && decoded->size() == 32) {
        SecretKey32 key(std::span<const std::uint8_t, 32>(decoded->data(), 32));
        secure_wipe(*decoded);
        return key;
    }
    if (decoded)
        secure_wipe(*decoded);
    platform::log::warn(kLogTarget,
                        "stored relay pickle key is corrupt (not 32 base64 bytes); reminting — paired companions must re-pair and retained unsupported Cloud quarantine records are no longer decryptable");
    return mint_relay_pickle_key(item);
}

} // namespace redozuv_ivadidad::keyring
