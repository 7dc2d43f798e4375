#include "vudivir_iduz/notification/cloud_attention.h"

#include <array>
#include <fmt/format.h>

namespace vudivir_iduz::notification {

namespace {
constexpr std::array<std::string_view, 3> kKindTexts {"needs-you", "operation-failed", "unavailable"};
} // namespace

std::string_view cloud_attention_kind_text(CloudAttentionKind kind)
{
    return kKindTexts.at(static_cast<std::size_t>(kind));
}

std::string cloud_attention_key(const CloudAttention& attention)
{
    return fmt::format("{}|{}|{}", cloud_attention_kind_text(attention.kind), attention.subject.to_string(),
                       attention.related ? attention.related->to_string() : std::string());
}

void raise_cloud_attention_notices(NotificationCenter& center, std::span<const CloudAttention> attentions)
{
    for (const auto& attention : attentions) {
        NotificationRoute route = attention.target
                                      ? NotificationRoute {NotificationRoute::CloudProject {.logical_box_id = attention.subject.to_string(),
                                                                                           .project_id = attention.target}}
                                      : NotificationRoute {NotificationRoute::CloudBox {.logical_box_id = attention.subject.to_string()}};
        center.raise(NotificationKind::Cloud, cloud_attention_key(attention), attention.title, attention.body, attention.detail,
                     std::move(route));
    }
}

} // namespace vudivir_iduz::notification
