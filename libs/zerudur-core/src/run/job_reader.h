// Reads for jobs the run loop hands to the blocking pool.
//
// The session's own reader (`SessionComponents::reader`) belongs to the session's task. A pooled job
// may outlive the wait for it (a stop abandons the wait, not the work), so it never borrows that
// reader: it opens a read connection of its own on the session's log (cheap: one connection, no
// schema work), reads through it and drops it when it ends, on the pool's thread.
#pragma once

#include "zerudur_core/model/transcript.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_events/error.h"
#include "zerudur_events/reader/event_reader.h"

#include <expected>
#include <filesystem>
#include <type_traits>
#include <utility>

namespace zerudur_core::run {

namespace job_reader_detail {

template <typename Error>
Error from_open_failure(zerudur_events::EventStoreError error)
{
    if constexpr (std::is_same_v<Error, zerudur_events::EventStoreError>)
        return error;
    else if constexpr (std::is_same_v<Error, RunError>)
        return RunError::from_event_log(std::move(error));
    else {
        static_assert(std::is_same_v<Error, model::ProjectionError>, "a pooled read answers a store, run or projection error");
        return model::ProjectionError::event_log(std::move(error));
    }
}

} // namespace job_reader_detail

// Opens a reader on `log_path` for this one job and runs `read` with it; a failed open answers the
// store's error in the read's own error type.
template <typename Read>
auto read_with_own_reader(const std::filesystem::path& log_path, Read&& read)
    -> std::invoke_result_t<Read, zerudur_events::reader::EventReader&>
{
    using Result = std::invoke_result_t<Read, zerudur_events::reader::EventReader&>;
    auto reader = zerudur_events::reader::EventReader::open(log_path);
    if (!reader.has_value())
        return Result(std::unexpect, job_reader_detail::from_open_failure<typename Result::error_type>(std::move(reader).error()));
    return std::forward<Read>(read)(*reader);
}

} // namespace zerudur_core::run
