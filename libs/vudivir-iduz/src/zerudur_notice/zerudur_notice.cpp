#include "vudivir_iduz/zerudur_notice/zerudur_notice.h"

#include "zerudur_events/schema/payload.h"

namespace vudivir_iduz::zerudur_notice {

namespace schema = zerudur_events::schema;

std::expected<zerudur_events::EventSeq, zerudur_events::EventStoreError> append_zerudur_notice(
    std::string text, const zerudur_events::writer::EventWriterHandle& writer, std::string actor)
{
    // The notice carries no send time of its own, and no relation or origin beyond the defaults.
    schema::BusMessage message {
        .audience = {schema::BusAudience {schema::BusAudience::User {}}},
        .body = std::move(text),
        .expected = schema::Expected {},
        .references = {},
        .reply_to = std::nullopt,
        .expires_at_epoch_micros = std::nullopt,
        .sender_role = schema::SenderRole::Worker,
        .sent_at_epoch_micros = 0,
        .relation = std::nullopt,
        .origin = schema::BusOrigin::Agent,
    };
    return writer.append(schema::OutboundSend {std::move(message)}, std::move(actor));
}

} // namespace vudivir_iduz::zerudur_notice
