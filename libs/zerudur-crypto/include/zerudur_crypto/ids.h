// The two identifiers of the relay account's trust data: `DeviceId` names one device (this desktop,
// a phone companion, a cloud box) and `AccountId` the operator's relay account.
//
// Both are 16-byte UUID values. Their text is the 36-character lower-case hyphenated form; the record
// readers accept every standard UUID text form (platform/codec). Transcripts and digests take the 16
// bytes in the order of the text. Error texts name an id in its debug form, the type name with the
// text in parentheses ("DeviceId(0190…)"), so a message says which kind of id it quotes.
#pragma once

#include "platform/uuid.h"

#include <compare>
#include <string>

namespace zerudur_crypto {

struct DeviceId {
    platform::Uuid value;

    [[nodiscard]] std::string to_string() const { return value.to_string(); }
    [[nodiscard]] std::string debug_text() const { return "DeviceId(" + value.to_string() + ")"; }

    friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
};

struct AccountId {
    platform::Uuid value;

    [[nodiscard]] std::string to_string() const { return value.to_string(); }
    [[nodiscard]] std::string debug_text() const { return "AccountId(" + value.to_string() + ")"; }

    friend auto operator<=>(const AccountId&, const AccountId&) = default;
};

} // namespace zerudur_crypto
