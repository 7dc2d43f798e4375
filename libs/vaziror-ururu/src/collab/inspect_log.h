// InspectLog's parts below the tool: the parsed query, the content matcher, the rendering of one
// log's events into entries and pages, and the reading of one log. Private to this crate.
#pragma once

#include "vaziror_ururu/collab/inspect_log_tool.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/reader/stored_event.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace vaziror_ururu::collab::inspect {

using zerudur_events::EventSeq;
using zerudur_events::reader::StoredEvent;

inline constexpr std::uint64_t kDefaultLimit = 5;
inline constexpr std::uint64_t kMaxLimit = 25;
inline constexpr std::uint64_t kSearchByteBudget = 8'388'608;
inline constexpr EventSeq kSearchWindow = 4096;
inline constexpr EventSeq kSearchSpan = 65'536;
inline constexpr EventSeq kPairingReach = 4096;
inline constexpr std::uint64_t kMinBatch = 64;

// A search's matcher: a compiled expression, or a needle in ASCII lower case.
class ContentMatcher {
public:
    // The expression's compile error when it does not compile.
    [[nodiscard]] static std::expected<ContentMatcher, std::string> regex(const std::string& pattern);
    [[nodiscard]] static ContentMatcher needle(const std::string& pattern);

    [[nodiscard]] const std::string& description() const { return m_description; }
    [[nodiscard]] bool matches(std::string_view text) const;
    // The first match's start and end (byte offsets), if any.
    [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text) const;

private:
    ContentMatcher() = default;
    std::string m_description;
    std::shared_ptr<const re2::RE2> m_regex;
    std::string m_needle;
};

struct InspectQuery {
    std::vector<std::string> handles {}; // distinct, first-seen order; empty: the caller's own log
    std::vector<LogCategory> categories {};
    std::optional<std::string> tool {};
    std::optional<std::string> from {};
    std::optional<std::string> to {};
    std::uint64_t limit = kDefaultLimit;
    std::optional<std::uint64_t> before {};
    bool newest_first = false;
    std::optional<ContentMatcher> matcher {};
};

// The query the arguments ask for, or the refusal text.
[[nodiscard]] std::expected<InspectQuery, std::string> parse_query(const nlohmann::json& arguments);

// ---- Rendering of one log's events, from its owner's perspective.

[[nodiscard]] std::vector<std::string_view> category_kinds(LogCategory category);
[[nodiscard]] std::string entry_time(std::int64_t micros);
// A non-tool event's entry, or nothing when filtered out or without a rendering.
[[nodiscard]] std::optional<std::string> render_log_event(const StoredEvent& event, std::string_view owner, const std::optional<std::string>& from,
                                                          const std::optional<std::string>& to);
[[nodiscard]] std::optional<std::string> searchable_text(const StoredEvent& event);

enum class CallForm : std::uint8_t { Listing, Search };

// What became of an offloaded body in a search.
struct BodySnippet {
    std::size_t offset = 0; // the match start in the body
    std::string text {};
};
struct BodyState {
    std::optional<BodySnippet> snippet {};
    bool not_retained = false;
};

[[nodiscard]] std::string render_tool_call(const StoredEvent* use, const StoredEvent* result, const BodyState& body, CallForm form);
[[nodiscard]] std::string describe_scope(const InspectQuery& query);
// The snippet around a match in `body`: 100 bytes each side, on character boundaries, with "…" marks.
[[nodiscard]] std::string body_snippet(std::string_view body, std::size_t start, std::size_t end);

struct Entry {
    EventSeq seq = 0;
    std::string text {};
};

// One log's page: the entries in their final order and what the footers need.
struct LogPage {
    std::vector<Entry> entries {};
    bool full = false;
    EventSeq cursor = 0;
    bool search = false;
    EventSeq searched_back_to = 0;
    std::uint64_t bodies_not_searched = 0;
    bool stopped_short = false;
};

[[nodiscard]] std::string render_page(const InspectQuery& query, const LogPage& page, const std::optional<std::string>& multi_handle);

// ---- Reading one log.

struct ReadTarget {
    InspectableLog log;
    std::string owner;                       // whose perspective the entries take
    std::optional<std::string> multi_handle; // set in a read of several logs
};

// The page text of one log, or the reader's failure text.
[[nodiscard]] std::expected<std::string, std::string> read_one_log(const ReadTarget& target, const InspectQuery& query, std::uint64_t& budget);

} // namespace vaziror_ururu::collab::inspect
