#include "inspect_log.h"

#include "platform/ascii.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vaziror_ururu::collab {

namespace {

constexpr std::array<std::string_view, kLogCategoryCount> kCategoryNames {
    "user_messages", "messages", "assistant_text", "thinking", "tools", "memories", "todos", "files", "web_searches", "nudges",
};

} // namespace

std::string_view category_name(LogCategory category)
{
    return kCategoryNames.at(static_cast<std::size_t>(category));
}

namespace inspect {

namespace {

using nlohmann::json;

std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& character : lowered) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
}

std::optional<LogCategory> category_from_name(std::string_view name)
{
    for (std::size_t index = 0; index < kCategoryNames.size(); ++index) {
        if (kCategoryNames[index] == name)
            return static_cast<LogCategory>(index);
    }
    return std::nullopt;
}

std::string all_category_names()
{
    std::string text;
    for (auto name : kCategoryNames) {
        if (!text.empty())
            text += ", ";
        text += name;
    }
    return text;
}

std::optional<std::string> filter_text(const json& arguments, std::string_view key)
{
    const auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    auto text = found->get<std::string>();
    if (text.empty())
        return std::nullopt;
    return text;
}

// A whole number as the limit reads it: the value itself, or none for anything else.
std::uint64_t read_limit(const json& arguments)
{
    const auto found = arguments.find("limit");
    if (found == arguments.end())
        return kDefaultLimit;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value == 0 ? kDefaultLimit : std::min(value, kMaxLimit);
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value <= 0 ? kDefaultLimit : std::min(static_cast<std::uint64_t>(value), kMaxLimit);
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (!std::isfinite(value) || std::trunc(value) != value)
            return kDefaultLimit;
        if (value < 1)
            return kDefaultLimit;
        return value >= static_cast<double>(kMaxLimit) ? kMaxLimit : static_cast<std::uint64_t>(value);
    }
    return kDefaultLimit;
}

std::optional<std::uint64_t> read_before(const json& arguments)
{
    const auto found = arguments.find("before");
    if (found == arguments.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        return value >= 1 ? std::optional {value} : std::nullopt;
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value >= 1 ? std::optional {static_cast<std::uint64_t>(value)} : std::nullopt;
    }
    return std::nullopt;
}

std::string_view trimmed(std::string_view text)
{
    const auto is_space = [](char character) { return character == ' ' || character == '\t' || character == '\n' || character == '\r' || character == '\f' || character == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::expected<ContentMatcher, std::string> ContentMatcher::regex(const std::string& pattern)
{
    RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_shared<const RE2>(pattern, options);
    if (!compiled->ok())
        return std::unexpected("invalid regex pattern: " + compiled->error());
    ContentMatcher matcher;
    matcher.m_description = "regex \"" + pattern + "\"";
    matcher.m_regex = std::move(compiled);
    return matcher;
}

ContentMatcher ContentMatcher::needle(const std::string& pattern)
{
    ContentMatcher matcher;
    matcher.m_description = "pattern \"" + pattern + "\"";
    matcher.m_needle = lower_ascii(pattern);
    return matcher;
}

bool ContentMatcher::matches(std::string_view text) const
{
    return find(text).has_value();
}

std::optional<std::pair<std::size_t, std::size_t>> ContentMatcher::find(std::string_view text) const
{
    if (m_regex) {
        re2::StringPiece subject(text.data(), text.size());
        re2::StringPiece match;
        if (!m_regex->Match(subject, 0, subject.size(), RE2::UNANCHORED, &match, 1))
            return std::nullopt;
        const auto start = static_cast<std::size_t>(match.data() - subject.data());
        return std::pair {start, start + match.size()};
    }
    const auto at = lower_ascii(text).find(m_needle);
    if (at == std::string::npos)
        return std::nullopt;
    return std::pair {at, at + m_needle.size()};
}

std::expected<InspectQuery, std::string> parse_query(const json& arguments)
{
    static const json kEmpty = json::object();
    const json& args = arguments.is_object() ? arguments : kEmpty;
    InspectQuery query;

    if (const auto agent = args.find("agent"); agent != args.end() && !agent->is_null()) {
        if (agent->is_string()) {
            auto handle = agent->get<std::string>();
            if (!handle.empty())
                query.handles.push_back(std::move(handle));
        } else if (agent->is_array()) {
            for (const auto& entry : *agent) {
                if (!entry.is_string() || entry.get<std::string>().empty())
                    return std::unexpected(std::string("each `agent` entry must be a non-empty session handle"));
                auto handle = entry.get<std::string>();
                if (std::ranges::find(query.handles, handle) == query.handles.end())
                    query.handles.push_back(std::move(handle));
            }
            if (query.handles.size() > kMaxInspectedLogs)
                return std::unexpected(fmt::format("`agent` lists {} handles — at most {} logs per call; split the batch", query.handles.size(), kMaxInspectedLogs));
        } else {
            return std::unexpected(std::string("`agent` must be a session handle or an array of session handles"));
        }
    }

    query.tool = filter_text(args, "tool");
    query.from = filter_text(args, "from");
    query.to = filter_text(args, "to");

    if (const auto categories = args.find("categories"); categories != args.end() && categories->is_array()) {
        for (const auto& entry : *categories) {
            if (!entry.is_string())
                return std::unexpected(std::string("each `categories` entry must be a string"));
            const auto name = entry.get<std::string>();
            const auto category = category_from_name(name);
            if (!category)
                return std::unexpected(fmt::format("unknown category `{}` — valid categories are: {}", name, all_category_names()));
            if (std::ranges::find(query.categories, *category) == query.categories.end())
                query.categories.push_back(*category);
        }
    }
    if (query.categories.empty()) {
        if (query.tool)
            query.categories = {LogCategory::Tools};
        else if (query.from || query.to)
            query.categories = {LogCategory::UserMessages, LogCategory::Messages};
        else
            for (std::size_t index = 0; index < kLogCategoryCount; ++index)
                query.categories.push_back(static_cast<LogCategory>(index));
    }

    query.limit = read_limit(args);
    query.before = read_before(args);
    if (query.handles.size() > 1 && query.before)
        return std::unexpected(std::string(
            "`before` pages a single log — seqs don't span logs. Call again with one `agent` plus `before` to page that log deeper; a "
            "multi-agent call instead reports how far back each log was read"));

    if (const auto order = args.find("order"); order != args.end() && order->is_string()) {
        const auto text = trimmed(order->get_ref<const std::string&>());
        if (text == "newest")
            query.newest_first = true;
        else if (!text.empty() && text != "oldest")
            return std::unexpected(fmt::format("unknown order `{}` — valid values are \"oldest\" and \"newest\"", text));
    }

    const auto regex = args.find("regex");
    const bool is_regex = regex != args.end() && regex->is_boolean() && regex->get<bool>();
    std::optional<std::string> pattern;
    if (const auto found = args.find("pattern"); found != args.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
        pattern = found->get<std::string>();
    if (pattern) {
        if (is_regex) {
            auto matcher = ContentMatcher::regex(*pattern);
            if (!matcher)
                return std::unexpected(std::move(matcher).error());
            query.matcher = std::move(*matcher);
        } else {
            query.matcher = ContentMatcher::needle(*pattern);
        }
    } else if (is_regex) {
        return std::unexpected(std::string("`regex: true` without a `pattern` — pass the pattern to search for"));
    }
    return query;
}

} // namespace inspect

} // namespace vaziror_ururu::collab
