#include "redozuv_ivadidad/keyring/memory_store.h"

namespace redozuv_ivadidad::keyring {

MemoryCredentialStore::MemoryCredentialStore(std::optional<std::uint32_t> limit)
    : m_limit(limit)
{
}

MemoryCredentialStore::~MemoryCredentialStore()
{
    m_items.with_lock([](auto& items) {
        for (auto& [key, value] : items)
            secure_wipe(value);
    });
}

std::expected<void, StoreFailure> MemoryCredentialStore::open_item(const ItemAddress&) { return {}; }

std::expected<void, StoreFailure> MemoryCredentialStore::store(const ItemAddress& address, std::span<const std::uint8_t> value, ValueForm)
{
    if (m_limit && value.size() > *m_limit)
        return std::unexpected(StoreFailure{.kind = StoreFailureKind::TooLong, .text = {}, .limit = *m_limit});
    std::vector<std::uint8_t> copy(value.begin(), value.end());
    m_items.with_lock([&](auto& items) {
        auto& slot = items[Key(address.service, address.account)];
        secure_wipe(slot);
        slot = std::move(copy);
    });
    return {};
}

std::expected<SecretBytes, StoreFailure> MemoryCredentialStore::fetch(const ItemAddress& address)
{
    std::optional<SecretBytes> found = m_items.with_lock([&](auto& items) -> std::optional<SecretBytes> {
        auto item = items.find(Key(address.service, address.account));
        if (item == items.end())
            return std::nullopt;
        return SecretBytes::copy_of(item->second);
    });
    if (!found)
        return std::unexpected(StoreFailure{.kind = StoreFailureKind::NoEntry, .text = {}, .limit = 0});
    return std::move(*found);
}

std::expected<void, StoreFailure> MemoryCredentialStore::remove(const ItemAddress& address)
{
    bool removed = m_items.with_lock([&](auto& items) {
        auto item = items.find(Key(address.service, address.account));
        if (item == items.end())
            return false;
        secure_wipe(item->second);
        items.erase(item);
        return true;
    });
    if (!removed)
        return std::unexpected(StoreFailure{.kind = StoreFailureKind::NoEntry, .text = {}, .limit = 0});
    return {};
}

} // namespace redozuv_ivadidad::keyring
