#include "zerudur_crypto/transcripts.h"

#include "primitives.h"

#include "platform/hex.h"
#include "platform/sha.h"
#include "platform/try.h"

namespace zerudur_crypto {
namespace {

// Appends fixed-width fields after the tag and its zero byte.
class TranscriptBuilder {
public:
    TranscriptBuilder(std::string_view tag, std::size_t field_bytes)
    {
        m_bytes.reserve(tag.size() + 1 + field_bytes);
        m_bytes.insert(m_bytes.end(), tag.begin(), tag.end());
        m_bytes.push_back(0x00);
    }

    TranscriptBuilder& bytes(std::span<const std::uint8_t> field)
    {
        m_bytes.insert(m_bytes.end(), field.begin(), field.end());
        return *this;
    }
    TranscriptBuilder& uuid(const platform::Uuid& id) { return bytes(id.bytes); }
    TranscriptBuilder& u64(std::uint64_t value)
    {
        for (int shift = 56; shift >= 0; shift -= 8)
            m_bytes.push_back(static_cast<std::uint8_t>(value >> shift));
        return *this;
    }

    [[nodiscard]] Transcript finish() { return std::move(m_bytes); }

private:
    Transcript m_bytes;
};

std::string sign_text(const DeviceIdentity& identity, const Transcript& transcript)
{
    return signature_to_base64(identity.sign(transcript));
}

} // namespace

Transcript relay_auth_transcript(std::span<const std::uint8_t, 32> nonce, const AccountId& account, const DeviceId& device)
{
    return TranscriptBuilder(kRelayAuthTag, 64).bytes(nonce).uuid(account.value).uuid(device.value).finish();
}

Transcript device_cert_transcript(const AccountId& account, const DeviceId& device, const PublicKeyBytes& signing_key,
    const PublicKeyBytes& exchange_key)
{
    return TranscriptBuilder(kDeviceCertTag, 96).uuid(account.value).uuid(device.value).bytes(signing_key).bytes(exchange_key).finish();
}

Transcript guest_hello_transcript(const AccountId& account, const DeviceId& device, const PublicKeyBytes& exchange_key,
    const PublicKeyBytes& signing_key)
{
    return TranscriptBuilder(kGuestHelloTag, 96).uuid(account.value).uuid(device.value).bytes(exchange_key).bytes(signing_key).finish();
}

Transcript device_revoke_transcript(const AccountId& account, const DeviceId& device)
{
    return TranscriptBuilder(kDeviceRevokeTag, 32).uuid(account.value).uuid(device.value).finish();
}

Transcript account_delete_transcript(const AccountId& account)
{
    return TranscriptBuilder(kAccountDeleteTag, 16).uuid(account.value).finish();
}

Transcript cloud_device_role_transcript(std::span<const std::uint8_t> binding_bytes)
{
    return TranscriptBuilder(kCloudDeviceRoleTag, binding_bytes.size()).bytes(binding_bytes).finish();
}

Transcript pair_intent_transcript(const PairIntentFields& fields)
{
    return TranscriptBuilder(kPairIntentTag, 304)
        .uuid(fields.account.value)
        .uuid(fields.rendezvous)
        .uuid(fields.host_device.value)
        .bytes(fields.host_signing_key)
        .bytes(fields.hello_digest)
        .uuid(fields.record_device.value)
        .bytes(fields.record_signing_key)
        .bytes(fields.record_exchange_key)
        .uuid(fields.certificate_signer.value)
        .bytes(fields.certificate_signature)
        .bytes(fields.welcome_digest)
        .finish();
}

Digest pair_intent_digest(const PairIntentFields& fields)
{
    return platform::sha256(pair_intent_transcript(fields));
}

std::expected<RoleBindingBytes, FixedBase64Error> cloud_role_binding_bytes(const CloudDeviceRoleBindingV1& binding)
{
    PublicKeyBytes signing_key = KV_TRY(decode_base64_key(binding.subject_signing_key));
    PublicKeyBytes exchange_key = KV_TRY(decode_base64_key(binding.subject_exchange_key));
    RoleBindingBytes out { .bytes = {}, .account_id = binding.account_id, .issuer_device_id = binding.issuer_device_id };
    auto& bytes = out.bytes;
    bytes.reserve(137);
    auto append = [&bytes](std::span<const std::uint8_t> field) { bytes.insert(bytes.end(), field.begin(), field.end()); };
    append(binding.account_id.value.bytes);
    append(binding.issuer_device_id.value.bytes);
    append(binding.subject_device_id.value.bytes);
    append(signing_key);
    append(exchange_key);
    if (const auto* box = std::get_if<CloudBoxRole>(&binding.role)) {
        bytes.push_back(1);
        append(box->logical_box_id.bytes);
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<std::uint8_t>(box->generation >> shift));
    } else {
        bytes.push_back(0);
    }
    return out;
}

