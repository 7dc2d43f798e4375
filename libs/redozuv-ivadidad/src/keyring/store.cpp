#include "redozuv_ivadidad/keyring/store.h"

#include "platform/utf8.h"

#include <platform/log.h>

#include <fmt/format.h>

namespace redozuv_ivadidad::keyring {

namespace {

constexpr std::string_view kLogTarget = "redozuv_ivadidad::keyring::store";

SecretError unavailable(std::string text) { return SecretError{SecretError::Unavailable{std::move(text)}}; }

std::span<const std::uint8_t> as_bytes(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string StoreFailure::to_string() const
{
    switch (kind) {
    case StoreFailureKind::NoEntry:
        return "no matching entry found in the keychain";
    case StoreFailureKind::TooLong:
        return fmt::format("the value is longer than the {} bytes the keychain accepts", limit);
    case StoreFailureKind::Other:
        return text;
    }
    return text;
}

std::string SecretError::to_string() const
{
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, Unavailable>)
                return fmt::format("OS keychain not available: {}", d.text);
            else if constexpr (std::is_same_v<T, Entry>)
                return fmt::format("keychain entry error: {}", d.failure.to_string());
            else if constexpr (std::is_same_v<T, TooLarge>)
                return fmt::format("{}: {} bytes exceeds the {} this OS keychain accepts per credential", d.label, d.size, d.limit);
            else if constexpr (std::is_same_v<T, OpenRouterKeyLength>)
                return fmt::format("OpenRouter API key length {} is out of range (must be 1..={} bytes)", d.length, kMaxOpenRouterKeyBytes);
            else if constexpr (std::is_same_v<T, InvalidName>)
                return fmt::format("MCP {} is invalid (empty, too long, or contains a forbidden character)", d.what);
            else
                return "MCP secret value must not be empty";
        },
        detail);
}

bool SecretError::is_missing_item() const
{
    const auto* entry = std::get_if<Entry>(&detail);
    return entry != nullptr && entry->failure.kind == StoreFailureKind::NoEntry;
}

AccountIpcError SecretError::into_ipc_error() &&
{
    return AccountIpcError{.code = AccountIpcCode::Keychain, .message = to_string()};
}

SettingsIpcError secret_error_text(SecretError error)
{
    return SettingsIpcError{
        .code = SettingsIpcCode::Keychain, .message = error.to_string(), .role = std::nullopt, .binding_code = std::nullopt, .provider = std::nullopt};
}

KeychainItem::KeychainItem(std::shared_ptr<CredentialStore> store, ItemAddress address)
    : m_store(std::move(store))
    , m_address(std::move(address))
{
}

std::expected<void, StoreFailure> KeychainItem::set_secret(std::span<const std::uint8_t> value) const
{
    return m_store->store(m_address, value, ValueForm::Bytes);
}

std::expected<void, StoreFailure> KeychainItem::set_password(std::string_view value) const
{
    return m_store->store(m_address, as_bytes(value), ValueForm::Text);
}

std::expected<SecretBytes, StoreFailure> KeychainItem::get_secret() const { return m_store->fetch(m_address); }

std::expected<SecretString, StoreFailure> KeychainItem::get_password() const
{
    auto fetched = m_store->fetch(m_address);
    if (!fetched)
        return std::unexpected(std::move(fetched).error());
    if (!platform::is_valid_utf8(fetched->as_text()))
        return std::unexpected(StoreFailure{.kind = StoreFailureKind::Other, .text = "the stored value is not valid UTF-8 text", .limit = 0});
    return SecretString::copy_of(fetched->as_text());
}

std::expected<void, StoreFailure> KeychainItem::delete_credential() const { return m_store->remove(m_address); }

StoreSelection::StoreSelection(Factory create_default_store)
    : m_create_default_store(std::move(create_default_store))
{
}

bool StoreSelection::install(std::shared_ptr<CredentialStore> store)
{
    std::lock_guard lock(m_mutex);
    if (m_store)
        return false;
    m_store = std::move(store);
    m_selected.store(true, std::memory_order_release);
    return true;
}

std::expected<std::shared_ptr<CredentialStore>, SecretError> StoreSelection::ensure_selected()
{
    if (m_selected.load(std::memory_order_acquire)) {
        // Once selected the store never changes, but it is read under the lock all the same: the
        // pointer copy must not race the single write.
        std::lock_guard lock(m_mutex);
        return m_store;
    }
    std::lock_guard lock(m_mutex);
    if (m_store) {
        m_selected.store(true, std::memory_order_release);
        return m_store;
    }
    auto created = m_create_default_store();
    if (!created)
        return std::unexpected(unavailable(fmt::format("could not select the keychain store: {}", created.error().to_string())));
    m_store = std::move(*created);
    m_selected.store(true, std::memory_order_release);
    return m_store;
}

StoreSelection& process_store_selection()
{
    static StoreSelection selection(create_secret_service_store);
    return selection;
}

bool install_default_credential_store(std::shared_ptr<CredentialStore> store)
{
    return process_store_selection().install(std::move(store));
}

std::expected<KeychainItem, SecretError> keychain_entry(std::string_view service, std::string_view account)
{
    return keychain_entry(process_store_selection(), service, account);
}

std::expected<KeychainItem, SecretError> keychain_entry(StoreSelection& selection, std::string_view service, std::string_view account)
{
    auto store = selection.ensure_selected();
    if (!store)
        return std::unexpected(std::move(store).error());
    ItemAddress address{.service = std::string(service), .account = std::string(account)};
    if (auto opened = (*store)->open_item(address); !opened)
        return std::unexpected(unavailable(
            fmt::format("could not open the keychain item {} / {}: {}", service, account, opened.error().to_string())));
    return KeychainItem(std::move(*store), std::move(address));
}

std::expected<void, SecretError> write_keychain_secret(const KeychainItem& item, std::string_view label, std::span<const std::uint8_t> value)
{
    if (value.empty())
        return std::unexpected(SecretError{SecretError::EmptyValue{}});
    auto stored = item.set_secret(value);
    if (stored)
        return {};
    const StoreFailure& failure = stored.error();
    if (failure.kind == StoreFailureKind::TooLong)
        return std::unexpected(SecretError{SecretError::TooLarge{.label = std::string(label), .size = value.size(), .limit = failure.limit}});
    return std::unexpected(unavailable(fmt::format("{}: {}", label, failure.to_string())));
}

std::expected<void, SecretError> write_keychain_secret(const KeychainItem& item, std::string_view label, std::string_view value)
{
    return write_keychain_secret(item, label, as_bytes(value));
}

std::optional<SecretString> read_keychain_secret(std::string_view what, const KeychainItem& item, SecretBytes fetched)
{
    if (platform::is_valid_utf8(fetched.as_text()))
        return SecretString::copy_of(fetched.as_text());
    {
        // Wiped before anything else happens: the buffer's destructor zeroes it.
        SecretBytes discarded = std::move(fetched);
    }
    platform::log::warn(kLogTarget, "stored blob is not valid UTF-8 (corrupt, or written by an older encoding); discarding it and reporting no entry",
                        {{"what", what}});
    (void)item.delete_credential();
    return std::nullopt;
}

} // namespace redozuv_ivadidad::keyring
