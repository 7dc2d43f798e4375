// The narrow interface over the Olm library: the only operations this system needs of it (account
// creation, its keys, signing, one-time keys, inbound sessions, encrypt, decrypt, pickles) and
// nothing else: no outbound sessions (tests make their peers themselves), no group sessions, no
// `pk`, no SAS and never the library's own signature check (it accepts malleable signatures; every
// check goes through libsodium, src/primitives.h).
//
// The library reads and writes unpadded Base64 and overwrites the buffers it decrypts or unpickles;
// this layer converts at the boundary (raw message bytes in and out) and hands it wiped copies. Its
// randomness comes from libsodium and is wiped after use. Failures carry the library's reason text
// ("BAD_MESSAGE_MAC", "BAD_ACCOUNT_KEY", …). The caller owns every object and uses it from one
// thread at a time.
#pragma once

#include "zerudur_crypto/olm_handles.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_crypto::olm {

using Key32 = std::array<std::uint8_t, 32>;
using PickleKeyBytes = std::span<const std::uint8_t, 32>;

// The library's failure: its reason text.
struct OlmFailure {
    std::string reason;
};

// Olm message types as the library numbers them.
inline constexpr std::size_t kPreKeyMessage = 0;
inline constexpr std::size_t kNormalMessage = 1;

struct IdentityPublicKeys {
    Key32 ed25519 {};
    Key32 curve25519 {};
};

[[nodiscard]] AccountPtr create_account();
// The library takes the Ed25519 seed and then the Curve25519 secret from the caller's 64 bytes; the
// published test vectors drive this.
[[nodiscard]] AccountPtr create_account_from_random(std::span<const std::uint8_t, 64> random);
[[nodiscard]] IdentityPublicKeys identity_keys(Account& account);
[[nodiscard]] std::array<std::uint8_t, 64> sign(Account& account, std::span<const std::uint8_t> message);
// Generates exactly one one-time key, marks every key published and returns the created key.
[[nodiscard]] Key32 generate_one_time_key(Account& account);


[[nodiscard]] std::string pickle_account(Account& account, PickleKeyBytes key);
[[nodiscard]] std::expected<AccountPtr, OlmFailure> unpickle_account(std::string_view pickle, PickleKeyBytes key);

// The identity key a pre-key message names (field 3, tag 0x1A, after the version byte 0x03), read
// from its documented encoding with every length checked, since the library has no call for it. A
// message that is not a well-formed pre-key message is refused with the library's reason words.
[[nodiscard]] std::expected<Key32, OlmFailure> pre_key_sender_identity(std::span<const std::uint8_t> message);
// Creates the inbound session from a pre-key message of `their_identity_key` (the library checks
// the key again) and removes the one-time key it used from the account, so the same message can
// never open a second session.
[[nodiscard]] std::expected<SessionPtr, OlmFailure> create_inbound_session(Account& account, const Key32& their_identity_key,
    std::span<const std::uint8_t> pre_key_message);

struct EncryptedMessage {
    std::size_t type = 0;
    std::vector<std::uint8_t> bytes;
};
[[nodiscard]] std::expected<EncryptedMessage, OlmFailure> encrypt(Session& session, std::span<const std::uint8_t> plaintext);

enum class DecryptStage : std::uint8_t { Decode, Decrypt };
struct DecryptFailure {
    DecryptStage stage {};
    std::string reason;
};
// Decodes the message of `type` (0 or 1; any other type is a decode failure) and decrypts it.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecryptFailure> decrypt(Session& session, std::size_t type,
    std::span<const std::uint8_t> message);

[[nodiscard]] std::string pickle_session(Session& session, PickleKeyBytes key);
[[nodiscard]] std::expected<SessionPtr, OlmFailure> unpickle_session(std::string_view pickle, PickleKeyBytes key);

} // namespace zerudur_crypto::olm
