// The two-stage model classifier that judges an unattended agent's shell and MCP calls in automatic
// mode, once the operator's rules have left them open.
//
// Stage 1 is a fast pre-filter (64 output tokens, no thinking, no authority records) told to block
// whenever any rule could apply; a stage-1 allow lets the call run. A stage-1 block or failure goes
// to stage 2, which sees every record, thinks, and has the final word. No failure lets a call
// through: when stage 2 cannot produce a verdict the call is refused with a text saying that nothing
// was judged. The model's own words reach the agent only after a "(model-authored, untrusted)" mark.
//
// Everything runs on the thread that waits for the gate's decision; it holds no lock. Each blocking
// step — opening the model call, reading its stream, the backoff sleeps — is bounded by the attempt
// and stage deadlines and returns promptly when the caller's stop token fires, dropping the model
// call. Nothing is persisted here: the router journals its own calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/sleep.h"
#include "zerudur_automode/classifier/request.h"
#include "zerudur_automode/gate/automode_gate.h"
#include "zerudur_automode/gate/verdict.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/chat_stream.h"
#include "zerudur_core/model/router_error.h"

namespace zerudur_core::model {
class ModelCalls;
}

namespace zerudur_automode::classifier {

using zerudur_core::model::RouterError;

// One classifier model call: the chat request, and which block of the user message closes the
// stable part that a provider may cache (the last history block; none with an empty history).
struct ClassifierModelRequest {
    zerudur_core::model::ChatRequest chat;
    std::optional<std::size_t> cache_breakpoint_block;
};

// The model the classifier asks. Shared by the sessions' gates; any thread.
class ClassifierModel {
public:
    virtual ~ClassifierModel() = default;
    // Opens one streaming call; returns promptly once `stop` is requested.
    [[nodiscard]] virtual std::expected<zerudur_core::model::ChatStream, RouterError> start(
        const ClassifierModelRequest& request, std::stop_token stop)
        = 0;
};

// Over the session model bound to the role "auto-mode-classifier". The session model's request has
// no way to carry the cache breakpoint yet, so it is not forwarded.
class SessionClassifierModel final : public ClassifierModel {
public:
    explicit SessionClassifierModel(std::shared_ptr<zerudur_core::model::ModelCalls> model)
        : m_model(std::move(model))
    {
    }
    std::expected<zerudur_core::model::ChatStream, RouterError> start(const ClassifierModelRequest& request, std::stop_token stop) override;

private:
    std::shared_ptr<zerudur_core::model::ModelCalls> m_model;
};

// How the classifier waits. The defaults are the real clock; tests shorten the attempt cap and
// record the backoff sleeps instead of sleeping.
struct ClassifierTiming {
    // No single attempt runs longer than this, whatever the stage has left.
    std::chrono::milliseconds attempt_cap {60000};
    // Sleeps `delay`, cut short by the stage deadline or the stop; true when the whole delay passed.
    std::function<bool(std::chrono::milliseconds delay, platform::Deadline stage_deadline, std::stop_token stop)> sleep;
};
[[nodiscard]] ClassifierTiming default_classifier_timing();

// What a session's gate holds to classify: the gate's settings, the model and the timing.
struct ClassifierBinding {
    gate::ClassifierConfig config;
    std::shared_ptr<ClassifierModel> model;
    ClassifierTiming timing = default_classifier_timing();
};

struct ClassifierVerdict {
    bool block = false;
    std::optional<std::string> category;
    std::optional<std::string> reason;
    bool operator==(const ClassifierVerdict&) const = default;
};

enum class ClassifierAttemptErrorKind : std::uint8_t { CallFailed, StreamFailed, Empty, Refused, TimedOut, Unreadable };

struct ClassifierAttemptError {
    ClassifierAttemptErrorKind kind = ClassifierAttemptErrorKind::Empty;
    std::optional<RouterError> router_error; // CallFailed, StreamFailed
    std::string answer;                      // Unreadable: the answer as received

    [[nodiscard]] static ClassifierAttemptError of(ClassifierAttemptErrorKind kind);
    [[nodiscard]] static ClassifierAttemptError call_failed(RouterError error);
    [[nodiscard]] static ClassifierAttemptError stream_failed(RouterError error);
    [[nodiscard]] static ClassifierAttemptError unreadable(std::string answer);

    // The diagnostic text, for logs.
    [[nodiscard]] std::string to_string() const;
    bool operator==(const ClassifierAttemptError&) const = default;
};

// The operator-facing text, shown inside the refusal.
[[nodiscard]] std::string describe_attempt_error(const ClassifierAttemptError& error);

[[nodiscard]] std::string_view base_system_prompt();
[[nodiscard]] std::string stage_system_text(bool stage_two);

// The stage's model request: the system prompt, then one user message of the history blocks and the
// pending-action block.
[[nodiscard]] ClassifierModelRequest stage1_system_prompt(const ClassifierRequest& request, std::uint32_t max_output_tokens);
[[nodiscard]] ClassifierModelRequest stage2_system_prompt(const ClassifierRequest& request, std::uint32_t max_output_tokens);

[[nodiscard]] std::expected<ClassifierVerdict, ClassifierAttemptError> parse_classifier_verdict(std::string_view answer);

namespace stage_two {
struct Allow {
    bool operator==(const Allow&) const = default;
};
struct Block {
    std::string text;
    bool operator==(const Block&) const = default;
};
} // namespace stage_two
using StageTwoDecision = std::variant<stage_two::Allow, stage_two::Block>;
[[nodiscard]] std::expected<StageTwoDecision, ClassifierAttemptError> decide_stage_two(std::string_view answer);

// Reads a completion to its end, its attempt deadline, its first error event, or the stop.
[[nodiscard]] std::expected<std::string, ClassifierAttemptError> drain_classifier_completion(
    zerudur_core::model::ChatStream& stream, platform::Deadline attempt_deadline, std::stop_token stop);

// One model call with the retries of router failures that may pass.
[[nodiscard]] std::expected<std::string, ClassifierAttemptError> run_classifier_attempt(const ClassifierModelRequest& request,
    ClassifierModel& model, platform::Deadline stage_deadline, std::uint32_t attempt_budget, const ClassifierTiming& timing,
    std::stop_token stop);

// The verdict for one classified call; nothing when `stop` fired first.
[[nodiscard]] std::optional<gate::GateVerdict> run_safety_classifier(
    const ClassifierRequest& request, std::string_view subject_text, const ClassifierBinding& binding, std::stop_token stop);

} // namespace zerudur_automode::classifier
