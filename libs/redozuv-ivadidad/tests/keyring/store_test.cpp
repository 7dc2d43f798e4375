// The store layer's own rules, over the in-memory store: selection once per process, the write
// refusals, and the discarding of values that are not text. No D-Bus here.
#include "redozuv_ivadidad/keyring/memory_store.h"
#include "redozuv_ivadidad/keyring/store.h"

#include <gtest/gtest.h>

namespace redozuv_ivadidad::keyring {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

TEST(KeyringStore, SelectionRetriesAfterFailureAndThenStays)
{
    int attempts = 0;
    auto memory = std::make_shared<MemoryCredentialStore>();
    StoreSelection selection([&]() -> std::expected<std::shared_ptr<CredentialStore>, StoreFailure> {
        if (++attempts == 1)
            return std::unexpected(StoreFailure{.kind = StoreFailureKind::Other, .text = "no Secret Service on the bus"});
        return memory;
    });
    auto first = keychain_entry(selection, kProvidersService, "openrouter");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), SecretErrorKind::Unavailable);
    EXPECT_TRUE(first.error().to_string().starts_with("OS keychain not available: ")) << first.error().to_string();
    EXPECT_NE(first.error().to_string().find("no Secret Service on the bus"), std::string::npos);

    ASSERT_TRUE(keychain_entry(selection, kProvidersService, "openrouter"));
    ASSERT_TRUE(keychain_entry(selection, kProvidersService, "openrouter"));
    EXPECT_EQ(attempts, 2) << "selected once, then kept";
    EXPECT_FALSE(selection.install(std::make_shared<MemoryCredentialStore>())) << "never replaced";
}

TEST(KeyringStore, AStoreInstalledFirstIsUsedAsItIs)
{
    bool created = false;
    StoreSelection selection([&]() -> std::expected<std::shared_ptr<CredentialStore>, StoreFailure> {
        created = true;
        return std::make_shared<MemoryCredentialStore>();
    });
    auto installed = std::make_shared<MemoryCredentialStore>();
    ASSERT_TRUE(selection.install(installed));
    auto item = keychain_entry(selection, kMcpService, "secret|a|b");
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->set_password("value"));
    EXPECT_EQ(installed->fetch({std::string(kMcpService), "secret|a|b"})->as_text(), "value");
    EXPECT_FALSE(created);
}

TEST(KeyringStore, WriteRefusalsAndLimits)
{
    StoreSelection selection([]() -> std::expected<std::shared_ptr<CredentialStore>, StoreFailure> {
        return std::make_shared<MemoryCredentialStore>(std::uint32_t{8});
    });
    auto item = keychain_entry(selection, kAuthService, "session.v1");
    ASSERT_TRUE(item);
    ASSERT_TRUE(write_keychain_secret(*item, "persist session", "previous"));

    auto empty = write_keychain_secret(*item, "persist session", std::string_view());
    EXPECT_EQ(empty.error().to_string(), "MCP secret value must not be empty");
    EXPECT_EQ(item->get_secret()->as_text(), "previous") << "the item keeps its previous value";

    auto too_large = write_keychain_secret(*item, "persist session", "123456789");
    EXPECT_EQ(too_large.error().to_string(), "persist session: 9 bytes exceeds the 8 this OS keychain accepts per credential");

    EXPECT_EQ(secret_error_text(std::move(too_large).error()).code, SettingsIpcCode::Keychain);
    EXPECT_EQ(std::move(empty).error().into_ipc_error(), (AccountIpcError{AccountIpcCode::Keychain, "MCP secret value must not be empty"}));
}

TEST(KeyringStore, ValuesThatAreNotTextAreDiscarded)
{
    StoreSelection selection([]() -> std::expected<std::shared_ptr<CredentialStore>, StoreFailure> {
        return std::make_shared<MemoryCredentialStore>();
    });
    auto item = keychain_entry(selection, kAuthService, "session.v1");
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->set_secret(bytes_of("\xFF\xFE")));
    EXPECT_FALSE(read_keychain_secret("session", *item, std::move(*item->get_secret())));
    EXPECT_EQ(item->get_secret().error().kind, StoreFailureKind::NoEntry) << "the corrupt item is deleted";

    ASSERT_TRUE(item->set_secret(bytes_of("{\"ok\":true}")));
    EXPECT_EQ(read_keychain_secret("session", *item, std::move(*item->get_secret()))->view(), "{\"ok\":true}");
}

TEST(KeyringStore, SecretBuffersMoveAndWipe)
{
    SecretString secret = SecretString::copy_of("short");
    SecretString moved = std::move(secret);
    EXPECT_EQ(moved.view(), "short");
    EXPECT_TRUE(secret.empty()); // NOLINT(bugprone-use-after-move): the moved-from buffer is wiped and empty
    std::string text = "hunter2";
    secure_wipe(text);
    EXPECT_TRUE(text.empty());
}

} // namespace
} // namespace redozuv_ivadidad::keyring
