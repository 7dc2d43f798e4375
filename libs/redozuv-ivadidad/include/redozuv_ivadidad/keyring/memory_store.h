// A credential store that keeps items in process memory, for embedding programs and tests of code
// that only passes secrets through. The real store is the Secret Service; this one never persists
// anything. Safe to use from any thread.
#pragma once

#include "redozuv_ivadidad/keyring/store.h"

#include <platform/guarded.h>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace redozuv_ivadidad::keyring {

class MemoryCredentialStore final : public CredentialStore {
public:
    // `limit` makes values longer than it fail as TooLong, like a store with a per-item cap.
    explicit MemoryCredentialStore(std::optional<std::uint32_t> limit = std::nullopt);
    ~MemoryCredentialStore() override;

    [[nodiscard]] std::expected<void, StoreFailure> open_item(const ItemAddress& address) override;
    [[nodiscard]] std::expected<void, StoreFailure> store(const ItemAddress& address, std::span<const std::uint8_t> value,
                                                          ValueForm form) override;
    [[nodiscard]] std::expected<SecretBytes, StoreFailure> fetch(const ItemAddress& address) override;
    [[nodiscard]] std::expected<void, StoreFailure> remove(const ItemAddress& address) override;

private:
    using Key = std::pair<std::string, std::string>;
    std::optional<std::uint32_t> m_limit;
    platform::Guarded<std::map<Key, std::vector<std::uint8_t>>> m_items;
};

} // namespace redozuv_ivadidad::keyring
