// The claim release service behind `ReleaseClaim`, and the contention notifier that tells a holder a
// peer waits without making the waiting write wait for the delivery.
//
// `ClaimReleaseService` serves the sessions of one project (or the sessions outside any project) over
// the claim set they claim in: it turns the model's path texts into claim keys of the caller's
// workspace, releases the caller's leases and queue places on them, classifies every key against the
// holders it saw just before, and then delivers the file-freed and claim-contended notices the
// release produced, one after another, after the table's lock is released. It keeps no state of its
// own; any thread; `release` blocks while the notices are delivered.
//
// `ClaimContentionNotifier` forwards one contention to the registry's claim notices as a job of its
// own on the shared blocking pool and returns at once: the session whose write was deferred never
// waits for the holder's log to take the notice. The job holds the notice sink (which reaches the
// registry weakly), so a registry that is gone delivers nothing; a pool that is shut down runs no job.
#pragma once

#include "vaziror_ururu/files/release_claim_tool.h"
#include "zerudur_events/ids.h"
#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/claims/claim_table.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class BlockingPool;
}

namespace zerudur_runtime::claims {

class ClaimReleaseService final : public vaziror_ururu::files::ClaimReleaser {
public:
    // `notices` may be empty: the release then tells nobody.
    ClaimReleaseService(std::shared_ptr<ClaimTableSet> claims, std::shared_ptr<ClaimNoticeSink> notices,
                        std::optional<zerudur_events::ProjectId> project)
        : m_claims(std::move(claims))
        , m_notices(std::move(notices))
        , m_project(project)
    {
    }

    [[nodiscard]] std::vector<vaziror_ururu::files::ReleaseOutcome> release(const vaziror_ururu::ToolContext& context,
                                                                            const std::vector<std::string>& paths) const override;

private:
    std::shared_ptr<ClaimTableSet> m_claims;
    std::shared_ptr<ClaimNoticeSink> m_notices;
    std::optional<zerudur_events::ProjectId> m_project;
};

class ClaimContentionNotifier {
public:
    ClaimContentionNotifier(std::shared_ptr<ClaimNoticeSink> notices, std::optional<zerudur_events::ProjectId> project,
                            std::shared_ptr<platform::BlockingPool> pool)
        : m_notices(std::move(notices))
        , m_project(project)
        , m_pool(std::move(pool))
    {
    }

    // Tells `holder` that `waiter` waits for `key`, on a job of its own; returns at once.
    void notify(std::string_view holder, std::string_view key, std::string_view waiter) const;

private:
    std::shared_ptr<ClaimNoticeSink> m_notices;
    std::optional<zerudur_events::ProjectId> m_project;
    std::shared_ptr<platform::BlockingPool> m_pool;
};

} // namespace zerudur_runtime::claims
