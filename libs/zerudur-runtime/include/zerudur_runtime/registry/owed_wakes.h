// Wake debts: what the registry owes a session that a pause or hold parked, and the verdict on one
// debt when a fence lifts or the session ends.
//
// The debts sit in the roster's `owed_wakes` table (behind the roster lock) and outlive a restart
// through the owed-wake snapshot in the global decision log, which boot restore reads back. Each
// debt is paid exactly once: a settle either discharges it (the session is woken, or needs no
// wake), leaves it owed (something still blocks the session), or binds it to the workflow rebind
// its wake must wait for; only a settle or a successful rebind wait removes it.
#pragma once

#include "zerudur_runtime/registry/roster.h"

#include <cstdint>
#include <string>
#include <variant>

namespace zerudur_runtime::registry {

// A wake that must wait for its workflow's Orchestrator-owned rebind. Two wakes belong to the same
// rebind when their project and workflow are equal.
struct RebindWake {
    SessionHandle handle {};
    ProjectId project {};
    std::string workflow {};
    bool operator==(const RebindWake&) const = default;
};

namespace owed_wake_settle {
// The debt's row was removed.
struct Discharged {
    bool operator==(const Discharged&) const = default;
};
// The row stays as it was, or there was none.
struct Untouched {
    bool operator==(const Untouched&) const = default;
};
// The row stays; the session's wake must wait for the rebind.
struct Bound {
    RebindWake wake;
    bool operator==(const Bound&) const = default;
};
} // namespace owed_wake_settle

using OwedWakeSettle = std::variant<owed_wake_settle::Discharged, owed_wake_settle::Untouched, owed_wake_settle::Bound>;

// Who parked the session: the mark of a debt records whether an operator pause took part.
enum class OwedBy : std::uint8_t { Hold = 0, OperatorPause = 1 };

// Records the debt of a session a fence parks (ORing the operator-pause bit into its mark). The
// root assistant's current session is never owed a wake: its conversation runs bring it back.
// Runs on the roster the caller has locked; save the table afterwards (`snapshot_owed_wakes`).
void record_owed_wake(Roster& roster, const SessionHandle& handle, OwedBy by);

} // namespace zerudur_runtime::registry
