// Device-set verification and merge.
//
// An account's device set says which devices, and which public keys, belong to it and which are
// revoked. Its trust structure is a tree rooted in one self-signed anchor (the desktop's own record);
// every other record carries a certificate by an enrolled device, and only the anchor revokes. A set
// is taken into use only after `verify_device_set` passed, directly or inside `merge_device_sets`.
// Verification reads the set and the keys written in it and nothing else (no clock, no network, no
// stored state) and reports the first violation, pass by pass in list order. Pure functions over
// values: any thread, no locks. Sets hold a handful of devices, so look-ups are linear scans.
#pragma once

#include "zerudur_crypto/channel.h"
#include "zerudur_crypto/device_records.h"
#include "zerudur_crypto/identity.h"
#include "zerudur_crypto/key_text.h"

#include <cstdint>
#include <expected>
#include <string>

namespace zerudur_crypto {

enum class DeviceSetErrorKind : std::uint8_t {
    DuplicateDevice,
    NoAnchor,
    SeveralAnchors,
    UnknownSigner,
    AnchorAddedByAnother,
    SignerIsNotAdder,
    UndecodableMaterial,
    MalformedMaterial,
    SmallOrderExchangeKey,
    BadCertificate,
    UnreachableRecord,
    DuplicateRevocation,
    RevocationOfUnknownDevice,
    RevocationByNonAnchor,
    AnchorRevoked,
    RevocationSignerIsNotRevoker,
    BadRevocationSignature,
};

struct DeviceSetError {
    DeviceSetErrorKind kind {};
    DeviceId device;          // the record or revoked device named first
    DeviceId other;           // the signer (unknown signer) or the revoker (non-anchor revocation)
    FixedBase64Error decoding {}; // undecodable material

    [[nodiscard]] std::string to_string() const;
};

enum class DeviceSetMergeErrorKind : std::uint8_t { DifferentAccounts, ConflictingRecords, ConflictingRevocations, MergedSetInvalid };

struct DeviceSetMergeError {
    DeviceSetMergeErrorKind kind {};
    DeviceId device;
    DeviceSetError invalid {}; // merged set invalid

    [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<void, DeviceSetError> verify_device_set(const DeviceSetState& set);
// Joins an incoming set into the local one without removing or changing anything, sorts both lists
// by device id and verifies the result. Neither input changes.
[[nodiscard]] std::expected<DeviceSetState, DeviceSetMergeError> merge_device_sets(const DeviceSetState& local, const DeviceSetState& incoming);
// The self-signed record a new account's set begins with.
[[nodiscard]] std::expected<DeviceRecord, PeerKeyError> mint_anchor_record(const DeviceIdentity& identity, const AccountId& account,
    std::string label, std::uint64_t added_at_unix);

} // namespace zerudur_crypto
