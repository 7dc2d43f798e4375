// How InspectLog reads one log: the listing of the newest entries per kind, the backward search in
// windows of 4096 seqs, and the pairing of tool uses with their results.
#include "inspect_log.h"

#include "platform/utf8.h"
#include "zerudur_events/offload/offload_store.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/schema/payload.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace vaziror_ururu::collab::inspect {

namespace {

namespace schema = zerudur_events::schema;
using zerudur_events::EventStoreError;
using Events = std::vector<StoredEvent>;

constexpr EventSeq kTop = std::numeric_limits<EventSeq>::max();
constexpr std::string_view kUseKind = "tool.use.appended";
constexpr std::string_view kResultKind = "tool.result.appended";
constexpr std::string_view kOffloadedKind = "tool.result.offloaded";

// Every query of one log goes through here, under the log's lock when it has one.
class Reader {
public:
    explicit Reader(const InspectableLog& log)
        : m_log(log)
    {
    }

    template <typename F>
    auto locked(F query) const
    {
        if (!m_log.lock)
            return query(*m_log.reader);
        std::lock_guard guard(*m_log.lock);
        return query(*m_log.reader);
    }

    std::expected<Events, EventStoreError> up_to(std::string_view kind, EventSeq bound, std::uint64_t count) const
    {
        return locked([&](auto& reader) { return reader.of_kind_up_to(kind, bound, count); });
    }
    std::expected<Events, EventStoreError> in_range(std::string_view kind, EventSeq from, EventSeq to) const
    {
        return locked([&](auto& reader) { return reader.of_kind_in_range(kind, from, to); });
    }
    std::expected<Events, EventStoreError> kinds_in_range(const std::vector<std::string>& kinds, EventSeq from, EventSeq to) const
    {
        return locked([&](auto& reader) { return reader.of_kinds_in_range(kinds, from, to); });
    }
    std::expected<std::optional<EventSeq>, EventStoreError> max_seq() const
    {
        return locked([&](auto& reader) { return reader.max_seq(); });
    }

private:
    const InspectableLog& m_log;
};

bool is_decoded_use(const StoredEvent& event)
{
    return event.payload.is<schema::ToolUseAppended>();
}

bool is_undecoded(const StoredEvent& event)
{
    return event.payload.is<schema::Unrecognized>();
}

std::optional<EventSeq> caused_by(const StoredEvent& event)
{
    if (const auto* result = std::get_if<schema::ToolResultAppended>(&event.payload.value))
        return result->caused_by;
    if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&event.payload.value))
        return offloaded->caused_by;
    return std::nullopt;
}

EventSeq bound_of(const InspectQuery& query)
{
    if (!query.before)
        return kTop;
    const std::uint64_t below = *query.before - 1;
    return below > static_cast<std::uint64_t>(kTop) ? kTop : static_cast<EventSeq>(below);
}

struct Call {
    std::optional<StoredEvent> use {};
    std::optional<StoredEvent> result {};
    BodyState body {};
};

// Attaches to each call of `calls` still without one the first result found for it, in the range
// ending 4096 seqs after the newest call, then, when some are left, in the rest up to the bound.
std::expected<void, EventStoreError> pair_results(const Reader& reader, std::map<EventSeq, Call>& calls, EventSeq bound)
{
    if (calls.empty())
        return {};
    const auto unpaired = [&] { return std::ranges::any_of(calls, [](const auto& entry) { return !entry.second.result; }); };
    if (!unpaired())
        return {};
    const EventSeq low = calls.begin()->first;
    const EventSeq newest = calls.rbegin()->first;
    const EventSeq high = newest > kTop - kPairingReach ? kTop : newest + kPairingReach;
    const auto read_range = [&](EventSeq from, EventSeq to) -> std::expected<void, EventStoreError> {
        for (auto kind : {kResultKind, kOffloadedKind}) {
            auto results = reader.in_range(kind, from, to);
            if (!results)
                return std::unexpected(std::move(results).error());
            for (auto& result : *results) {
                const auto cause = caused_by(result);
                if (!cause)
                    continue;
                auto found = calls.find(*cause);
                if (found != calls.end() && !found->second.result)
                    found->second.result = std::move(result);
            }
        }
        return {};
    };
    const EventSeq first_end = std::min(high, bound);
    if (low <= first_end) {
        if (auto read = read_range(low, first_end); !read)
            return read;
    }
    if (high < bound && unpaired())
        return read_range(first_end + 1, bound);
    return {};
}

