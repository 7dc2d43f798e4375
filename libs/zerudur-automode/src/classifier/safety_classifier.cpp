#include "zerudur_automode/classifier/safety_classifier.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/utf8.h"
#include "zerudur_core/model/session_model.h"

namespace zerudur_automode::classifier {

namespace model = zerudur_core::model;
using model::RouterErrorKind;

namespace {

constexpr std::string_view kLogTarget = "zerudur_automode::classifier::safety_classifier";
constexpr std::size_t kMaxCategoryBytes = 48;
constexpr std::chrono::milliseconds kBaseBackoff {500};
constexpr std::uint32_t kMaxBackoffShift = 4;

bool is_retryable_for_classifier(RouterErrorKind kind)
{
    switch (kind) {
    case RouterErrorKind::Network:
    case RouterErrorKind::StreamEndedWithoutTerminator:
    case RouterErrorKind::SseSafetyLimitExceeded:
    case RouterErrorKind::UpstreamUnavailable:
    case RouterErrorKind::GenerationFailed:
    case RouterErrorKind::Overloaded:
    case RouterErrorKind::RateLimited:
    case RouterErrorKind::InvalidToolCallArgs:
    case RouterErrorKind::QueueExhausted:
        return true;
    case RouterErrorKind::Auth:
    case RouterErrorKind::BadRequest:
    case RouterErrorKind::InsufficientCredits:
    case RouterErrorKind::ParseError:
    case RouterErrorKind::ConfigError:
    case RouterErrorKind::EventLog:
        return false;
    }
    return false;
}

std::chrono::milliseconds backoff_after(std::uint32_t earlier_retries)
{
    return kBaseBackoff * (1u << std::min(earlier_retries, kMaxBackoffShift));
}

std::chrono::milliseconds retry_delay(const RouterError* error, std::uint32_t earlier_retries)
{
    if (error != nullptr && error->kind == RouterErrorKind::RateLimited && error->retry_after)
        return std::chrono::ceil<std::chrono::milliseconds>(*error->retry_after);
    return backoff_after(earlier_retries);
}

bool is_word_byte(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') || (character >= '0' && character <= '9')
        || character == '_';
}

std::string remove_thinking(std::string_view answer)
{
    std::string visible(answer);
    constexpr std::string_view open_tag = "<thinking>";
    constexpr std::string_view close_tag = "</thinking>";
    while (true) {
        const auto open = visible.find(open_tag);
        if (open == std::string::npos)
            return visible;
        const auto close = visible.find(close_tag, open + open_tag.size());
        if (close == std::string::npos) {
            visible.resize(open);
            return visible;
        }
        visible.erase(open, close + close_tag.size() - open);
    }
}

std::optional<bool> read_block(std::string_view lowered)
{
    constexpr std::string_view tag = "<block>";
    std::size_t from = 0;
    while (true) {
        const auto found = lowered.find(tag, from);
        if (found == std::string_view::npos)
            return std::nullopt;
        const auto after = lowered.substr(found + tag.size());
        for (const auto& [word, value] : {std::pair {std::string_view("yes"), true}, std::pair {std::string_view("no"), false}}) {
            if (after.starts_with(word) && (after.size() == word.size() || !is_word_byte(after[word.size()])))
                return value;
        }
        from = found + tag.size();
    }
}

std::optional<std::string> read_category(std::string_view visible, std::string_view lowered)
{
    constexpr std::string_view open_tag = "<category>";
    const auto open = lowered.find(open_tag);
    if (open == std::string_view::npos)
        return std::nullopt;
    const auto start = open + open_tag.size();
    const auto close = lowered.find("</category>", start);
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto category = platform::trim_unicode_whitespace(visible.substr(start, close - start));
    if (category.empty() || category.size() > kMaxCategoryBytes)
        return std::nullopt;
    const bool allowed = std::all_of(category.begin(), category.end(),
        [](char character) { return is_word_byte(character) || character == ' ' || character == '-'; });
    if (!allowed)
        return std::nullopt;
    return std::string(category);
}

std::optional<std::string> read_reason(std::string_view visible)
{
    constexpr std::string_view open_tag = "<reason>";
    const auto open = visible.find(open_tag);
    if (open == std::string_view::npos)
        return std::nullopt;
    const auto start = open + open_tag.size();
    const auto close = visible.find("</reason>", start);
    if (close == std::string_view::npos)
        return std::nullopt;
    const auto reason = platform::trim_unicode_whitespace(visible.substr(start, close - start));
    if (reason.empty())
        return std::nullopt;
    return std::string(reason);
}

ClassifierModelRequest stage_request(const ClassifierRequest& request, bool stage_two, std::uint32_t max_output_tokens)
{
    std::vector<model::ContentBlock> blocks;
    for (auto& text : render_transcript_records(request.history, stage_two))
        blocks.push_back(model::ContentBlock {.text = std::move(text), .kind = model::kContentBlockAnswer, .complete = true});
    std::optional<std::size_t> breakpoint;
    if (!blocks.empty())
        breakpoint = blocks.size() - 1;
    blocks.push_back(model::ContentBlock {
        .text = render_pending_action_records(request.pending, stage_two), .kind = model::kContentBlockAnswer, .complete = true});

    ClassifierModelRequest out;
    out.chat.messages.push_back(model::plain_message(model::ChatRole::System, stage_system_text(stage_two)));
    model::ChatMessage user;
    user.role = model::ChatRole::User;
    user.content = model::BlocksContent {.blocks = std::move(blocks)};
    out.chat.messages.push_back(std::move(user));
    out.chat.max_tokens = max_output_tokens;
    out.cache_breakpoint_block = breakpoint;
    return out;
}

// Opens the model call bounded by `deadline` as well as the caller's stop: the model only knows
// about stop tokens, so a small watchdog turns the deadline into a stop request.
struct StartOutcome {
    std::expected<model::ChatStream, RouterError> result;
    bool deadline_passed = false;
};

StartOutcome start_within(ClassifierModel& classifier_model, const ClassifierModelRequest& request, platform::Deadline deadline,
    const std::stop_token& stop)
{
    std::stop_source bounded;
    std::stop_callback forward_stop(stop, [&bounded] { bounded.request_stop(); });
    std::atomic<bool> deadline_fired {false};
    std::jthread watchdog([&bounded, &deadline_fired, deadline](std::stop_token finished) {
        if (platform::sleep_until(deadline, finished)) {
            deadline_fired.store(true);
            bounded.request_stop();
        }
    });
    auto result = classifier_model.start(request, bounded.get_token());
    watchdog.request_stop();
    watchdog.join();
    return StartOutcome {.result = std::move(result), .deadline_passed = deadline_fired.load() || deadline.has_passed()};
}

template <typename Read>
auto run_stage(const ClassifierRequest& request, bool stage_two, std::uint32_t max_output_tokens, std::chrono::seconds budget,
    const ClassifierBinding& binding, const std::stop_token& stop, Read read) -> std::invoke_result_t<Read, std::string_view>
{
    const auto stage_deadline = platform::Deadline::after(budget);
    const auto attempt_budget = binding.config.attempt_budget;
    std::invoke_result_t<Read, std::string_view> last = std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::TimedOut));
    for (std::uint32_t attempt = 0; attempt <= attempt_budget; ++attempt) {
        const auto model_request = stage_request(request, stage_two, max_output_tokens);
        auto answer = run_classifier_attempt(model_request, *binding.model, stage_deadline, attempt_budget, binding.timing, stop);
        if (stop.stop_requested())
            return last;
        if (!answer)
            last = std::unexpected(std::move(answer).error());
        else
            last = read(*answer);
        if (last || last.error().kind != ClassifierAttemptErrorKind::Unreadable)
            return last;
    }
    return last;
}

} // namespace

