#include "zerudur_runtime/claims/claim_notice_sink.h"

namespace zerudur_runtime::claims {

void deliver_claim_changes(ClaimNoticeSink& sink, const std::optional<zerudur_events::ProjectId>& project, const ClaimChanges& changes)
{
    for (const auto& handover : changes.handovers)
        sink.notify_file_freed(project, handover.new_holder, handover.key).wait();
    for (const auto& notice : changes.notices)
        sink.notify_claim_contended(project, notice.holder, notice.key, notice.first_waiter).wait();
}

void deliver_claim_block(ClaimNoticeSink& sink, const std::optional<zerudur_events::ProjectId>& project, const ClaimDecision& decision,
                         std::string_view claimant)
{
    if (!decision.blocked || !decision.blocked->notify_holder)
        return;
    sink.notify_claim_contended(project, *decision.blocked->notify_holder, decision.blocked->key, std::string(claimant)).wait();
}

} // namespace zerudur_runtime::claims
