// What the Leader, peer and group-observer stand-ups take and how they fail.
//
// A supervisor's launcher asks the registry to put a Leader or a peer into the roster; the registry
// checks the project, the fences, the parent and the handle under its roster lock, then has the
// factory start the session's task. Every refusal is a `LaunchError` and leaves the roster as it
// was; the caller's token, readiness sender and hand-off object are dropped with it, so a caller
// waiting on readiness learns that no session will report.
#pragma once

#include "platform/oneshot.h"
#include "zerudur_events/ids.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace zerudur_runtime::registry {

// Why a stand-up was fenced. Every refusal of the member stand-ups is an existing pause.
enum class FenceKind : std::uint8_t { ExistingPause = 0 };

namespace launch_error {
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
struct Fenced {
    std::string message;
    FenceKind fence = FenceKind::ExistingPause;
    bool operator==(const Fenced&) const = default;
};
struct ResumeTargetGone {
    std::string handle;
    bool operator==(const ResumeTargetGone&) const = default;
};
struct ResumeTargetStanding {
    std::string handle;
    bool operator==(const ResumeTargetStanding&) const = default;
};
struct ResumeTargetSuperseded {
    std::string handle;
    bool operator==(const ResumeTargetSuperseded&) const = default;
};
} // namespace launch_error

struct LaunchError {
    std::variant<launch_error::Failed, launch_error::Fenced, launch_error::ResumeTargetGone, launch_error::ResumeTargetStanding,
                 launch_error::ResumeTargetSuperseded>
        value;

    [[nodiscard]] static LaunchError failed(std::string message) { return {launch_error::Failed {std::move(message)}}; }
    [[nodiscard]] static LaunchError fenced(std::string message) { return {launch_error::Fenced {std::move(message)}}; }
    // "could not launch the Leader: …", "the standup was fenced: …", "the Leader selected for resume …".
    [[nodiscard]] std::string to_string() const;
    bool operator==(const LaunchError&) const = default;
};

// What a Leader or a peer reports once its assembly is ready: nothing, or why it could not become
// ready. A dropped sender (a refused stand-up, a failed assembly) reads as "no session will report".
using MemberReadiness = std::expected<void, std::string>;
using MemberReadySender = platform::OneshotSender<MemberReadiness>;
using MemberReadyReceiver = platform::OneshotReceiver<MemberReadiness>;

// The isolated workspace of a composed workflow; only `name` is read by the stand-up.
struct WorkflowWorkspace {
    std::string name {};
    std::string branch {};
    std::string base {};
    std::string path {};
    bool operator==(const WorkflowWorkspace&) const = default;
};

// A request to stand up a Leader for one workflow: a fresh one (`reuse` false, a new task id) or the
// idle Leader of the same Orchestrator with this task id, handed the workflow as its next assignment.
struct LeaderLaunchRequest {
    std::string workflow {};
    std::optional<WorkflowWorkspace> workspace {};
    zerudur_events::TaskId task_id {};
    bool reuse = false;
};

// The caller's opaque hand-off to the factory's Leader spawn; the registry passes it on unread.
class LeaderHandoff {
public:
    virtual ~LeaderHandoff() = default;
};

} // namespace zerudur_runtime::registry
