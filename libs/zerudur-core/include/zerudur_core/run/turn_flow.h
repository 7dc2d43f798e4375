// How one turn ended (`TurnFlow`), what its requester or ruler is told (`TurnOutcome`), and how one
// tool call of a turn ended (`ToolFlow`). Plain values.
#pragma once

#include "zerudur_core/run/run_end.h"
#include "zerudur_events/ids.h"

#include <optional>
#include <string>
#include <variant>

namespace zerudur_core::run {

struct TurnFlow {
    // The model ended its reply without tool calls; its final answer when it gave one.
    struct Yielded {
        std::optional<std::string> answer;
        friend bool operator==(const Yielded&, const Yielded&) = default;
    };
    // The run was closed during the turn, or froze awaiting a human.
    struct Finished {
        RunEnd end;
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    // A model call failed for good; `turn.failed` is in the log.
    struct Failed {
        std::string reason;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Escalated {
        std::string text;
        friend bool operator==(const Escalated&, const Escalated&) = default;
    };
    struct QuestionPosed {
        std::string summary;
        friend bool operator==(const QuestionPosed&, const QuestionPosed&) = default;
    };
    // The operator's stop parked the session.
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };

    std::variant<Yielded, Finished, Failed, Escalated, QuestionPosed, Stopped> value;

    template <typename T>
    [[nodiscard]] bool is() const
    {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const TurnFlow&, const TurnFlow&) = default;
};

struct TurnOutcome {
    struct Answered {
        std::optional<std::string> answer;
        friend bool operator==(const Answered&, const Answered&) = default;
    };
    struct Ended {
        std::string reason;
        friend bool operator==(const Ended&, const Ended&) = default;
    };
    struct ParkedOnEscalation {
        std::string text;
        std::optional<zerudur_events::EventSeq> escalation_seq;
        friend bool operator==(const ParkedOnEscalation&, const ParkedOnEscalation&) = default;
    };
    // A refused ruling; never built by a turn.
    struct Refused {
        std::optional<zerudur_events::EventSeq> escalation_seq;
        std::string reason;
        friend bool operator==(const Refused&, const Refused&) = default;
    };

    std::variant<Answered, Ended, ParkedOnEscalation, Refused> value;

    friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

inline constexpr std::string_view kParkedAwaitingAnswerText = "parked awaiting the user's answer to a posed question";
inline constexpr std::string_view kStoppedByOperatorText = "stopped by the operator";

struct ToolFlow {
    struct Continue {
        friend bool operator==(const Continue&, const Continue&) = default;
    };
    struct Escalated {
        std::string text;
        friend bool operator==(const Escalated&, const Escalated&) = default;
    };
    struct QuestionPosed {
        std::string summary;
        friend bool operator==(const QuestionPosed&, const QuestionPosed&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Stopped {
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };

    std::variant<Continue, Escalated, QuestionPosed, Cancelled, Stopped> value;

    template <typename T>
    [[nodiscard]] bool is() const
    {
        return std::holds_alternative<T>(value);
    }
    friend bool operator==(const ToolFlow&, const ToolFlow&) = default;
};

} // namespace zerudur_core::run