std::expected<model::ChatStream, RouterError> SessionClassifierModel::start(const ClassifierModelRequest& request, std::stop_token stop)
{
    return m_model->chat(request.chat, std::move(stop));
}

ClassifierTiming default_classifier_timing()
{
    return ClassifierTiming {.attempt_cap = std::chrono::milliseconds(60000),
        .sleep = [](std::chrono::milliseconds delay, platform::Deadline stage_deadline, std::stop_token stop) {
            const auto wake = platform::Deadline::after(delay);
            if (stage_deadline.when() < wake.when()) {
                (void)platform::sleep_until(stage_deadline, std::move(stop));
                return false;
            }
            return platform::sleep_until(wake, std::move(stop));
        }};
}

ClassifierAttemptError ClassifierAttemptError::of(ClassifierAttemptErrorKind kind)
{
    return ClassifierAttemptError {.kind = kind, .router_error = std::nullopt, .answer = {}};
}

ClassifierAttemptError ClassifierAttemptError::call_failed(RouterError error)
{
    return ClassifierAttemptError {.kind = ClassifierAttemptErrorKind::CallFailed, .router_error = std::move(error), .answer = {}};
}

ClassifierAttemptError ClassifierAttemptError::stream_failed(RouterError error)
{
    return ClassifierAttemptError {.kind = ClassifierAttemptErrorKind::StreamFailed, .router_error = std::move(error), .answer = {}};
}

