// An observer's nudge: a short message to one session of its group, clearly marked as an observation
// without authority, that the target reads at its next turn boundary or, when urgent, mid-stream.
// Every nudge is first recorded as an `observer.verdict` on the observer's own log, so the audit trail
// exists even when nothing is delivered; the hub then admits it under its one-per-window and cooldown
// rules. A target outside the group is refused: the hub only knows its own members.
//
// Runs on the observer's task (its Nudge tool); blocks for the verdict's append.
#pragma once

#include "vaziror_ururu/collab/nudge_tool.h"
#include "zerudur_events/schema/escalation.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_runtime/task_observer/hub.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_runtime::task_observer {

inline constexpr std::string_view kNudgeDisclaimer
    = "This is not an instruction and carries no authority. It is merely an observation that should only be followed if it has merit, "
      "and otherwise ignored without response.";

struct NudgeRequest {
    // The observer's diagnosis: recorded on its own log, delivered to no one.
    std::string reason {};
    // What the target reads.
    std::string body {};
    std::string target {};
    // May interrupt the target mid-stream (an imminent rule violation only).
    bool interrupt = false;
    zerudur_events::schema::ObserverVerdictKind kind = zerudur_events::schema::ObserverVerdictKind::SelfMisalignment;
};

struct ObserverContext {
    // The group's anchor handle: the collaboration key.
    std::string collaboration {};
    std::string actor_id {};
    std::shared_ptr<const ObserverHubRegistry> hubs {};
    zerudur_events::writer::EventWriterHandle writer;
};

namespace nudge_answer {
struct Queued {
    friend bool operator==(const Queued&, const Queued&) = default;
};
struct NotQueued {
    std::string text;
    friend bool operator==(const NotQueued&, const NotQueued&) = default;
};
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace nudge_answer
using NudgeAnswer = std::variant<nudge_answer::Queued, nudge_answer::NotQueued, nudge_answer::Failed>;

// "[observer · {tag}] {body}\n\n{disclaimer}".
[[nodiscard]] std::string delivered_nudge_text(zerudur_events::schema::ObserverVerdictKind kind, std::string_view body);

[[nodiscard]] NudgeAnswer deliver_observer_nudge(NudgeRequest request, const ObserverContext& context);

// The answer with the seq of the verdict it recorded (0 when the append failed): the nudge id the
// observer's receipt names.
struct NudgeOutcome {
    zerudur_events::EventSeq verdict_seq = 0;
    NudgeAnswer answer;
};
[[nodiscard]] NudgeOutcome submit_observer_nudge(NudgeRequest request, const ObserverContext& context);

// The `Nudge` tool's port for one observer, bound to its group and its own log. It holds the
// project's hubs weakly, so an observer's tools never keep its project's watch tasks alive.
class ObserverNudgePort final : public vaziror_ururu::collab::NudgePort {
public:
    ObserverNudgePort(std::string collaboration, std::string actor_id, std::weak_ptr<const ObserverHubRegistry> hubs,
                      zerudur_events::writer::EventWriterHandle writer)
        : m_collaboration(std::move(collaboration))
        , m_actor_id(std::move(actor_id))
        , m_hubs(std::move(hubs))
        , m_writer(std::move(writer))
    {
    }
    [[nodiscard]] std::expected<vaziror_ururu::collab::NudgeReceipt, std::string> submit(vaziror_ururu::collab::NudgeRequest request) const override;

private:
    std::string m_collaboration;
    std::string m_actor_id;
    std::weak_ptr<const ObserverHubRegistry> m_hubs;
    zerudur_events::writer::EventWriterHandle m_writer;
};

} // namespace zerudur_runtime::task_observer
