#include "vaziror_ururu/collab/inspect_log_tool.h"

#include "blocking_call.h"
#include "inspect_log.h"
#include "zerudur_events/reader/event_reader.h"

#include <nlohmann/json.hpp>

namespace vaziror_ururu::collab {

namespace {

using nlohmann::json;

constexpr std::string_view kToolName = "InspectLog";

constexpr std::string_view kDescription
    = "Retrieve past events from a session log — your own by default, your durable history — to re-read what has scrolled out of "
      "context (a compaction evicts old turns from view but never from the log). Returns a labeled, chronological list. The parameters "
      "choose whose log, which categories of history, and which range; `pattern` turns the retrieval into a search over what the "
      "history actually SAID. Tool-call arguments are shown in full; a large tool result shows a preview with an `offload_ref` — page "
      "the full content with Retrieve.";

json build_schema()
{
    json categories = json::array();
    for (std::size_t index = 0; index < kLogCategoryCount; ++index)
        categories.push_back(category_name(static_cast<LogCategory>(index)));
    return {
        {"type", "object"},
        {"properties",
         {
             {"agent",
              {{"type", {"string", "array"}},
               {"items", {{"type", "string"}}},
               {"description",
                "Handle of the session whose log to inspect (e.g. \"implementer-<uuid>\"), or an array of up to 8 handles for a grouped "
                "multi-log read; omit for your own log. Scoped to your role: any agent reaches its whole workflow; a Leader also reaches "
                "sibling Leaders and its Orchestrator; an Orchestrator reaches its whole project, Tav, and other Orchestrators; Tav reaches "
                "every session's log. With an array, `limit` applies per log and `before` is not accepted. Another agent's log renders "
                "from ITS owner's perspective, so `from` / `to` and the direction labels name that agent's correspondents, not yours."}}},
             {"pattern",
              {{"type", "string"},
               {"description",
                "Search the log's CONTENT for this text — an ASCII case-insensitive substring unless `regex` is true. Matches bodies, tool "
                "args and result text (including offloaded bodies, under a byte budget), memory/todo/citation lines — never headers or "
                "labels (find calls by tool NAME with `tool`). The result reports how far back was searched; continue with `before`."}}},
             {"regex",
              {{"type", "boolean"},
               {"description",
                "Treat `pattern` as a regular expression (RE2 regex syntax, linear-time; use (?i) to make it case-insensitive). Default false."}}},
             {"categories",
              {{"type", "array"},
               {"items", {{"type", "string"}, {"enum", categories}}},
               {"description",
                "Categories of history to retrieve. Omit for a unified timeline across all categories. `user_messages` are prompts that "
                "drove a turn — on another agent's log, its spawn brief and any operator messages. `messages` is bus mail in BOTH "
                "directions: what peers sent AND what was sent to them. `tools` pairs each call with its result. `nudges` is the "
                "cross-agent observer's steering record: on an observer's log its verdicts by nudge id, on a target's log the "
                "ObserverNudgeDelivered audits proving which nudges were actually injected."}}},
             {"tool",
              {{"type", "string"},
               {"description",
                "Restrict the `tools` category to one tool, by exact name (e.g. \"Bash\"). For the last use of a tool, pair with "
                "categories:[\"tools\"] and limit:1."}}},
             {"from",
              {{"type", "string"},
               {"description",
                "Restrict messages to ones from this sender — a peer handle, \"user\", or \"zerudur\". E.g. from:\"tav\" for messages tav sent you."}}},
             {"to",
              {{"type", "string"},
               {"description",
                "Restrict messages to ones you sent to this recipient — a peer handle, \"user\", or \"all\". E.g. to:\"bob\" for messages you sent bob."}}},
             {"limit",
              {{"type", "integer"},
               {"minimum", 1},
               {"maximum", 25},
               {"description",
                "Max entries to return per log — the most recent matches. Defaults to 5; maximum 25. Entries render in full, so keep pages "
                "small: narrow with `pattern`, `tool`, `from`/`to`, or page with `before` instead of raising the limit."}}},
             {"order",
              {{"type", "string"},
               {"enum", {"oldest", "newest"}},
               {"description", "Render order: \"oldest\" (default) reads chronologically; \"newest\" shows the most recent first."}}},
             {"before",
              {{"type", "integer"},
               {"minimum", 1},
               {"description", "Page backward: return only entries older than this seq. The result reports the next cursor, so repeated calls walk the entire log."}}},
         }},
    };
}

struct StepResult {
    std::string text;
    bool error = false;
};

constexpr std::string_view kNoOwnLog = "log inspection is not available in this session — there is no log reader wired";
constexpr std::string_view kNoInspector = "cross-log inspection isn't available in this session — omit `agent` to read your own log";

std::expected<InspectableLog, std::string> open_own(const OwnLog& own)
{
    auto reader = zerudur_events::reader::EventReader::open(own.events_db);
    if (!reader)
        return std::unexpected("could not read the event log: " + reader.error().to_string());
    return InspectableLog {
        .lock = nullptr,
        .reader = std::make_shared<zerudur_events::reader::EventReader>(std::move(reader).value()),
        .offload_dir = own.folder,
    };
}

// The blocking step of one call: every log of the query, one after another, one shared budget.
StepResult inspect_logs(const std::optional<OwnLog>& own, const std::shared_ptr<const CrossLogInspector>& inspector, const inspect::InspectQuery& query,
                        const std::string& caller)
{
    std::uint64_t budget = inspect::kSearchByteBudget;
    if (query.handles.empty()) {
        if (!own)
            return {std::string(kNoOwnLog), true};
        auto log = open_own(*own);
        if (!log)
            return {std::move(log).error(), true};
        auto page = inspect::read_one_log(inspect::ReadTarget {.log = std::move(*log), .owner = caller, .multi_handle = std::nullopt}, query, budget);
        if (!page)
            return {std::move(page).error(), true};
        return {std::move(*page), false};
    }
    if (!inspector)
        return {std::string(kNoInspector), true};
    if (query.handles.size() == 1) {
        const auto& handle = query.handles.front();
        auto log = inspector->open_log(handle);
        if (!log)
            return {std::move(log).error(), true};
        auto page = inspect::read_one_log(inspect::ReadTarget {.log = std::move(*log), .owner = handle, .multi_handle = std::nullopt}, query, budget);
        if (!page)
            return {std::move(page).error(), true};
        return {std::move(*page), false};
    }
    std::string text;
    std::size_t failed = 0;
    for (const auto& handle : query.handles) {
        std::string body;
        if (auto log = inspector->open_log(handle); !log) {
            body = "could not inspect this log: " + log.error();
            ++failed;
        } else if (auto page = inspect::read_one_log(inspect::ReadTarget {.log = std::move(*log), .owner = handle, .multi_handle = handle}, query, budget); !page) {
            body = std::move(page).error();
            ++failed;
        } else {
            body = std::move(*page);
        }
        if (!text.empty())
            text += "\n\n";
        text += "=== " + handle + " ===\n[seqs below are positions on " + handle
            + "'s log; `reply_to` takes the seq shown on a message in your own Inbox, never one read from here]\n" + body;
    }
    return {std::move(text), failed == query.handles.size()};
}

} // namespace

std::shared_ptr<const InspectLogTool> InspectLogTool::create(std::optional<OwnLog> own, std::shared_ptr<const CrossLogInspector> inspector,
                                                             std::shared_ptr<platform::BlockingPool> pool)
{
    return std::make_shared<const InspectLogTool>(std::move(own), std::move(inspector), std::move(pool));
}

InspectLogTool::InspectLogTool(std::optional<OwnLog> own, std::shared_ptr<const CrossLogInspector> inspector, std::shared_ptr<platform::BlockingPool> pool)
    : m_schema(std::make_unique<const json>(build_schema()))
    , m_own(std::move(own))
    , m_inspector(std::move(inspector))
    , m_pool(std::move(pool))
{
}

InspectLogTool::~InspectLogTool() = default;

std::string_view InspectLogTool::name() const { return kToolName; }

std::string_view InspectLogTool::description() const { return kDescription; }

ToolResult InspectLogTool::execute(const json& arguments, const ToolContext& context, const platform::CancellationToken& cancel) const
{
    if (cancel.is_cancelled())
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    auto query = inspect::parse_query(arguments);
    if (!query)
        return ToolOutput::failure(std::move(query).error());

    auto outcome = detail::run_blocking(
        m_pool.get(), "inspect-log",
        [own = m_own, inspector = m_inspector, query = std::move(*query), caller = context.session_handle] { return inspect_logs(own, inspector, query, caller); },
        cancel);
    if (std::holds_alternative<detail::BlockingCancelled>(outcome))
        return std::unexpected(ToolCallError::cancelled(std::string(kToolName)));
    if (auto* failed = std::get_if<detail::BlockingFailed>(&outcome))
        return ToolOutput::failure("log inspection task failed: " + failed->message);
    auto& result = std::get<0>(outcome);
    if (result.error)
        return ToolOutput::failure(std::move(result.text));
    return ToolOutput::plain(std::move(result.text));
}

} // namespace vaziror_ururu::collab