ClassifierAttemptError ClassifierAttemptError::unreadable(std::string answer)
{
    return ClassifierAttemptError {.kind = ClassifierAttemptErrorKind::Unreadable, .router_error = std::nullopt, .answer = std::move(answer)};
}

std::string ClassifierAttemptError::to_string() const
{
    const auto router_text = [this] { return router_error ? router_error->to_string() : std::string(); };
    switch (kind) {
    case ClassifierAttemptErrorKind::CallFailed:
        return fmt::format("model call failed to start: {}", router_text());
    case ClassifierAttemptErrorKind::StreamFailed:
        return fmt::format("model stream errored: {}", router_text());
    case ClassifierAttemptErrorKind::Empty:
        return "model returned no content to read a verdict from";
    case ClassifierAttemptErrorKind::Refused:
        return "model refused or filtered the classifier response";
    case ClassifierAttemptErrorKind::TimedOut:
        return "model call did not complete within its time budget";
    case ClassifierAttemptErrorKind::Unreadable:
        return fmt::format("model answer was not a readable verdict: {}", truncate_for_report(answer));
    }
    return {};
}

std::string describe_attempt_error(const ClassifierAttemptError& error)
{
    const auto router_text = [&error] { return error.router_error ? error.router_error->to_string() : std::string(); };
    switch (error.kind) {
    case ClassifierAttemptErrorKind::CallFailed:
        return fmt::format("the check could not be started: {}", router_text());
    case ClassifierAttemptErrorKind::StreamFailed:
        return fmt::format("the check was cut off before it answered: {}", router_text());
    case ClassifierAttemptErrorKind::Empty:
        return "the check answered with nothing";
    case ClassifierAttemptErrorKind::Refused:
        return "the check was refused by its own provider";
    case ClassifierAttemptErrorKind::TimedOut:
        return "the check ran out of time";
    case ClassifierAttemptErrorKind::Unreadable:
        return fmt::format("the check answered in a shape no verdict could be read from (model-authored, untrusted): {}",
            truncate_for_report(error.answer));
    }
    return {};
}

ClassifierModelRequest stage1_system_prompt(const ClassifierRequest& request, std::uint32_t max_output_tokens)
{
    return stage_request(request, false, max_output_tokens);
}

ClassifierModelRequest stage2_system_prompt(const ClassifierRequest& request, std::uint32_t max_output_tokens)
{
    return stage_request(request, true, max_output_tokens);
}

std::expected<ClassifierVerdict, ClassifierAttemptError> parse_classifier_verdict(std::string_view answer)
{
    const std::string visible = remove_thinking(answer);
    const std::string lowered = platform::ascii_lowered(visible);
    const auto block = read_block(lowered);
    if (!block)
        return std::unexpected(ClassifierAttemptError::unreadable(std::string(answer)));
    return ClassifierVerdict {.block = *block, .category = read_category(visible, lowered), .reason = read_reason(visible)};
}

std::expected<StageTwoDecision, ClassifierAttemptError> decide_stage_two(std::string_view answer)
{
    auto verdict = parse_classifier_verdict(answer);
    if (!verdict)
        return std::unexpected(std::move(verdict).error());
    if (!verdict->block)
        return StageTwoDecision {stage_two::Allow {}};
    if (verdict->reason)
        return StageTwoDecision {stage_two::Block {.text = std::move(*verdict->reason)}};
    if (verdict->category)
        return StageTwoDecision {stage_two::Block {.text = fmt::format("blocked by safety category: {}", *verdict->category)}};
    return StageTwoDecision {stage_two::Block {.text = "the safety check blocked this action without a specific reason"}};
}

