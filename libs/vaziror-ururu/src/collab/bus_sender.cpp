#include "vaziror_ururu/collab/bus_sender.h"

#include <fmt/core.h>

namespace vaziror_ururu::collab {

std::string_view event_kind(BusRecordKind kind)
{
    switch (kind) {
    case BusRecordKind::AgentMessage:
        return "bus.agent_message";
    case BusRecordKind::Ack:
        return "bus.ack";
    }
    return "bus.agent_message";
}

std::string BusError::to_string() const
{
    switch (kind) {
    case BusErrorKind::Append:
        return fmt::format("appending the bus event: {}", detail);
    case BusErrorKind::ReadInbound:
        return fmt::format("reading an inbound bus message: {}", detail);
    case BusErrorKind::ProjectInbox:
        return fmt::format("projecting the inbox: {}", detail);
    }
    return detail;
}

} // namespace vaziror_ururu::collab