std::string sign_relay_auth(const DeviceIdentity& identity, std::span<const std::uint8_t, 32> nonce, const AccountId& account)
{
    return sign_text(identity, relay_auth_transcript(nonce, account, identity.device_id()));
}

std::expected<DeviceCertificate, PeerKeyError> certify_device(const DeviceIdentity& identity, const AccountId& account,
    const DeviceId& subject, std::string_view signing_key_text, std::string_view exchange_key_text)
{
    auto signing_key = decode_base64_key(signing_key_text);
    if (!signing_key)
        return std::unexpected(PeerKeyError { PeerKeyErrorKind::Undecodable, signing_key.error() });
    PublicKeyBytes exchange_key = KV_TRY(decode_exchange_key(exchange_key_text));
    return DeviceCertificate {
        .signer_device_id = identity.device_id(),
        .signature = sign_text(identity, device_cert_transcript(account, subject, *signing_key, exchange_key)),
    };
}

DeviceCertificate sign_device_revocation(const DeviceIdentity& identity, const AccountId& account, const DeviceId& revoked)
{
    return DeviceCertificate { identity.device_id(), sign_text(identity, device_revoke_transcript(account, revoked)) };
}

DeviceCertificate sign_account_deletion(const DeviceIdentity& identity, const AccountId& account)
{
    return DeviceCertificate { identity.device_id(), sign_text(identity, account_delete_transcript(account)) };
}

std::string sign_cloud_device_role(const DeviceIdentity& identity, const RoleBindingBytes& binding)
{
    return sign_text(identity, cloud_device_role_transcript(binding.bytes));
}

bool verify_transcript_signature(const PublicKeyBytes& signing_key, const SignatureBytes& signature, std::span<const std::uint8_t> transcript)
{
    return primitives::acceptable_ed25519_key(signing_key) && primitives::verify_ed25519_strict(signature, transcript, signing_key);
}

RoleProofCheck verify_cloud_device_role(std::string_view issuer_signing_key_text, std::span<const std::uint8_t> binding_bytes,
    std::string_view signature_text)
{
    auto key = decode_base64_key(issuer_signing_key_text);
    if (!key || !primitives::acceptable_ed25519_key(*key))
        return RoleProofCheck::BadIssuerKey;
    auto signature = decode_base64_signature(signature_text);
    if (!signature)
        return RoleProofCheck::BadSignature;
    if (!primitives::verify_ed25519_strict(*signature, cloud_device_role_transcript(binding_bytes), *key))
        return RoleProofCheck::BadSignature;
    return RoleProofCheck::Valid;
}

std::string relay_affinity_key(const AccountId& account)
{
    Transcript transcript = TranscriptBuilder(kRelayAffinityTag, 16).uuid(account.value).finish();
    auto digest = platform::sha256(transcript);
    return platform::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string relay_url_with_affinity(std::string_view url, const AccountId& account)
{
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? '?' : '&';
    out += "k=";
    out += relay_affinity_key(account);
    return out;
}

} // namespace zerudur_crypto
