#include "zerudur_runtime/factory/session_handle.h"

namespace zerudur_runtime::factory {

SessionHandle make_session_handle(std::string_view label, const platform::Uuid& session_id)
{
    SessionHandle handle;
    handle.reserve(label.size() + 37);
    handle.append(label);
    handle.push_back('-');
    handle.append(zerudur_events::uuid_to_string(session_id));
    return handle;
}

SessionHandle tav_session_handle(const zerudur_events::TaskId& task)
{
    return make_session_handle(kTavLabel, task.value);
}

std::optional<zerudur_events::TaskId> session_uuid_from_handle(std::string_view handle)
{
    auto split = zerudur_events::split_uuid_suffix(handle);
    if (!split)
        return std::nullopt;
    return zerudur_events::TaskId {split->uuid};
}

} // namespace zerudur_runtime::factory
