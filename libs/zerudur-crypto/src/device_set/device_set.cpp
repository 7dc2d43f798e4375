#include "zerudur_crypto/device_set.h"

#include "primitives.h"
#include "zerudur_crypto/transcripts.h"

#include "platform/try.h"

#include <algorithm>

namespace zerudur_crypto {
namespace {

DeviceSetError set_error(DeviceSetErrorKind kind, DeviceId device = {}, DeviceId other = {})
{
    return DeviceSetError { kind, device, other, {} };
}

DeviceSetError undecodable(DeviceId device, FixedBase64Error decoding)
{
    return DeviceSetError { DeviceSetErrorKind::UndecodableMaterial, device, {}, std::move(decoding) };
}

const DeviceRecord* find_record(const DeviceSetState& set, const DeviceId& id)
{
    auto found = std::find_if(set.devices.begin(), set.devices.end(), [&](const DeviceRecord& record) { return record.device_id == id; });
    return found == set.devices.end() ? nullptr : &*found;
}

bool self_signed(const DeviceRecord& record)
{
    return record.certificate.signer_device_id == record.device_id;
}

// Decodes a signer's key and accepts it as an Ed25519 point; failures name `named`.
std::expected<PublicKeyBytes, DeviceSetError> signer_key(const DeviceRecord& signer, const DeviceId& named)
{
    auto key = decode_base64_key(signer.signing_key);
    if (!key)
        return std::unexpected(undecodable(named, key.error()));
    if (!primitives::acceptable_ed25519_key(*key))
        return std::unexpected(set_error(DeviceSetErrorKind::MalformedMaterial, named));
    return *key;
}

std::expected<SignatureBytes, DeviceSetError> certificate_signature(const DeviceCertificate& certificate, const DeviceId& named)
{
    auto signature = decode_base64_signature(certificate.signature);
    if (!signature)
        return std::unexpected(undecodable(named, signature.error()));
    if (!primitives::acceptable_ed25519_signature(*signature))
        return std::unexpected(set_error(DeviceSetErrorKind::MalformedMaterial, named));
    return *signature;
}

std::expected<const DeviceRecord*, DeviceSetError> check_shape(const DeviceSetState& set)
{
    const DeviceRecord* anchor = nullptr;
    std::size_t anchors = 0;
    for (std::size_t index = 0; index < set.devices.size(); ++index) {
        const auto& record = set.devices[index];
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (set.devices[earlier].device_id == record.device_id)
                return std::unexpected(set_error(DeviceSetErrorKind::DuplicateDevice, record.device_id));
        }
        if (self_signed(record)) {
            if (record.added_by != record.device_id)
                return std::unexpected(set_error(DeviceSetErrorKind::AnchorAddedByAnother, record.device_id));
            ++anchors;
            anchor = &record;
        } else if (record.certificate.signer_device_id != record.added_by) {
            return std::unexpected(set_error(DeviceSetErrorKind::SignerIsNotAdder, record.device_id));
        }
    }
    if (anchors == 0)
        return std::unexpected(set_error(DeviceSetErrorKind::NoAnchor));
    if (anchors > 1)
        return std::unexpected(set_error(DeviceSetErrorKind::SeveralAnchors));
    return anchor;
}

std::expected<void, DeviceSetError> check_certificates(const DeviceSetState& set)
{
    for (const auto& record : set.devices) {
        const DeviceRecord* signer = find_record(set, record.certificate.signer_device_id);
        if (signer == nullptr)
            return std::unexpected(set_error(DeviceSetErrorKind::UnknownSigner, record.device_id, record.certificate.signer_device_id));
        PublicKeyBytes signer_signing_key = KV_TRY(signer_key(*signer, record.device_id));
        SignatureBytes signature = KV_TRY(certificate_signature(record.certificate, record.device_id));
        auto exchange_key = decode_base64_key(record.exchange_key);
        if (!exchange_key)
            return std::unexpected(undecodable(record.device_id, exchange_key.error()));
        if (!check_exchange_key(*exchange_key))
            return std::unexpected(set_error(DeviceSetErrorKind::SmallOrderExchangeKey, record.device_id));
        auto signing_key = decode_base64_key(record.signing_key);
        if (!signing_key)
            return std::unexpected(undecodable(record.device_id, signing_key.error()));
        auto transcript = device_cert_transcript(set.account_id, record.device_id, *signing_key, *exchange_key);
        if (!primitives::verify_ed25519_strict(signature, transcript, signer_signing_key))
            return std::unexpected(set_error(DeviceSetErrorKind::BadCertificate, record.device_id));
    }
    return {};
}

std::expected<void, DeviceSetError> check_reachability(const DeviceSetState& set, const DeviceRecord& anchor)
{
    std::vector<DeviceId> reached { anchor.device_id };
    for (std::size_t taken = 0; taken < reached.size(); ++taken) {
        DeviceId signer = reached[taken];
        for (const auto& record : set.devices) {
            if (&record == &anchor || record.certificate.signer_device_id != signer)
                continue;
            if (std::find(reached.begin(), reached.end(), record.device_id) == reached.end())
                reached.push_back(record.device_id);
        }
    }
    if (reached.size() < set.devices.size()) {
        for (const auto& record : set.devices) {
            if (std::find(reached.begin(), reached.end(), record.device_id) == reached.end())
                return std::unexpected(set_error(DeviceSetErrorKind::UnreachableRecord, record.device_id));
        }
    }
    return {};
}

std::expected<void, DeviceSetError> check_revocations(const DeviceSetState& set, const DeviceRecord& anchor)
{
    for (std::size_t index = 0; index < set.revoked.size(); ++index) {
        const auto& revocation = set.revoked[index];
        for (std::size_t earlier = 0; earlier < index; ++earlier) {
            if (set.revoked[earlier].device_id == revocation.device_id)
                return std::unexpected(set_error(DeviceSetErrorKind::DuplicateRevocation, revocation.device_id));
        }
        if (find_record(set, revocation.device_id) == nullptr)
            return std::unexpected(set_error(DeviceSetErrorKind::RevocationOfUnknownDevice, revocation.device_id));
        if (revocation.device_id == anchor.device_id)
            return std::unexpected(set_error(DeviceSetErrorKind::AnchorRevoked, anchor.device_id));
        if (revocation.revoked_by != anchor.device_id)
            return std::unexpected(set_error(DeviceSetErrorKind::RevocationByNonAnchor, revocation.device_id, revocation.revoked_by));
        if (revocation.certificate.signer_device_id != anchor.device_id)
            return std::unexpected(set_error(DeviceSetErrorKind::RevocationSignerIsNotRevoker, revocation.device_id));
        PublicKeyBytes anchor_key = KV_TRY(signer_key(anchor, revocation.device_id));
        SignatureBytes signature = KV_TRY(certificate_signature(revocation.certificate, revocation.device_id));
        if (!primitives::verify_ed25519_strict(signature, device_revoke_transcript(set.account_id, revocation.device_id), anchor_key))
            return std::unexpected(set_error(DeviceSetErrorKind::BadRevocationSignature, revocation.device_id));
    }
    return {};
}

template <typename Item, typename Equal>
std::expected<void, DeviceId> merge_into(std::vector<Item>& merged, const std::vector<Item>& incoming, const Equal& equal)
{
    for (const auto& item : incoming) {
        auto found = std::find_if(merged.begin(), merged.end(), [&](const Item& held) { return held.device_id == item.device_id; });
        if (found == merged.end())
            merged.push_back(item);
        else if (!equal(*found, item))
            return std::unexpected(item.device_id);
    }
    // Ascending by the 16 id bytes, which is the order of the lower-case hyphenated text.
    std::stable_sort(merged.begin(), merged.end(), [](const Item& a, const Item& b) { return a.device_id.value.bytes < b.device_id.value.bytes; });
    return {};
}

} // namespace

