#include "zerudur_crypto/identity.h"

#include "olm/olm_engine.h"

#include "platform/codec/field_table.h"

namespace zerudur_crypto {
namespace {

namespace codec = platform::codec;

// The persisted form; the account text is the Olm library's encrypted pickle.
struct IdentityPickle {
    DeviceId device_id;
    std::string account;
};

constexpr auto kIdentityPickleTable = codec::record<IdentityPickle>("struct IdentityPickle",
    codec::required("device_id", &IdentityPickle::device_id, codec::UuidCodec<DeviceId> {}),
    codec::required("account", &IdentityPickle::account, codec::kString));
constexpr codec::RecordCodec kIdentityPickle { &kIdentityPickleTable };

} // namespace

std::string IdentityPickleError::to_string() const
{
    if (kind == IdentityPickleErrorKind::Malformed)
        return "malformed identity pickle: " + detail;
    return "account unpickle failed: " + detail;
}

DeviceIdentity::DeviceIdentity(olm::AccountPtr account, DeviceId device_id)
    : m_account(std::move(account))
    , m_device_id(device_id)
{
    auto keys = olm::identity_keys(*m_account);
    m_signing_key = keys.ed25519;
    m_exchange_key = keys.curve25519;
}

DeviceIdentity::DeviceIdentity(DeviceIdentity&&) noexcept = default;
DeviceIdentity& DeviceIdentity::operator=(DeviceIdentity&&) noexcept = default;
DeviceIdentity::~DeviceIdentity() = default;

DeviceIdentity DeviceIdentity::generate()
{
    return DeviceIdentity(olm::create_account(), DeviceId { platform::new_uuid_v7() });
}

DeviceIdentity DeviceIdentity::from_random_for_testing(std::span<const std::uint8_t, 64> random, DeviceId device_id)
{
    return DeviceIdentity(olm::create_account_from_random(random), device_id);
}

std::expected<DeviceIdentity, IdentityPickleError> DeviceIdentity::from_pickle(std::string_view text, PickleKey key)
{
    auto parsed = codec::decode_whole_text(text, kIdentityPickle);
    if (!parsed)
        return std::unexpected(IdentityPickleError { IdentityPickleErrorKind::Malformed, parsed.error().to_string() });
    auto account = olm::unpickle_account(parsed->account, key);
    if (!account)
        return std::unexpected(IdentityPickleError { IdentityPickleErrorKind::Unpickle, account.error().reason });
    return DeviceIdentity(std::move(*account), parsed->device_id);
}

std::string DeviceIdentity::to_pickle(PickleKey key) const
{
    IdentityPickle pickle { m_device_id, olm::pickle_account(*m_account, key) };
    return codec::encode_to_text(pickle, kIdentityPickle);
}

PublicKeyBytes DeviceIdentity::mint_one_time_key()
{
    return olm::generate_one_time_key(*m_account);
}

SignatureBytes DeviceIdentity::sign(std::span<const std::uint8_t> message) const
{
    return olm::sign(*m_account, message);
}

} // namespace zerudur_crypto
