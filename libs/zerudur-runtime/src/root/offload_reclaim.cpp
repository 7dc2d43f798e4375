#include "zerudur_runtime/root/offload_reclaim.h"

#include "platform/log.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/store/scope.h"

namespace zerudur_runtime::root {

void reclaim_root_offloads(const std::filesystem::path& base, const zerudur_events::TaskId& task,
                           const std::optional<std::string>& parent_handle)
{
    if (parent_handle)
        return;
    auto purged = zerudur_events::offload::purge_offload(zerudur_events::store::task_log_dir(base, task));
    if (!purged) {
        platform::log::warn("zerudur_runtime::root::offload_reclaim", "offload reclaim failed on a completed root; blobs remain for the operator purge",
                            {{"error", purged.error().to_string()},
                             {"base", base},
                             {"task_id", task.to_string()}});
    }
}

} // namespace zerudur_runtime::root