std::vector<std::string> searched_kinds(const InspectQuery& query, bool tools_as_calls)
{
    std::vector<std::string> kinds;
    const auto add = [&](std::string_view kind) {
        if (std::ranges::find(kinds, kind) == kinds.end())
            kinds.emplace_back(kind);
    };
    if (tools_as_calls) {
        add(kUseKind);
        add(kResultKind);
        add(kOffloadedKind);
    }
    for (auto category : query.categories) {
        if (category == LogCategory::Tools)
            continue;
        for (auto kind : category_kinds(category))
            add(kind);
    }
    return kinds;
}

void order_entries(std::vector<Entry>& entries, bool newest_first)
{
    std::ranges::stable_sort(entries, {}, &Entry::seq);
    if (newest_first)
        std::ranges::reverse(entries);
}

std::expected<LogPage, EventStoreError> list_log(const Reader& reader, const ReadTarget& target, const InspectQuery& query)
{
    const EventSeq bound = bound_of(query);
    const std::uint64_t batch = std::max(query.limit, kMinBatch);
    const bool tools_as_calls = std::ranges::find(query.categories, LogCategory::Tools) != query.categories.end() && !query.from && !query.to;
    std::vector<Entry> entries;

    if (tools_as_calls) {
        std::map<EventSeq, Call> calls;
        EventSeq upper = bound;
        while (calls.size() < query.limit && upper >= 1) {
            auto uses = reader.up_to(kUseKind, upper, batch);
            if (!uses)
                return std::unexpected(std::move(uses).error());
            for (auto& use : *uses) {
                const bool kept = query.tool ? (is_decoded_use(use) && std::get<schema::ToolUseAppended>(use.payload.value).tool == *query.tool)
                                             : (is_decoded_use(use) || is_undecoded(use));
                if (kept)
                    calls.emplace(use.seq, Call {.use = std::move(use)});
                if (calls.size() >= query.limit)
                    break;
            }
            if (uses->size() < batch || uses->empty())
                break;
            upper = uses->back().seq - 1;
        }
        if (auto paired = pair_results(reader, calls, bound); !paired)
            return std::unexpected(std::move(paired).error());
        for (const auto& [seq, call] : calls)
            entries.push_back(Entry {seq, render_tool_call(&*call.use, call.result ? &*call.result : nullptr, call.body, CallForm::Listing)});
    }

    for (auto category : query.categories) {
        if (category == LogCategory::Tools)
            continue;
        for (auto kind : category_kinds(category)) {
            std::uint64_t rendered = 0;
            EventSeq upper = bound;
            while (rendered < query.limit && upper >= 1) {
                auto events = reader.up_to(kind, upper, batch);
                if (!events)
                    return std::unexpected(std::move(events).error());
                for (const auto& event : *events) {
                    auto text = render_log_event(event, target.owner, query.from, query.to);
                    if (!text)
                        continue;
                    entries.push_back(Entry {event.seq, std::move(*text)});
                    if (++rendered >= query.limit)
                        break;
                }
                if (events->size() < batch || events->empty() || events->back().seq < 1)
                    break;
                upper = events->back().seq - 1;
            }
        }
    }

    std::ranges::stable_sort(entries, {}, &Entry::seq);
    if (entries.size() > query.limit)
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(query.limit));
    LogPage page;
    page.full = entries.size() == query.limit;
    page.cursor = entries.empty() ? 0 : entries.front().seq;
    order_entries(entries, query.newest_first);
    page.entries = std::move(entries);
    return page;
}

