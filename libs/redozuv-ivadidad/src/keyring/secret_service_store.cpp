// The credential store over the freedesktop Secret Service (libsecret, session D-Bus).
//
// Items carry exactly the two attributes `service` and `username`; no schema name is recorded, so
// items written by other clients with the same two attributes are found too. Values travel over the
// session libsecret negotiates (encrypted where the service offers it). libsecret's synchronous calls
// run their own main context, so any thread may call.

#include "redozuv_ivadidad/keyring/store.h"

#include "platform/utf8.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace redozuv_ivadidad::keyring {

namespace {

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;

struct ValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

StoreFailure failure_from(GError* raw_error, std::string_view step)
{
    ErrorPtr error(raw_error);
    return StoreFailure{
        .kind = StoreFailureKind::Other,
        .text = fmt::format("{}: {}", step, error ? error->message : "unknown Secret Service failure"),
        .limit = 0,
    };
}

AttributesPtr attributes_of(const ItemAddress& address)
{
    // The table borrows the strings: it lives only for the call that uses it.
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(address.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("username"), const_cast<char*>(address.account.c_str()));
    return table;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(SecretService* service)
        : m_service(service)
    {
    }
    ~SecretServiceStore() override { g_object_unref(m_service); }
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::expected<void, StoreFailure> open_item(const ItemAddress& address) override
    {
        // D-Bus strings are UTF-8 without NUL; an address that is not cannot name an item.
        for (const std::string* part : {&address.service, &address.account})
            if (!platform::is_valid_utf8(*part) || part->find('\0') != std::string::npos)
                return std::unexpected(StoreFailure{
                    .kind = StoreFailureKind::Other, .text = "the item's service and account must be UTF-8 text without NUL", .limit = 0});
        return {};
    }

    std::expected<void, StoreFailure> store(const ItemAddress& address, std::span<const std::uint8_t> value, ValueForm form) override
    {
        AttributesPtr attributes = attributes_of(address);
        std::string label = fmt::format("keyring:{}@{}", address.account, address.service);
        // secret_value_new copies the bytes into libsecret's own wiped memory.
        ValuePtr secret(secret_value_new(reinterpret_cast<const gchar*>(value.data()), static_cast<gssize>(value.size()),
                                         form == ValueForm::Text ? "text/plain" : "application/octet-stream"));
        GError* error = nullptr;
        if (!secret_service_store_sync(m_service, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
                                       nullptr, &error))
            return std::unexpected(failure_from(error, "Secret Service refused to store the item"));
        return {};
    }

    std::expected<SecretBytes, StoreFailure> fetch(const ItemAddress& address) override
    {
        AttributesPtr attributes = attributes_of(address);
        GError* error = nullptr;
        ValuePtr secret(secret_service_lookup_sync(m_service, nullptr, attributes.get(), nullptr, &error));
        if (error != nullptr)
            return std::unexpected(failure_from(error, "Secret Service lookup failed"));
        if (!secret)
            return std::unexpected(StoreFailure{.kind = StoreFailureKind::NoEntry, .text = {}, .limit = 0});
        gsize length = 0;
        const gchar* bytes = secret_value_get(secret.get(), &length);
        return SecretBytes::copy_of({reinterpret_cast<const std::uint8_t*>(bytes), length});
    }

    std::expected<void, StoreFailure> remove(const ItemAddress& address) override
    {
        AttributesPtr attributes = attributes_of(address);
        GError* error = nullptr;
        gboolean removed = secret_service_clear_sync(m_service, nullptr, attributes.get(), nullptr, &error);
        if (error != nullptr)
            return std::unexpected(failure_from(error, "Secret Service refused to delete the item"));
        if (!removed)
            return std::unexpected(StoreFailure{.kind = StoreFailureKind::NoEntry, .text = {}, .limit = 0});
        return {};
    }

private:
    SecretService* m_service;
};

} // namespace

std::expected<std::shared_ptr<CredentialStore>, StoreFailure> create_secret_service_store()
{
    GError* error = nullptr;
    // Opening the session is a real round trip: a bus without a Secret Service fails here, at
    // selection, rather than at the first item.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr)
        return std::unexpected(failure_from(error, "could not reach the Secret Service on the session bus"));
    return std::make_shared<SecretServiceStore>(service);
}

} // namespace redozuv_ivadidad::keyring