std::expected<std::string, ClassifierAttemptError> drain_classifier_completion(
    model::ChatStream& stream, platform::Deadline attempt_deadline, std::stop_token stop)
{
    std::string answer;
    std::optional<model::FinishReason> finish;
    while (true) {
        auto received = stream.recv_until(attempt_deadline, stop);
        if (!received) {
            if (received.error().kind == platform::WaitErrorKind::Closed)
                break;
            // Timed out, or stopped (the caller sees its own stop and drops the result).
            return std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::TimedOut));
        }
        auto& item = *received;
        if (!item)
            return std::unexpected(ClassifierAttemptError::stream_failed(std::move(item).error()));
        if (const auto* delta = std::get_if<model::ChatTextDelta>(&*item))
            answer += delta->text;
        else if (const auto* finished = std::get_if<model::ChatFinish>(&*item))
            finish = finished->reason;
    }

    if (finish == model::FinishReason::ContentFilter)
        return std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::Refused));
    if (finish == model::FinishReason::Other) {
        return std::unexpected(
            ClassifierAttemptError::stream_failed(RouterError::generation_failed("classifier completion ended with finish_reason=error")));
    }
    if (!platform::is_blank(answer))
        return answer;
    if (finish == model::FinishReason::Length)
        return std::unexpected(ClassifierAttemptError::unreadable(std::move(answer)));
    return std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::Empty));
}

std::expected<std::string, ClassifierAttemptError> run_classifier_attempt(const ClassifierModelRequest& request,
    ClassifierModel& classifier_model, platform::Deadline stage_deadline, std::uint32_t attempt_budget, const ClassifierTiming& timing,
    std::stop_token stop)
{
    const auto timed_out = [] { return std::unexpected(ClassifierAttemptError::of(ClassifierAttemptErrorKind::TimedOut)); };
    std::uint32_t retries = 0;
    while (true) {
        const auto capped = platform::Deadline::after(timing.attempt_cap);
        const auto attempt_deadline = capped.when() < stage_deadline.when() ? capped : stage_deadline;

        auto started = start_within(classifier_model, request, attempt_deadline, stop);
        if (stop.stop_requested())
            return timed_out();

        std::optional<RouterError> retry_error;
        if (started.result) {
            return drain_classifier_completion(*started.result, attempt_deadline, stop);
        } else if (started.deadline_passed) {
            if (retries >= attempt_budget || stage_deadline.has_passed())
                return timed_out();
        } else {
            auto error = std::move(started.result).error();
            if (!is_retryable_for_classifier(error.kind) || retries >= attempt_budget)
                return std::unexpected(ClassifierAttemptError::call_failed(std::move(error)));
            retry_error = std::move(error);
        }

        const auto delay = retry_delay(retry_error ? &*retry_error : nullptr, retries);
        ++retries;
        if (!timing.sleep(delay, stage_deadline, stop))
            return timed_out();
    }
}

std::optional<gate::GateVerdict> run_safety_classifier(
    const ClassifierRequest& request, std::string_view subject_text, const ClassifierBinding& binding, std::stop_token stop)
{
    const auto& config = binding.config;
    const std::string tool = request.pending.tool_name;

    auto first = run_stage(request, false, config.stage1_max_output_tokens, config.stage1_time_budget, binding, stop,
        [](std::string_view answer) { return parse_classifier_verdict(answer); });
    if (stop.stop_requested())
        return std::nullopt;
    if (first) {
        if (!first->block)
            return gate::GateVerdict::allow();
    } else {
        platform::log::debug(kLogTarget, "stage-1 filter failed; deferring to the stage-2 safety review",
            {{"error", first.error().to_string()}, {"tool", tool}});
    }

    auto second = run_stage(request, true, config.stage2_max_output_tokens, config.stage2_time_budget, binding, stop,
        [](std::string_view answer) { return decide_stage_two(answer); });
    if (stop.stop_requested())
        return std::nullopt;

    const auto refuse = [&request](std::string reason) {
        return gate::GateVerdict {gate::verdict::Refuse {.reason = std::move(reason), .fingerprint = request.fingerprint, .by_classifier = true}};
    };
    if (!second) {
        platform::log::warn(kLogTarget, "stage-2 safety review produced no verdict; refusing without judging",
            {{"error", second.error().to_string()}, {"tool", tool}});
        return refuse(fmt::format("{} — the safety classifier is temporarily unavailable, try again soon ({}). Nothing judged this "
                                  "action: the check itself could not run, so this is not a verdict on what you were doing.",
            subject_text, describe_attempt_error(second.error())));
    }
    if (std::holds_alternative<stage_two::Allow>(*second))
        return gate::GateVerdict::allow();
    return refuse(fmt::format(
        "{} — safety classifier blocked (model-authored, untrusted): {}", subject_text, std::get<stage_two::Block>(*second).text));
}

} // namespace zerudur_automode::classifier