std::string DeviceSetError::to_string() const
{
    std::string id = device.debug_text();
    switch (kind) {
    case DeviceSetErrorKind::DuplicateDevice: return "device " + id + " appears twice";
    case DeviceSetErrorKind::NoAnchor: return "no self-signed anchor record";
    case DeviceSetErrorKind::SeveralAnchors: return "more than one self-signed anchor record";
    case DeviceSetErrorKind::UnknownSigner: return "record " + id + " certified by " + other.debug_text() + ", which is not in the set";
    case DeviceSetErrorKind::AnchorAddedByAnother: return "record " + id + ": anchor must be added by itself";
    case DeviceSetErrorKind::SignerIsNotAdder: return "record " + id + ": certificate signer differs from added_by";
    case DeviceSetErrorKind::UndecodableMaterial: return "record " + id + " carries undecodable key or signature material: " + decoding.to_string();
    case DeviceSetErrorKind::MalformedMaterial: return "record " + id + " carries malformed key or signature material";
    case DeviceSetErrorKind::SmallOrderExchangeKey: return "record " + id + " carries a small-order exchange key";
    case DeviceSetErrorKind::BadCertificate: return "record " + id + ": certificate signature is invalid";
    case DeviceSetErrorKind::UnreachableRecord: return "record " + id + " does not chain to the anchor (a mutually-certified island)";
    case DeviceSetErrorKind::DuplicateRevocation: return "device " + id + " carries two revocation records";
    case DeviceSetErrorKind::RevocationOfUnknownDevice: return "revocation of " + id + " names no record in the set";
    case DeviceSetErrorKind::RevocationByNonAnchor: return "revocation of " + id + " was issued by " + other.debug_text() + ", not the anchor";
    case DeviceSetErrorKind::AnchorRevoked: return "the anchor " + id + " cannot be revoked";
    case DeviceSetErrorKind::RevocationSignerIsNotRevoker: return "revocation of " + id + ": certificate signer differs from revoked_by";
    case DeviceSetErrorKind::BadRevocationSignature: return "revocation of " + id + ": certificate signature is invalid";
    }
    return {};
}

