// How a run ends and why the run loop could not go on: the values every step of the run loop returns.
//
// `RunEnd` goes from the session loop and the turn back to the run bracket and from there to the
// session task. `RunError` is the one error of the run loop, for every session. Plain values, safe to
// move across threads.
#pragma once

#include "platform/cause.h"
#include "zerudur_core/model/projection_error.h"
#include "zerudur_events/error.h"
#include "zerudur_events/io_error.h"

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

// The run loop's error. Every fallible step returns it and every caller passes it up unchanged, so
// the session's owner sees the failure that happened, with its fixed display text:
//   Prompt   "projecting the prompt: {}"   folding the log into the model's transcript failed
//   Log      "event log error: {}"         an append to, or a read of, the session's log failed
//   Offload  "offloading a tool result: {}" writing a large tool result to its offload file failed
//   Resume   "cannot resume session: {}"   the log records a state the session cannot go on from, or a
//                                          broken rule of the loop (texts ending in
//                                          "loop-invariant violation")
// Declared in that order; the order is not stored anywhere.
enum class RunErrorKind : std::uint8_t { Prompt, Log, Offload, Resume };

struct RunError {
    RunErrorKind kind = RunErrorKind::Resume;
    // Prompt only: the fold's error.
    model::ProjectionError projection {};
    // Log only: the store's error, unchanged.
    zerudur_events::EventStoreError event_log {};
    // Offload only: the operating system's error.
    zerudur_events::IoError offload {};
    // Resume only: the fixed text.
    std::string resume_text {};
    // The cause the error exposes: the fold error for Prompt, the store error for Log, none otherwise.
    platform::Cause cause {};

    [[nodiscard]] static RunError from_projection(model::ProjectionError error);
    [[nodiscard]] static RunError from_event_log(zerudur_events::EventStoreError error);
    [[nodiscard]] static RunError from_offload(zerudur_events::IoError error);
    [[nodiscard]] static RunError cannot_resume(std::string_view text);

    // The display text, its placeholder filled with the payload's own display text.
    [[nodiscard]] std::string to_string() const;
    // The variant name and its payload: `Log(WriterChannelClosed)`, `Resume("…")`.
    [[nodiscard]] std::string debug_string() const;
};

} // namespace zerudur_core::run
