// `ClaimNoticeSink`: how the facts a claim table answers reach the sessions they concern.
//
// A claim table never talks to sessions: its operations answer the handovers (a waiter now holds a
// file) and the contention facts (a holder keeps a file a peer waits for), and whoever called the
// table passes them here once the table's lock is released. The coordinator registry implements the
// sink: it writes the notice into the recipient's own event log and makes sure the recipient sees
// it (a live one at its next turn boundary, a dormant one by being woken). Every project's services
// carry a sink that holds the registry weakly.
//
// Each operation builds its notice at once and answers a deferred future: the delivery runs when the
// future is waited on, on the waiting thread, and blocks while it appends and wakes. A future
// dropped unwaited delivers nothing. No failure reaches the caller: the claim table stays the
// authority, and the notice is only the trace in the recipient's log.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_runtime/claims/claim_table.h"

#include <future>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::claims {

class ClaimNoticeSink {
public:
    virtual ~ClaimNoticeSink() = default;
    // Tells `recipient`, a waiter that now holds `path`, that the file is its own.
    [[nodiscard]] virtual std::future<void> notify_file_freed(std::optional<zerudur_events::ProjectId> project, std::string recipient,
                                                              std::string path)
        = 0;
    // Tells `holder` that `waiter` waits for `path`, which `holder` holds.
    [[nodiscard]] virtual std::future<void> notify_claim_contended(std::optional<zerudur_events::ProjectId> project, std::string holder,
                                                                   std::string path, std::string waiter)
        = 0;
};

// Delivers every handover as a file-freed notice, then every contention notice, in the table's
// order, each waited for before the next. Blocks; call it holding no lock.
void deliver_claim_changes(ClaimNoticeSink& sink, const std::optional<zerudur_events::ProjectId>& project, const ClaimChanges& changes);

// A blocked claim that names a holder to tell: the holder hears that `claimant` waits on the key.
// Nothing for a decision without one (granted, a barrier, a holder told before). Blocks.
void deliver_claim_block(ClaimNoticeSink& sink, const std::optional<zerudur_events::ProjectId>& project, const ClaimDecision& decision,
                         std::string_view claimant);

} // namespace zerudur_runtime::claims
