#include "vaziror_ururu/collab/operator_messages_tool.h"

#include "blocking_call.h"
#include "platform/utf8.h"
#include "zerudur_events/offload/time_stamp.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "GetOperatorMessages";

constexpr std::string_view kDescription
    = "Read authenticated messages from the Operator in your authorized scope. Use this before claiming that the Operator "
      "said, approved, or authorized something. `since` and `until` optionally bound an inclusive UTC time window; omit "
      "both for the latest messages. `count` defaults to 10. The scope is fixed by the zerudur and cannot be widened: a "
      "project agent reads its own project; an Orchestrator also reads the machine tier — Tav's conversations and the "
      "subagents spawned through it; Tav reads across all projects.";

json build_schema()
{
    return {
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {
             {"since", {{"type", "string"}, {"description", "Optional inclusive lower bound as UTC `YYYY-MM-DDTHH:MM:SSZ`."}}},
             {"until", {{"type", "string"}, {"description", "Optional inclusive upper bound as UTC `YYYY-MM-DDTHH:MM:SSZ`."}}},
             {"count",
              {{"type", "integer"},
               {"minimum", 1},
               {"maximum", kMaxOperatorCount},
               {"default", kDefaultOperatorCount},
               {"description", "Maximum operator entries to return; defaults to 10."}}},
         }},
    };
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// The count a call asks for: 10 unless a whole number of at least 1 is given; saturated at the
// signed 64-bit limit.
std::int64_t requested_count(const json& arguments)
{
    if (!arguments.is_object())
        return kDefaultOperatorCount;
    auto found = arguments.find("count");
    if (found == arguments.end())
        return kDefaultOperatorCount;
    std::optional<std::int64_t> count;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        count = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                              : static_cast<std::int64_t>(value);
    } else if (found->is_number_integer()) {
        count = found->get<std::int64_t>();
    } else if (found->is_number_float()) {
        const double value = found->get<double>();
        if (std::isfinite(value) && std::trunc(value) == value)
            count = value >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                   : (value <= -9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::min()
                                                                                      : static_cast<std::int64_t>(value));
    }
    if (!count || *count < 1)
        return kDefaultOperatorCount;
    return *count;
}

std::string quote_lines(std::string_view text)
{
    if (text.empty())
        return "> (empty message)";
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        out += "> ";
        out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end == std::string_view::npos)
            break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