std::string DeviceSetMergeError::to_string() const
{
    switch (kind) {
    case DeviceSetMergeErrorKind::DifferentAccounts: return "sets belong to different accounts";
    case DeviceSetMergeErrorKind::ConflictingRecords: return "device " + device.debug_text() + " has two different records; refusing to choose";
    case DeviceSetMergeErrorKind::ConflictingRevocations:
        return "device " + device.debug_text() + " has two different revocation records; refusing to choose";
    case DeviceSetMergeErrorKind::MergedSetInvalid: return "merged set fails verification: " + invalid.to_string();
    }
    return {};
}

std::expected<void, DeviceSetError> verify_device_set(const DeviceSetState& set)
{
    const DeviceRecord* anchor = KV_TRY(check_shape(set));
    KV_TRY(check_certificates(set));
    KV_TRY(check_reachability(set, *anchor));
    KV_TRY(check_revocations(set, *anchor));
    return {};
}

std::expected<DeviceSetState, DeviceSetMergeError> merge_device_sets(const DeviceSetState& local, const DeviceSetState& incoming)
{
    if (local.account_id != incoming.account_id)
        return std::unexpected(DeviceSetMergeError { DeviceSetMergeErrorKind::DifferentAccounts, {}, {} });
    DeviceSetState merged { local.account_id, local.devices, local.revoked };
    auto devices = merge_into(merged.devices, incoming.devices, [](const DeviceRecord& a, const DeviceRecord& b) { return a == b; });
    if (!devices)
        return std::unexpected(DeviceSetMergeError { DeviceSetMergeErrorKind::ConflictingRecords, devices.error(), {} });
    auto revocations = merge_into(merged.revoked, incoming.revoked, [](const DeviceRevocationRecord& a, const DeviceRevocationRecord& b) { return a == b; });
    if (!revocations)
        return std::unexpected(DeviceSetMergeError { DeviceSetMergeErrorKind::ConflictingRevocations, revocations.error(), {} });
    auto verified = verify_device_set(merged);
    if (!verified)
        return std::unexpected(DeviceSetMergeError { DeviceSetMergeErrorKind::MergedSetInvalid, {}, verified.error() });
    return merged;
}

std::expected<DeviceRecord, PeerKeyError> mint_anchor_record(const DeviceIdentity& identity, const AccountId& account, std::string label,
    std::uint64_t added_at_unix)
{
    std::string signing_key = identity.signing_key_base64();
    std::string exchange_key = identity.exchange_key_base64();
    DeviceCertificate certificate = KV_TRY(certify_device(identity, account, identity.device_id(), signing_key, exchange_key));
    return DeviceRecord {
        identity.device_id(), std::move(label), std::move(signing_key), std::move(exchange_key), identity.device_id(), added_at_unix, std::move(certificate),
    };
}

} // namespace zerudur_crypto
