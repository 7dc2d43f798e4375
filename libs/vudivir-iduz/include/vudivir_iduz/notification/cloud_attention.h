// Cloud attention notices: the application side of the cloud features works out which of the
// operator's cloud items need attention and hands the host a list of attention records; each becomes
// one `cloud` notification under a key built from the record, so the same attention raised again
// stays one notice (the center keeps the listed one as it is).
#pragma once

#include "vudivir_iduz/notification/notification_center.h"

#include "platform/uuid.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vudivir_iduz::notification {

// Why a cloud item needs the operator; the texts are part of the notification key.
enum class CloudAttentionKind : std::uint8_t { NeedsYou, OperationFailed, Unavailable }; // "needs-you", "operation-failed", "unavailable"

[[nodiscard]] std::string_view cloud_attention_kind_text(CloudAttentionKind kind);

struct CloudAttention {
    std::string title {};
    std::string body {};
    std::optional<std::string> detail {};
    platform::Uuid subject {};                // the item (logical box) the notice is about
    std::optional<platform::Uuid> related {}; // a second identity that tells two attentions of one item apart
    std::optional<platform::Uuid> target {};  // a second item the notice opens
    CloudAttentionKind kind {};
    friend bool operator==(const CloudAttention&, const CloudAttention&) = default;
};

// "operation-failed|<subject>|<related or nothing>".
[[nodiscard]] std::string cloud_attention_key(const CloudAttention& attention);

// Raises one `cloud` notification per record, in order: the record's title and body, its detail as the
// notification's project line, routed to the subject's box, or to the target project on it.
void raise_cloud_attention_notices(NotificationCenter& center, std::span<const CloudAttention> attentions);

} // namespace vudivir_iduz::notification
