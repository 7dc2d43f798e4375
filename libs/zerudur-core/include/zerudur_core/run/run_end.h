// How a run ends and why the run loop could not go on: the values every step of the run loop returns.
//
// `RunEnd` goes from the session loop and the turn back to the run bracket and from there to the
// session task. `RunError` is the one error of the run loop: a log failure passed through unchanged, or
// a broken rule of the loop with a fixed text. Plain values, safe to move across threads.
#pragma once

#include "zerudur_events/error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_core::run {

struct RunEnd {
    // A run closed with its answer produced.
    struct Completed {
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    // Hibernated to the log with the run still open.
    struct Suspended {
        friend bool operator==(const Suspended&, const Suspended&) = default;
    };
    // Frozen awaiting an operator ruling; the run stays open.
    struct AwaitingHuman {
        friend bool operator==(const AwaitingHuman&, const AwaitingHuman&) = default;
    };
    struct Escalated {
        std::string summary;
        friend bool operator==(const Escalated&, const Escalated&) = default;
    };
    struct Failed {
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Completed, Cancelled, Suspended, AwaitingHuman, Escalated, Failed> value;

    template <typename T>
    [[nodiscard]] bool is() const
    {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const RunEnd&, const RunEnd&) = default;
};

// "the run completed without a reported answer", "the run was cancelled", …: what a requester is told.
[[nodiscard]] std::string describe_run_end(const RunEnd& end);

enum class RunErrorKind : std::uint8_t { EventLog, Invariant };

struct RunError {
    RunErrorKind kind = RunErrorKind::Invariant;
    // EventLog only: the store's error, unchanged.
    zerudur_events::EventStoreError event_log {};
    // Invariant only: the fixed text.
    std::string invariant {};

    [[nodiscard]] static RunError from_event_log(zerudur_events::EventStoreError error);
    [[nodiscard]] static RunError make_invariant(std::string_view text);

    // The store error's chain for EventLog, the fixed text for Invariant.
    [[nodiscard]] std::string to_string() const;
};

} // namespace zerudur_core::run
