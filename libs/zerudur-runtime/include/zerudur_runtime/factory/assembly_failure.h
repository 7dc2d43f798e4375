// How a session's end reaches the coordinator registry, and the clean-up of a stand-up that failed.
//
// When an assembly task gives up on a session before the session runner took it over, the registry
// must learn that the session ended and why, and a session stood up for the first time must not
// leave its half-made task folder behind. `report_failed_assembly` does both, in that order, on the
// calling assembly task's thread; only the folder removal runs on the blocking pool. A resumed
// session's folder is never removed: it holds the log of earlier work.
#pragma once

#include "platform/blocking_pool.h"
#include "zerudur_core/run/run_end.h"
#include "zerudur_events/ids.h"
#include "zerudur_runtime/registry/registry_ref.h"
#include "zerudur_runtime/registry/session_exit.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_runtime::factory {

// How a session ended, as the registry records it.
struct SessionEnd {
    // A run that ended on its own terms (or a stand-up cancelled or suspended during readiness).
    struct Ended {
        zerudur_core::run::RunEnd outcome;
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    // A run or a resume assembly that failed; the error chain on one line.
    struct Failed {
        std::string text;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    // A fresh stand-up that failed or never became ready.
    struct StandupFailed {
        std::string text;
        friend bool operator==(const StandupFailed&, const StandupFailed&) = default;
    };
    // A stand-up a scope fence refused; the fence's refusal text.
    struct Fenced {
        std::string text;
        friend bool operator==(const Fenced&, const Fenced&) = default;
    };

    std::variant<Ended, Failed, StandupFailed, Fenced> value;

    // The text the variant carries; empty for `Ended`.
    [[nodiscard]] std::string text() const;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// The registry's record of how a session ended: `Ended` runs by their outcome (a completed run is
// finished for good; a cancelled, suspended or escalated one parks resumable; one awaiting a ruling
// parks frozen; a failed one faults resumable), a failed resume faults resumable, and a failed or
// fenced stand-up fails for good.
[[nodiscard]] registry::SessionExit session_exit_of(const SessionEnd& end);

enum class FreshSession : bool { No = false, Yes = true };

struct FailedAssemblyReport {
    SessionEnd end;
    // May be unbound or dangling: the report is then skipped.
    registry::RegistryRef registry {};
    std::string handle {};
    std::filesystem::path task_dir {};
    zerudur_events::TaskId task {};
    FreshSession fresh = FreshSession::No;
};

// Tells the registry (when still there, through `on_session_exit`) how the session ended, then, for a fresh session, removes
// its task folder. Returns the text `end` carried (empty for `Ended`). Callers that hold the
// session's writer handle drain it first.
[[nodiscard]] std::string report_failed_assembly(FailedAssemblyReport report, platform::BlockingPool& pool);

// Removes a fresh session's task folder on the blocking pool and waits for it. Every failure is
// logged and swallowed: the caller carries on as if the folder were gone.
void discard_fresh_residue(const std::filesystem::path& task_dir, platform::BlockingPool& pool);

} // namespace zerudur_runtime::factory