std::expected<LogPage, EventStoreError> search_log(const Reader& reader, const ReadTarget& target, const InspectQuery& query, std::uint64_t& budget)
{
    const auto& matcher = *query.matcher;
    const EventSeq bound = bound_of(query);
    const bool tools_as_calls = std::ranges::find(query.categories, LogCategory::Tools) != query.categories.end() && !query.from && !query.to;
    const auto kinds = searched_kinds(query, tools_as_calls);

    auto last = reader.max_seq();
    if (!last)
        return std::unexpected(std::move(last).error());
    const EventSeq start = std::min(bound, last->value_or(0));

    LogPage page;
    page.search = true;
    page.searched_back_to = start;
    std::map<EventSeq, Call> hits;
    std::vector<Entry> entries;
    std::uint64_t count = 0;

    // The use a result answers, read once.
    const auto use_at = [&](EventSeq seq) -> std::expected<std::optional<StoredEvent>, EventStoreError> {
        auto found = reader.in_range(kUseKind, seq, seq);
        if (!found)
            return std::unexpected(std::move(found).error());
        if (found->empty())
            return std::optional<StoredEvent> {};
        return std::optional<StoredEvent> {std::move(found->front())};
    };

    // Examines one event; answers whether the count reached the limit.
    const auto examine = [&](StoredEvent& event) -> std::expected<bool, EventStoreError> {
        const bool undecoded_use = is_undecoded(event) && event.kind == kUseKind;
        if (tools_as_calls && (is_decoded_use(event) || undecoded_use)) {
            if (query.tool && (undecoded_use || std::get<schema::ToolUseAppended>(event.payload.value).tool != *query.tool))
                return false;
            const auto text = searchable_text(event);
            if (!text || !matcher.matches(*text))
                return false;
            if (auto found = hits.find(event.seq); found != hits.end()) {
                found->second.use = std::move(event);
                return false;
            }
            hits.emplace(event.seq, Call {.use = std::move(event)});
            return ++count >= query.limit;
        }
        if (const auto cause = tools_as_calls ? caused_by(event) : std::nullopt) {
            if (auto found = hits.find(*cause); found != hits.end()) {
                if (!found->second.result)
                    found->second.result = std::move(event);
                return false;
            }
            const bool text_matched = matcher.matches(*searchable_text(event));
            std::optional<std::optional<StoredEvent>> use;
            if (query.tool) {
                auto read = use_at(*cause);
                if (!read)
                    return std::unexpected(std::move(read).error());
                const auto& found_use = *read;
                if (!found_use || !is_decoded_use(*found_use) || std::get<schema::ToolUseAppended>(found_use->payload.value).tool != *query.tool)
                    return false;
                use = std::move(*read);
            }
            BodyState body;
            bool body_matched = false;
            if (const auto* offloaded = std::get_if<schema::ToolResultOffloaded>(&event.payload.value)) {
                if (!target.log.offload_dir) {
                    body.not_retained = true;
                } else if (offloaded->offload.size_bytes > budget) {
                    ++page.bodies_not_searched;
                } else if (auto bytes = zerudur_events::offload::read_offload_blob(*target.log.offload_dir, offloaded->offload.offload_ref); !bytes) {
                    body.not_retained = true;
                } else {
                    budget -= std::min<std::uint64_t>(budget, bytes->size());
                    const std::string text = platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
                    if (const auto match = matcher.find(text)) {
                        body_matched = true;
                        body.snippet = BodySnippet {.offset = match->first, .text = body_snippet(text, match->first, match->second)};
                    }
                }
            }
            if (!text_matched && !body_matched)
                return false;
            if (!use) {
                auto read = use_at(*cause);
                if (!read)
                    return std::unexpected(std::move(read).error());
                use = std::move(*read);
            }
            hits.emplace(*cause, Call {.use = std::move(*use), .result = std::move(event), .body = std::move(body)});
            return ++count >= query.limit;
        }
        const auto text = searchable_text(event);
        if (!text || !matcher.matches(*text))
            return false;
        auto rendered = render_log_event(event, target.owner, query.from, query.to);
        if (!rendered)
            return false;
        entries.push_back(Entry {event.seq, std::move(*rendered)});
        return ++count >= query.limit;
    };

    EventSeq end = start;
    EventSeq scanned = 0;
    bool done = start <= 0;
    while (!done) {
        const EventSeq window_start = std::max(end, kSearchWindow) - (kSearchWindow - 1);
        auto events = reader.kinds_in_range(kinds, window_start, end);
        if (!events)
            return std::unexpected(std::move(events).error());
        page.searched_back_to = window_start;
        for (auto event = events->rbegin(); event != events->rend(); ++event) {
            const EventSeq seq = event->seq;
            auto reached = examine(*event);
            if (!reached)
                return std::unexpected(std::move(reached).error());
            if (*reached) {
                page.searched_back_to = seq;
                done = true;
                break;
            }
        }
        if (done || window_start == 1)
            break;
        scanned += std::min(end, kSearchWindow);
        end = window_start - 1;
        done = scanned >= kSearchSpan;
    }

    if (auto paired = pair_results(reader, hits, bound); !paired)
        return std::unexpected(std::move(paired).error());
    for (const auto& [seq, call] : hits)
        entries.push_back(Entry {seq, render_tool_call(call.use ? &*call.use : nullptr, call.result ? &*call.result : nullptr, call.body, CallForm::Search)});
    order_entries(entries, query.newest_first);
    page.entries = std::move(entries);
    page.stopped_short = page.searched_back_to > 1 && start > 0;
    return page;
}

} // namespace

std::expected<std::string, std::string> read_one_log(const ReadTarget& target, const InspectQuery& query, std::uint64_t& budget)
{
    const Reader reader(target.log);
    auto page = query.matcher ? search_log(reader, target, query, budget) : list_log(reader, target, query);
    if (!page)
        return std::unexpected("could not read the event log: " + page.error().to_string());
    return render_page(query, *page, target.multi_handle);
}

} // namespace vaziror_ururu::collab::inspect
