// Signed transcripts and domain tags.
//
// Every Ed25519 signature this device makes or checks, and two digests, cover a transcript: the
// domain tag (`kestrovin.relay-auth.v1`: product, purpose, version), one zero byte, then fixed-width
// binary fields with no separators: UUIDs as their 16 bytes in text order, keys as 32 raw bytes,
// signatures as 64, digests as 32, unsigned 64-bit integers big-endian. The tag keeps a signature
// made for one purpose from being accepted for another. The relay, the phone companion and the boxes
// build the same bytes, so each layout is a wire format.
//
// Builders are pure and cannot fail; the signing entry points only read the identity. Verification
// is strict (libsodium: canonical S, no small-order key or R). Any thread.
#pragma once

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/identity.h"
#include "zerudur_crypto/ids.h"
#include "zerudur_crypto/key_text.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_crypto {

inline constexpr std::string_view kRelayAuthTag = "kestrovin.relay-auth.v1";
inline constexpr std::string_view kDeviceCertTag = "kestrovin.device-cert.v1";
inline constexpr std::string_view kGuestHelloTag = "kestrovin.guest-hello.v1";
inline constexpr std::string_view kDeviceRevokeTag = "kestrovin.device-revoke.v1";
inline constexpr std::string_view kAccountDeleteTag = "kestrovin.account-delete.v1";
inline constexpr std::string_view kCloudDeviceRoleTag = "kestrovin.cloud-device-role.v1";
inline constexpr std::string_view kPairIntentTag = "kestrovin.pair-intent.v1";
inline constexpr std::string_view kRelayAffinityTag = "kestrovin.relay-affinity.v1";

using Transcript = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Transcript relay_auth_transcript(std::span<const std::uint8_t, 32> nonce, const AccountId& account, const DeviceId& device);
[[nodiscard]] Transcript device_cert_transcript(const AccountId& account, const DeviceId& device, const PublicKeyBytes& signing_key,
    const PublicKeyBytes& exchange_key);
// The two keys stand in the opposite order from the device certificate.
[[nodiscard]] Transcript guest_hello_transcript(const AccountId& account, const DeviceId& device, const PublicKeyBytes& exchange_key,
    const PublicKeyBytes& signing_key);
[[nodiscard]] Transcript device_revoke_transcript(const AccountId& account, const DeviceId& device);
[[nodiscard]] Transcript account_delete_transcript(const AccountId& account);
[[nodiscard]] Transcript cloud_device_role_transcript(std::span<const std::uint8_t> binding_bytes);

// The eleven values the pairing intent binds: the pairing code's ids and host key, the hello's
// digest, the prepared record's id, keys and certificate, the welcome's digest.
struct PairIntentFields {
    AccountId account;
    platform::Uuid rendezvous;
    DeviceId host_device;
    PublicKeyBytes host_signing_key {};
    Digest hello_digest {};
    DeviceId record_device;
    PublicKeyBytes record_signing_key {};
    PublicKeyBytes record_exchange_key {};
    DeviceId certificate_signer;
    SignatureBytes certificate_signature {};
    Digest welcome_digest {};
};
[[nodiscard]] Transcript pair_intent_transcript(const PairIntentFields& fields);
// SHA-256 of the 329-byte pair-intent transcript.
[[nodiscard]] Digest pair_intent_digest(const PairIntentFields& fields);

// The cloud protocol's signed role binding, as far as the transcripts read it (its JSON record
// belongs to the cloud protocol types).
struct CloudControllerRole {
    friend bool operator==(const CloudControllerRole&, const CloudControllerRole&) = default;
};
struct CloudBoxRole {
    platform::Uuid logical_box_id;
    std::uint64_t generation = 0;
    friend bool operator==(const CloudBoxRole&, const CloudBoxRole&) = default;
};
struct CloudDeviceRoleBindingV1 {
    AccountId account_id;
    DeviceId issuer_device_id;
    DeviceId subject_device_id;
    std::string subject_signing_key;
    std::string subject_exchange_key;
    std::variant<CloudControllerRole, CloudBoxRole> role;
    std::string signature;
};

struct RoleBindingBytes {
    std::vector<std::uint8_t> bytes; // 113 (controller) or 137 (box)
    AccountId account_id;
    DeviceId issuer_device_id;
};
// Decodes the two subject key texts; no small-order check is made here.
[[nodiscard]] std::expected<RoleBindingBytes, FixedBase64Error> cloud_role_binding_bytes(const CloudDeviceRoleBindingV1& binding);

// Stored and reported as its number: never renumber.
enum class RoleProofCheck : std::uint8_t { BadIssuerKey = 1, BadSignature = 2, Valid = 3 };

// Signing entry points: each builds its transcript and signs it with the identity's Ed25519 key.
[[nodiscard]] std::string sign_relay_auth(const DeviceIdentity& identity, std::span<const std::uint8_t, 32> nonce, const AccountId& account);
// Decodes both key texts and refuses a small-order exchange key before anything is signed.
[[nodiscard]] std::expected<DeviceCertificate, PeerKeyError> certify_device(const DeviceIdentity& identity, const AccountId& account,
    const DeviceId& subject, std::string_view signing_key_text, std::string_view exchange_key_text);
[[nodiscard]] DeviceCertificate sign_device_revocation(const DeviceIdentity& identity, const AccountId& account, const DeviceId& revoked);
[[nodiscard]] DeviceCertificate sign_account_deletion(const DeviceIdentity& identity, const AccountId& account);
// The caller signs only a binding of its own account issued by itself (the relay client checks).
[[nodiscard]] std::string sign_cloud_device_role(const DeviceIdentity& identity, const RoleBindingBytes& binding);

[[nodiscard]] RoleProofCheck verify_cloud_device_role(std::string_view issuer_signing_key_text, std::span<const std::uint8_t> binding_bytes,
    std::string_view signature_text);

// The strict verification rule shared by device sets and the pairing hello: the decoded key must be
// an acceptable Ed25519 point and the signature hold by libsodium's strict check.
[[nodiscard]] bool verify_transcript_signature(const PublicKeyBytes& signing_key, const SignatureBytes& signature, std::span<const std::uint8_t> transcript);

// SHA-256 of the relay-affinity transcript, cut to 16 bytes, as 32 lower-case hex digits.
[[nodiscard]] std::string relay_affinity_key(const AccountId& account);
// The relay address with `k=<affinity key>` appended after `?`, or after `&` when it has a query.
[[nodiscard]] std::string relay_url_with_affinity(std::string_view url, const AccountId& account);

} // namespace zerudur_crypto
