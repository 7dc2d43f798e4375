#include "vudivir_iduz/state/bootstrap/task_pointers.h"

#include "vudivir_iduz/state/id_pointer.h"

#include "platform/atomic_file.h"
#include "zerudur_events/store/scope.h"

namespace vudivir_iduz::state::bootstrap {

namespace {

HostResult<zerudur_events::TaskId> read_task_pointer(const std::filesystem::path& folder, std::string_view create_step)
{
    KV_TRY_MAP(platform::ensure_private_directory(folder), at_step(std::string(create_step)));
    auto id = KV_TRY(read_or_mint_id_pointer(folder, kTaskIdFile, PointerKind::Task));
    return zerudur_events::TaskId {id};
}

} // namespace

HostResult<CurrentTask> ensure_current_task_pointer(const std::filesystem::path& data_dir)
{
    auto task = KV_TRY(read_task_pointer(data_dir / kCurrentTaskDir, "create current-task dir"));
    KV_TRY_MAP(platform::ensure_private_directory(zerudur_events::store::task_log_dir(data_dir, task)), at_step("create task dir"));
    auto log = KV_TRY_MAP(zerudur_events::writer::EventLog::open(zerudur_events::store::task_events_db_path(data_dir, task),
                                                                 zerudur_events::store::LogScope::task(task)),
                          at_step("open event log"));
    return CurrentTask {.task = task, .log = std::move(log)};
}

HostResult<zerudur_events::TaskId> ensure_canonical_tav_pointer(const std::filesystem::path& data_dir)
{
    return read_task_pointer(data_dir / kCanonicalTavDir, "create canonical-tav pointer dir");
}

HostResult<zerudur_events::reader::EventReader> open_recovery_reader(const std::filesystem::path& data_dir, const zerudur_events::TaskId& task)
{
    return KV_TRY_MAP(zerudur_events::reader::EventReader::open(zerudur_events::store::task_events_db_path(data_dir, task)),
                      at_step("open recovery reader"));
}

} // namespace vudivir_iduz::state::bootstrap
