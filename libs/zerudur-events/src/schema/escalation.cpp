#include "zerudur_events/schema/escalation.h"

namespace zerudur_events::schema {

std::string audience_phrase(const BusAudience& audience)
{
    return std::visit(
        [](const auto& recipient) -> std::string {
            using T = std::decay_t<decltype(recipient)>;
            if constexpr (std::is_same_v<T, BusAudience::Handle>)
                return recipient.handle;
            else if constexpr (std::is_same_v<T, BusAudience::Role>)
                return "every " + std::string(slug(recipient.role));
            else if constexpr (std::is_same_v<T, BusAudience::Type>)
                return "every " + std::string(slug(recipient.role));
            else if constexpr (std::is_same_v<T, BusAudience::All>)
                return "everyone the sender can reach";
            else if constexpr (std::is_same_v<T, BusAudience::User>)
                return "the operator";
            else
                return "every orchestrator";
        },
        audience.value);
}

std::string audience_list_phrase(const std::vector<BusAudience>& audience)
{
    if (audience.empty())
        return "no one";
    std::string text = audience_phrase(audience.front());
    for (std::size_t i = 1; i < audience.size(); ++i)
        text += (i + 1 == audience.size() ? " and " : ", ") + audience_phrase(audience[i]);
    return text;
}

} // namespace zerudur_events::schema
