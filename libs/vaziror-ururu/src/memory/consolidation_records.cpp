#include "vaziror_ururu/memory/consolidation_records.h"

#include "platform/try.h"
#include "platform/utf8.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>

namespace vaziror_ururu::memory {

namespace {

using nlohmann::json;

// A reading failure: where it happened (a dotted path of keys and indices) and what was wrong.
struct ReadError {
    std::string path {};
    std::string message {};

    [[nodiscard]] ReadError within(std::string_view step) &&
    {
        if (path.empty())
            path = std::string(step);
        else if (path.front() == '[')
            path = std::string(step) + path;
        else
            path = std::string(step) + "." + path;
        return std::move(*this);
    }
    [[nodiscard]] std::string render() const { return path.empty() ? message : fmt::format("{}: {}", path, message); }
};

template <typename T>
using Read = std::expected<T, ReadError>;

std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
        return fmt::format("string {}", value.dump());
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

ReadError invalid_type(const json& value, std::string_view expected)
{
    return { {}, fmt::format("invalid type: {}, expected {}", describe(value), expected) };
}

Read<std::string> read_text(const json& value)
{
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

// Whole JSON numbers that fit 64 signed bits; a number written with a fraction or an exponent is a
// floating point value to the parser and is refused, as is anything above the signed range.
Read<std::int64_t> read_i64(const json& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(ReadError { {}, fmt::format("invalid value: integer `{}`, expected i64", number) });
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::unexpected(invalid_type(value, "i64"));
}

Read<double> read_number(const json& value)
{
    if (!value.is_number())
        return std::unexpected(invalid_type(value, "f64"));
    return value.get<double>();
}

// Null and blank strings read as absent; anything else is kept exactly as sent.
Read<std::optional<std::string>> read_optional_text(const json& value)
{
    if (value.is_null())
        return std::optional<std::string> {};
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string or null"));
    auto text = value.get<std::string>();
    if (platform::is_blank(text))
        return std::optional<std::string> {};
    return std::optional<std::string> { std::move(text) };
}

template <typename Element, typename ReadElement>
Read<std::vector<Element>> read_list(const json& value, ReadElement read_element)
{
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<Element> out;
    out.reserve(value.size());
    for (std::size_t index = 0; index < value.size(); ++index) {
        auto element = read_element(value[index]);
        if (!element)
            return std::unexpected(std::move(element).error().within(fmt::format("[{}]", index)));
        out.push_back(std::move(*element));
    }
    return out;
}

Read<std::vector<std::int64_t>> read_id_list(const json& value) { return read_list<std::int64_t>(value, read_i64); }
Read<std::vector<std::string>> read_text_list(const json& value) { return read_list<std::string>(value, read_text); }

std::string expected_names(std::span<const std::string_view> names)
{
    std::string out = names.size() == 1 ? "" : "one of ";
    for (std::size_t index = 0; index < names.size(); ++index)
        out += fmt::format("{}`{}`", index == 0 ? "" : ", ", names[index]);
    return out;
}

// Reads a record given as an object (keys matched exactly against `names`) or as an array of its
// field values in declaration order, of which the first `required` must be present.
// `read_field(index, value)` stores one field.
template <std::size_t N, typename ReadField>
Read<void> read_record(const json& value, std::string_view record, const std::array<std::string_view, N>& names, std::size_t required,
    ReadField&& read_field)
{
    if (value.is_object()) {
        std::array<bool, N> seen {};
        for (const auto& [key, member] : value.items()) {
            auto found = std::find(names.begin(), names.end(), std::string_view(key));
            if (found == names.end())
                return std::unexpected(ReadError { {}, fmt::format("unknown field `{}` in {}, expected {}", key, record, expected_names(names)) });
            auto index = static_cast<std::size_t>(found - names.begin());
            seen[index] = true;
            if (auto stored = read_field(index, member); !stored)
                return std::unexpected(std::move(stored).error().within(key));
        }
        for (std::size_t index = 0; index < required; ++index)
            if (!seen[index])
                return std::unexpected(ReadError { {}, fmt::format("missing field `{}` in {}", names[index], record) });
        return {};
    }
    if (value.is_array()) {
        if (value.size() < required || value.size() > N) {
            auto expecting = required == N ? fmt::format("{} with {} elements", record, N)
                                           : fmt::format("{} with {} to {} elements", record, required, N);
            return std::unexpected(ReadError { {}, fmt::format("invalid length {}, expected {}", value.size(), expecting) });
        }
        for (std::size_t index = 0; index < value.size(); ++index)
            if (auto stored = read_field(index, value[index]); !stored)
                return std::unexpected(std::move(stored).error().within(names[index]));
        return {};
    }
    return std::unexpected(invalid_type(value, record));
}

// Stores a successfully read value into `slot`, or passes the failure on.
template <typename T>
Read<void> store(Read<T> read, T& slot)
{
    if (!read)
        return std::unexpected(std::move(read).error());
    slot = std::move(*read);
    return {};
}

constexpr std::array<std::string_view, 5> kDraftFields { "category", "scope", "content", "confidence", "covers_short_ids" };
constexpr std::array<std::string_view, 2> kPreOutputFields { "memories", "discarded_short_ids" };
constexpr std::array<std::string_view, 8> kCommitFields { "draft_id", "action", "edited_content", "edited_scope", "merged_with",
    "supersede_long_ids", "related_to_drafts", "related_to_long_ids" };
constexpr std::array<std::string_view, 1> kFinalOutputFields { "commits" };

Read<PreMemoryDraft> read_draft(const json& value)
{
    PreMemoryDraft draft;
    KV_TRY(read_record(value, "struct PreMemoryDraft", kDraftFields, kDraftFields.size(), [&](std::size_t index, const json& member) -> Read<void> {
        switch (index) {
        case 0:
            return store(read_text(member), draft.category);
        case 1:
            return store(read_text(member), draft.scope);
        case 2:
            return store(read_text(member), draft.content);
        case 3:
            return store(read_number(member), draft.confidence);
        default:
            return store(read_id_list(member), draft.covers_short_ids);
        }
    }));
    return draft;
}

Read<FinalCommit> read_commit(const json& value)
{
    FinalCommit commit;
    KV_TRY(read_record(value, "struct FinalCommit", kCommitFields, 2, [&](std::size_t index, const json& member) -> Read<void> {
        switch (index) {
        case 0:
            return store(read_text(member), commit.draft_id);
        case 1:
            return store(read_text(member), commit.action);
        case 2:
            return store(read_optional_text(member), commit.edited_content);
        case 3:
            return store(read_optional_text(member), commit.edited_scope);
        case 4:
            return store(read_optional_text(member), commit.merged_with);
        case 5:
            return store(read_id_list(member), commit.supersede_long_ids);
        case 6:
            return store(read_text_list(member), commit.related_to_drafts);
        default:
            return store(read_id_list(member), commit.related_to_long_ids);
        }
    }));
    return commit;
}

} // namespace

std::expected<PreConsolidatorOutput, std::string> read_pre_consolidator_output(const json& value)
{
    PreConsolidatorOutput output;
    auto read = read_record(value, "struct PreConsolidatorOutput", kPreOutputFields, kPreOutputFields.size(),
        [&](std::size_t index, const json& member) -> Read<void> {
            if (index == 0)
                return store(read_list<PreMemoryDraft>(member, read_draft), output.memories);
            return store(read_id_list(member), output.discarded_short_ids);
        });
    if (!read)
        return std::unexpected(read.error().render());
    return output;
}

std::expected<FinalPassOutput, std::string> read_final_pass_output(const json& value)
{
    FinalPassOutput output;
    auto read = read_record(value, "struct FinalPassOutput", kFinalOutputFields, kFinalOutputFields.size(),
        [&](std::size_t, const json& member) -> Read<void> { return store(read_list<FinalCommit>(member, read_commit), output.commits); });
    if (!read)
        return std::unexpected(read.error().render());
    return output;
}

} // namespace vaziror_ururu::memory
