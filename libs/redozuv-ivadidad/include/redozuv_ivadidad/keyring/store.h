// The one layer through which every secret reaches the OS keychain.
//
// An item is addressed by a service and an account (the Secret Service attributes `service` and
// `username`). One credential store is selected per process on the first keychain operation and
// never replaced: a store an embedding program installed beforehand is used as it is, otherwise the
// freedesktop Secret Service on the session bus. There is no fallback store: secrets never go to a
// file.
//
// Every call is synchronous and blocks the calling thread for its D-Bus round trips; any thread may
// call. Only store selection takes a lock. Nothing is cached between operations: each opens its item
// anew. Secret values are handed out in buffers that are wiped when dropped.
#pragma once

#include "redozuv_ivadidad/ipc_error.h"
#include "redozuv_ivadidad/secret.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace redozuv_ivadidad::keyring {

inline constexpr std::string_view kProvidersService = "kestrovin-providers";
inline constexpr std::string_view kAuthService = "kestrovin-auth";
inline constexpr std::string_view kMcpService = "kestrovin-mcp";
inline constexpr std::string_view kCloudService = "kestrovin-cloud";
inline constexpr std::string_view kDeviceService = "kestrovin-device";

enum class StoreFailureKind : std::uint8_t { NoEntry, TooLong, Other };

// A failure of the credential store itself.
struct StoreFailure {
    StoreFailureKind kind = StoreFailureKind::Other;
    std::string text;         // the store's own words (Other)
    std::uint32_t limit = 0;  // the store's per-item limit in bytes (TooLong)
    [[nodiscard]] std::string to_string() const;
};

struct ItemAddress {
    std::string service;
    std::string account;
};

// Whether a value is handed to the store as bytes or through its text operations.
enum class ValueForm : std::uint8_t { Bytes, Text };

// A place secrets can be kept. Implementations: the Secret Service (the real one), and an in-memory
// store (memory_store.h) for programs and tests that only pass secrets through.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Checks that the address can name an item at all ("opening" the item).
    [[nodiscard]] virtual std::expected<void, StoreFailure> open_item(const ItemAddress& address) = 0;
    // Replaces the item's value (creating the item), labelled "keyring:<account>@<service>".
    [[nodiscard]] virtual std::expected<void, StoreFailure> store(const ItemAddress& address, std::span<const std::uint8_t> value,
                                                                  ValueForm form) = 0;
    // The stored bytes; NoEntry when there is no such item.
    [[nodiscard]] virtual std::expected<SecretBytes, StoreFailure> fetch(const ItemAddress& address) = 0;
    // Deletes the item; NoEntry when there is no such item.
    [[nodiscard]] virtual std::expected<void, StoreFailure> remove(const ItemAddress& address) = 0;
};

enum class SecretErrorKind : std::uint8_t { Unavailable, Entry, TooLarge, OpenRouterKeyLength, InvalidName, EmptyValue };

struct SecretError {
    struct Unavailable {
        std::string text;
    };
    struct Entry {
        StoreFailure failure;
    };
    struct TooLarge {
        std::string label;
        std::uint64_t size = 0;
        std::uint32_t limit = 0;
    };
    struct OpenRouterKeyLength {
        std::size_t length = 0;
    };
    struct InvalidName {
        std::string what; // "server name" or "secret key"
    };
    struct EmptyValue {};

    std::variant<Unavailable, Entry, TooLarge, OpenRouterKeyLength, InvalidName, EmptyValue> detail;

    [[nodiscard]] SecretErrorKind kind() const { return static_cast<SecretErrorKind>(detail.index()); }
    [[nodiscard]] std::string to_string() const;
    // True for an Entry error wrapping the store's "no such item".
    [[nodiscard]] bool is_missing_item() const;
    // The account command error: code `keychain`, the display text as message.
    [[nodiscard]] AccountIpcError into_ipc_error() &&;
};

inline constexpr std::size_t kMaxOpenRouterKeyBytes = 512;

// The settings command error: code `keychain`, the display text as message, nothing else set.
[[nodiscard]] SettingsIpcError secret_error_text(SecretError error);

// An item of the selected store, opened for one operation.
class KeychainItem {
public:
    KeychainItem(std::shared_ptr<CredentialStore> store, ItemAddress address);

    [[nodiscard]] const ItemAddress& address() const { return m_address; }
    [[nodiscard]] std::expected<void, StoreFailure> set_secret(std::span<const std::uint8_t> value) const;
    [[nodiscard]] std::expected<void, StoreFailure> set_password(std::string_view value) const;
    [[nodiscard]] std::expected<SecretBytes, StoreFailure> get_secret() const;
    // A stored value that is not UTF-8 is an Other failure here.
    [[nodiscard]] std::expected<SecretString, StoreFailure> get_password() const;
    [[nodiscard]] std::expected<void, StoreFailure> delete_credential() const;

private:
    std::shared_ptr<CredentialStore> m_store;
    ItemAddress m_address;
};

// The once-per-process choice of store. `process_store_selection` is the one the system uses;
// separate instances exist for tests of the selection rules.
class StoreSelection {
public:
    using Factory = std::function<std::expected<std::shared_ptr<CredentialStore>, StoreFailure>()>;

    explicit StoreSelection(Factory create_default_store);
    StoreSelection(const StoreSelection&) = delete;
    StoreSelection& operator=(const StoreSelection&) = delete;

    // Installs the store as the process default unless one is installed already; false then.
    bool install(std::shared_ptr<CredentialStore> store);
    // The installed store, creating the default one on first use. A failed creation leaves nothing
    // behind, so the next call tries again.
    [[nodiscard]] std::expected<std::shared_ptr<CredentialStore>, SecretError> ensure_selected();

private:
    Factory m_create_default_store;
    std::mutex m_mutex;
    std::atomic<bool> m_selected {false};
    std::shared_ptr<CredentialStore> m_store; // written once under m_mutex, before m_selected is set
};

[[nodiscard]] StoreSelection& process_store_selection();
// For embedding programs: a store installed before the first keychain operation is used instead of
// the Secret Service. False when a store is already in place.
bool install_default_credential_store(std::shared_ptr<CredentialStore> store);

// Creates a store over the freedesktop Secret Service on the session bus.
[[nodiscard]] std::expected<std::shared_ptr<CredentialStore>, StoreFailure> create_secret_service_store();

// Selects the store if needed and opens the item. Failures are Unavailable.
[[nodiscard]] std::expected<KeychainItem, SecretError> keychain_entry(std::string_view service, std::string_view account);
// The same against a given selection (tests of the selection rules).
[[nodiscard]] std::expected<KeychainItem, SecretError> keychain_entry(StoreSelection& selection, std::string_view service,
                                                                      std::string_view account);

// Stores a non-empty value as bytes; `label` names the caller's operation in error texts.
[[nodiscard]] std::expected<void, SecretError> write_keychain_secret(const KeychainItem& item, std::string_view label,
                                                                     std::span<const std::uint8_t> value);
[[nodiscard]] std::expected<void, SecretError> write_keychain_secret(const KeychainItem& item, std::string_view label,
                                                                     std::string_view value);

// Turns fetched bytes into text; bytes that are not UTF-8 are wiped, logged with `what`, deleted
// from the keychain and reported as no value.
[[nodiscard]] std::optional<SecretString> read_keychain_secret(std::string_view what, const KeychainItem& item, SecretBytes fetched);

} // namespace redozuv_ivadidad::keyring
