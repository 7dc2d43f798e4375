// The registry's side of the claim tables: the two claim notices it delivers, the sweep of lapsed
// leases over every project, and the sink each project's services hand their claim tables.
//
// A notice goes into the recipient's own event log first. A live recipient's log writer appends it
// and the session is nudged when it waits idle (a busy one reads its log at its next turn anyway); a
// dormant recipient's log is opened, appended to and closed, and only then is the session woken with
// a zerudur directive carrying the wake text. A recipient that is neither live nor dormant gets
// nothing, and nothing is logged. Failures are logged under `zerudur_runtime::claims`, never
// returned.
//
// The sweep is the claim supervisor's: it reads the clock once, sweeps every claim table of every
// project at that instant, and answers the grants and contention facts tagged with their project,
// for the supervisor to deliver (`deliver_lease_sweep`). The registry's roster lock is released
// before any table is swept, so a table's lock is never taken under it.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/payload.h"
#include "zerudur_events/schema/prompt_source.h"
#include "zerudur_runtime/claims/claim_notice_sink.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_runtime::registry {

inline constexpr std::string_view kClaimsLogTarget = "zerudur_runtime::claims";

inline constexpr std::string_view kFileFreedWakeText = "A file you were waiting to edit is now yours";
inline constexpr std::string_view kClaimContendedWakeText = "A peer is waiting on a file you hold";
inline constexpr std::string_view kFileFreedLabel = "file-freed";
inline constexpr std::string_view kClaimContendedLabel = "claim-contended";

// One notice, built when it is asked for and delivered when its future runs.
struct ClaimNotice {
    std::string recipient {};
    std::optional<zerudur_events::ProjectId> project {};
    zerudur_events::schema::EventPayload event;
    std::string_view wake_text {};
    std::string_view label {};
    zerudur_events::schema::ZerudurReason reason = zerudur_events::schema::ZerudurReason::ClaimGranted;
};

[[nodiscard]] ClaimNotice file_freed_notice(std::optional<zerudur_events::ProjectId> project, std::string recipient, std::string path);
[[nodiscard]] ClaimNotice claim_contended_notice(std::optional<zerudur_events::ProjectId> project, std::string holder, std::string path,
                                                 std::string waiter);

struct LeaseGrant {
    zerudur_events::ProjectId project {};
    claims::ClaimHandover handover {};
    bool operator==(const LeaseGrant&) const = default;
};

struct LeaseContention {
    zerudur_events::ProjectId project {};
    claims::ContentionNotice notice {};
    bool operator==(const LeaseContention&) const = default;
};

// What `sweep_claim_leases` answers, projects in table order and each project's tables in the
// order its set lists them.
struct LeaseSweep {
    std::vector<LeaseGrant> granted {};
    std::vector<LeaseContention> contended {};
    std::uint64_t count = 0; // the lapsed leases the tables reclaimed or handed on, summed
    bool operator==(const LeaseSweep&) const = default;
};

// How much of an ended session's claims goes: a parked session keeps its places in line.
enum class ClaimRelease : std::uint8_t { HeldOnly, Everything };

// Tells every new holder of the sweep that its file is free, then every holder that a peer waits,
// each notice waited for before the next. Blocks; call it holding no lock.
void deliver_lease_sweep(claims::ClaimNoticeSink& sink, const LeaseSweep& sweep);

// The sink a project's services hand their claim tables (and the one sessions outside any project
// get, without a project): the registry, held weakly, with the project filled in where the caller
// has none. A registry that is gone delivers nothing.
class ProjectClaimNotices final : public claims::ClaimNoticeSink {
public:
    ProjectClaimNotices(RegistryRef registry, std::optional<zerudur_events::ProjectId> project)
        : m_registry(std::move(registry))
        , m_project(project)
    {
    }

    [[nodiscard]] std::future<void> notify_file_freed(std::optional<zerudur_events::ProjectId> project, std::string recipient,
                                                      std::string path) override;
    [[nodiscard]] std::future<void> notify_claim_contended(std::optional<zerudur_events::ProjectId> project, std::string holder,
                                                           std::string path, std::string waiter) override;

private:
    RegistryRef m_registry;
    std::optional<zerudur_events::ProjectId> m_project;
};

} // namespace zerudur_runtime::registry