std::string entry_text(const OperatorEntry& entry)
{
    if (const auto* prompt = std::get_if<OperatorEntry::Prompt>(&entry.kind))
        return prompt->text;
    const auto& answer = std::get<OperatorEntry::Answer>(entry.kind);
    std::string text;
    for (const auto& question : answer.questions) {
        if (!text.empty())
            text += "\n\n";
        std::string reply;
        for (const auto& label : question.selected) {
            if (!reply.empty())
                reply += ", ";
            reply += label;
        }
        if (question.free_text) {
            if (!reply.empty())
                reply += "; ";
            reply += *question.free_text;
        }
        if (reply.empty())
            reply = "(dismissed)";
        text += fmt::format("Question ({}): {}\nAnswer: {}", question.header, question.question, reply);
    }
    return text;
}

} // namespace

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text)
{
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'
        || text[19] != 'Z')
        return std::nullopt;
    const auto digits = [&](std::size_t at, std::size_t length) -> std::optional<unsigned> {
        unsigned value = 0;
        for (std::size_t index = at; index < at + length; ++index) {
            if (text[index] < '0' || text[index] > '9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[index] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2), minute = digits(14, 2),
               second = digits(17, 2);
    if (!year || !month || !day || !hour || !minute || !second)
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    static constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    const unsigned month_days = *month == 2 && leap ? 29 : kDaysInMonth[*month - 1];
    if (*day > month_days)
        return std::nullopt;
    const std::int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
    return seconds * 1'000'000;
}

std::expected<TimeWindow, std::string> parse_time_window(const json& arguments, std::string_view tool)
{
    TimeWindow window;
    for (const auto* key : {"since", "until"}) {
        if (!arguments.is_object())
            break;
        auto found = arguments.find(key);
        if (found == arguments.end() || !found->is_string())
            continue;
        const auto text = platform::trim_unicode_whitespace(found->get_ref<const std::string&>());
        auto moment = parse_utc_timestamp(text);
        if (!moment)
            return std::unexpected(fmt::format("{}: `{}` must be a UTC timestamp in `{}` form (e.g. `2026-07-28T09:30:00Z`); got `{}`.",
                                               tool, key, "YYYY-MM-DDTHH:MM:SSZ", text));
        (std::string_view(key) == "since" ? window.since : window.until) = *moment;
    }
    if (window.since && window.until && *window.until < *window.since)
        return std::unexpected(fmt::format("{}: `since` ({}) is after `until` ({}), so the window is empty. Give the earlier moment as `since`.",
                                           tool, zerudur_events::offload::rfc3339_from_epoch_micros(*window.since),
                                           zerudur_events::offload::rfc3339_from_epoch_micros(*window.until)));
    return window;
}

std::string render_operator_entries(const std::vector<OperatorEntry>& entries)
{
    if (entries.empty())
        return "No authenticated operator messages matched the requested window in this agent's authorized scope.";
    std::string text = fmt::format("{} authenticated operator {}:\n", entries.size(), entries.size() == 1 ? "entry" : "entries");
    for (const auto& entry : entries) {
        const std::string scope = entry.project ? "project " + entry.project->to_string() : std::string("machine");
        const std::string_view channel = entry.channel == zerudur_events::schema::kDesktopChannel ? std::string_view("desktop")
                                                                                                  : std::string_view(entry.channel);
        const std::string_view kind = std::holds_alternative<OperatorEntry::Prompt>(entry.kind) ? "prompt" : "answer";
        text += fmt::format("\n[{} · {} · to {} · operator ({}) · {} · seq {}]\n{}\n",
                            zerudur_events::offload::rfc3339_from_epoch_micros(entry.effective_time), scope, entry.session_handle,
                            channel, kind, entry.seq, quote_lines(entry_text(entry)));
    }
    return text;
}

std::shared_ptr<const GetOperatorMessagesTool> GetOperatorMessagesTool::create(std::shared_ptr<const OperatorRecordReader> reader,
                                                                               std::shared_ptr<platform::BlockingPool> pool)
{
    return std::make_shared<const GetOperatorMessagesTool>(std::move(reader), std::move(pool));
}

GetOperatorMessagesTool::GetOperatorMessagesTool(std::shared_ptr<const OperatorRecordReader> reader,
                                                 std::shared_ptr<platform::BlockingPool> pool)
    : m_schema(std::make_unique<const json>(build_schema()))
    , m_reader(std::move(reader))
    , m_pool(std::move(pool))
{
}

GetOperatorMessagesTool::~GetOperatorMessagesTool() = default;

std::string_view GetOperatorMessagesTool::name() const { return kToolName; }

std::string_view GetOperatorMessagesTool::description() const { return kDescription; }

ToolResult GetOperatorMessagesTool::execute(const json& arguments, const ToolContext&, const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    auto window = parse_time_window(arguments, kToolName);
    if (!window)
        return ToolOutput::plain(std::move(window).error());
    const auto count = requested_count(arguments);
    if (count > static_cast<std::int64_t>(kMaxOperatorCount))
        return ToolOutput::plain(fmt::format("GetOperatorMessages: `count` cannot exceed {}; got {}.", kMaxOperatorCount, count));
    if (!m_reader)
        return std::unexpected(ToolCallError::dispatch_failed(std::string(kToolName), "operator-message lookup task failed: no operator record reader is wired"));

    auto outcome = detail::run_blocking(
        m_pool.get(), "operator-messages",
        [reader = m_reader, window = *window, count] { return reader->read(window, static_cast<std::uint64_t>(count)); }, cancel);
    if (std::holds_alternative<detail::BlockingCancelled>(outcome))
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    if (auto* failed = std::get_if<detail::BlockingFailed>(&outcome))
        return std::unexpected(
            ToolCallError::dispatch_failed(std::string(kToolName), "operator-message lookup task failed: " + failed->message));
    auto& entries = std::get<0>(outcome);
    if (!entries)
        return ToolOutput::plain("GetOperatorMessages: could not verify the complete operator record: " + entries.error());
    return ToolOutput::plain(render_operator_entries(*entries));
}

} // namespace vaziror_ururu::collab
