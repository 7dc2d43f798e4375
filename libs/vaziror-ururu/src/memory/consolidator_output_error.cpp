#include "vaziror_ururu/memory/consolidator_output_error.h"

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <utility>

namespace vaziror_ururu::memory {

namespace {

using Kind = ConsolidatorOutputErrorKind;

// The fixed part of each kind's text: a prefix before the payload and a suffix after it.
struct Wording {
    Kind kind;
    std::string_view prefix;
    std::string_view suffix;
};

constexpr std::array<Wording, 19> kWordings {{
    { Kind::Sqlite, "sqlite: ", "" },
    { Kind::Router, "router: ", "" },
    { Kind::Store, "memory store: ", "" },
    { Kind::Json, "json: ", "" },
    { Kind::Io, "archive io: ", "" },
    { Kind::BackgroundTask, "background task: ", "" },
    { Kind::CoverageGap, "short ids ",
        " were shown in this batch but are still unaccounted for — list each in one or more memories' covers_short_ids, or in "
        "discarded_short_ids" },
    { Kind::UnknownShortIds, "short ids ", " were not in this batch — you may only account for the rows you were shown" },
    { Kind::CoverDiscardOverlap, "short ids ", " are listed as both covered and discarded — a row is one or the other, never both" },
    { Kind::DuplicateDiscardedIds, "discarded_short_ids repeats short ids ", " — list each discarded row once" },
    { Kind::DuplicateCoveredIds, "a memory draft repeats short ids ", " in its covers_short_ids — list each source row once per memory" },
    { Kind::EmptyCoverage, "a memory draft covers no short rows — every memory must distil at least one source row", "" },
    { Kind::InvalidScope, "invalid scope ", "" },
    { Kind::InvalidCategory, "invalid category ", "" },
    { Kind::InvalidConfidence, "invalid confidence ", "" },
    { Kind::EmptyLlmResponse, "llm returned empty content", "" },
    { Kind::MalformedLlmResponse, "malformed llm response: ", "" },
    { Kind::ContentTooLong, "consolidator content exceeds maximum length (", " characters)" },
    { Kind::FinalPass, "final pass: ", "" },
}};

const Wording& wording(Kind kind)
{
    return kWordings[static_cast<std::size_t>(kind)];
}

} // namespace

ConsolidatorOutputError ConsolidatorOutputError::with_text(ConsolidatorOutputErrorKind kind, std::string text)
{
    ConsolidatorOutputError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

ConsolidatorOutputError ConsolidatorOutputError::with_ids(ConsolidatorOutputErrorKind kind, std::vector<std::int64_t> ids)
{
    ConsolidatorOutputError error;
    error.kind = kind;
    error.ids = std::move(ids);
    return error;
}

ConsolidatorOutputError ConsolidatorOutputError::final_pass(std::string message)
{
    return with_text(Kind::FinalPass, std::move(message));
}

ConsolidatorOutputError ConsolidatorOutputError::content_too_long(std::uint64_t length, std::uint64_t maximum)
{
    ConsolidatorOutputError error;
    error.kind = Kind::ContentTooLong;
    error.length = length;
    error.maximum = maximum;
    return error;
}

ConsolidatorOutputError ConsolidatorOutputError::invalid_confidence(double confidence)
{
    ConsolidatorOutputError error;
    error.kind = Kind::InvalidConfidence;
    error.confidence = confidence;
    return error;
}

std::string ConsolidatorOutputError::display() const
{
    const auto& words = wording(kind);
    switch (kind) {
    case Kind::CoverageGap:
    case Kind::UnknownShortIds:
    case Kind::CoverDiscardOverlap:
    case Kind::DuplicateDiscardedIds:
    case Kind::DuplicateCoveredIds:
        return fmt::format("{}{}{}", words.prefix, render_id_list(ids), words.suffix);
    case Kind::EmptyCoverage:
    case Kind::EmptyLlmResponse:
        return std::string(words.prefix);
    case Kind::InvalidConfidence:
        return fmt::format("{}{}", words.prefix, render_plain_number(confidence));
    case Kind::ContentTooLong:
        return fmt::format("{}{} > {}{}", words.prefix, length, maximum, words.suffix);
    default:
        return fmt::format("{}{}", words.prefix, text);
    }
}

std::string render_id_list(const std::vector<std::int64_t>& ids)
{
    std::string out = "[";
    for (std::size_t index = 0; index < ids.size(); ++index)
        out += fmt::format("{}{}", index == 0 ? "" : ", ", ids[index]);
    out += "]";
    return out;
}

std::string render_plain_number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // fmt writes the shortest text that reads back as the same double, but switches to an exponent
    // for very small and very large values; move the point by hand instead.
    auto text = fmt::format("{}", value);
    auto exponent_at = text.find('e');
    if (exponent_at == std::string::npos)
        return text;
    auto exponent = std::stoi(text.substr(exponent_at + 1));
    auto mantissa = text.substr(0, exponent_at);
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    auto point = mantissa.find('.');
    auto integer_digits = static_cast<int>(point == std::string::npos ? mantissa.size() : point);
    if (point != std::string::npos)
        mantissa.erase(point, 1);
    auto new_point = integer_digits + exponent;
    std::string digits = mantissa;
    if (new_point <= 0)
        return sign + "0." + std::string(static_cast<std::size_t>(-new_point), '0') + digits;
    if (static_cast<std::size_t>(new_point) >= digits.size())
        return sign + digits + std::string(static_cast<std::size_t>(new_point) - digits.size(), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(new_point)) + "." + digits.substr(static_cast<std::size_t>(new_point));
}

} // namespace vaziror_ururu::memory
