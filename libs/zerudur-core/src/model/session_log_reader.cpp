#include "zerudur_core/model/session_model.h"

namespace zerudur_core::model {

SessionLogReader::Events SessionLogReader::of_kind_in_range(std::string_view kind, zerudur_events::EventSeq first,
                                                            zerudur_events::EventSeq last)
{
    return m_reader.with_lock([&](auto& reader) { return reader.of_kind_in_range(kind, first, last); });
}

SessionLogReader::Events SessionLogReader::of_kind_up_to(std::string_view kind, zerudur_events::EventSeq bound, std::uint64_t limit)
{
    return m_reader.with_lock([&](auto& reader) { return reader.of_kind_up_to(kind, bound, limit); });
}

SessionLogReader::Events SessionLogReader::of_kinds_in_range(std::span<const std::string> kinds, zerudur_events::EventSeq first,
                                                             zerudur_events::EventSeq last)
{
    return m_reader.with_lock([&](auto& reader) { return reader.of_kinds_in_range(kinds, first, last); });
}

std::expected<std::optional<zerudur_events::EventSeq>, zerudur_events::EventStoreError> SessionLogReader::max_seq()
{
    return m_reader.with_lock([](auto& reader) { return reader.max_seq(); });
}

} // namespace zerudur_core::model
