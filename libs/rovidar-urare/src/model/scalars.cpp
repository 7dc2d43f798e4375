#include "rovidar_urare/model/scalars.h"

#include <charconv>
#include <limits>
#include <optional>

namespace rovidar_urare::model {

namespace {

using platform::codec::CodecErrorKind;

constexpr std::string_view kCanonicalUuidText = "UUID must be canonical lowercase hyphenated form";

CodecError plain_error(CodecErrorKind kind, std::string detail)
{
    CodecError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

// A decode error from a value check: positioned when the value came from text.
CodecError positioned(const JsonReader& reader, CodecError error)
{
    return reader.error(error.kind, std::move(error.detail), std::move(error.name));
}

// Decodes one UTF-8 sequence at `index`; none for a malformed one.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& index)
{
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(index);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || index + length > text.size())
        return std::nullopt;
    char32_t point = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(index + i) & 0xC0) != 0x80)
            return std::nullopt;
        point = (point << 6) | (byte(index + i) & 0x3F);
    }
    static constexpr char32_t kShortest[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    index += length;
    return point;
}

bool is_unicode_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A)
        || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Reads a string value of a parsed tree or fails with the invalid-type text expecting "a string".
std::expected<const std::string*, CodecError> string_of(const JsonValue& value)
{
    const auto* text = std::get_if<std::string>(&value.value);
    if (text == nullptr)
        return std::unexpected(platform::codec::value_invalid_type(value, "a string"));
    return text;
}

std::expected<std::int64_t, CodecError> non_negative(std::int64_t value, std::string_view message)
{
    if (value < 0)
        return std::unexpected(plain_error(CodecErrorKind::InvalidValue, std::string(message)));
    return value;
}

constexpr std::string_view kMillisNegative = "UnixMillis must be nonnegative";
constexpr std::string_view kSecondsNegative = "UnixSeconds must be nonnegative";

Status read_time(JsonReader& reader, std::int64_t& out, std::string_view message)
{
    std::int64_t value = 0;
    KV_TRY(platform::codec::kI64.read(reader, value));
    auto checked = non_negative(value, message);
    if (!checked)
        return std::unexpected(positioned(reader, std::move(checked.error())));
    out = *checked;
    return {};
}

Status read_time_value(const JsonValue& value, std::int64_t& out, std::string_view message)
{
    std::int64_t read = 0;
    KV_TRY(platform::codec::read_value(value, platform::codec::kI64, read));
    out = KV_TRY(non_negative(read, message));
    return {};
}

// ---------------------------------------------------------------------------------------------
// Strict SemVer 2.0.0: the fault descriptions are ours.

bool is_identifier_character(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what)
{
    if (text.empty())
        return std::unexpected("empty " + std::string(what) + " version number");
    if (!all_digits(text))
        return std::unexpected("unexpected character in " + std::string(what) + " version number");
    if (text.size() > 1 && text.front() == '0')
        return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc {} || end != text.data() + text.size())
        return std::unexpected("value of " + std::string(what) + " version number exceeds u64");
    return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, std::string_view what, bool numeric_rule)
{
    std::vector<std::string> identifiers;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return std::unexpected("empty identifier segment in " + std::string(what));
        for (char c : part) {
            if (!is_identifier_character(c))
                return std::unexpected("unexpected character in " + std::string(what));
        }
        if (numeric_rule && all_digits(part) && part.size() > 1 && part.front() == '0')
            return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
        identifiers.emplace_back(part);
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return identifiers;
}

std::expected<CanonicalVersion, std::string> parse_semver(std::string_view text)
{
    CanonicalVersion version;
    std::string_view core = text;
    std::optional<std::string_view> pre;
    std::optional<std::string_view> build;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    if (auto hyphen = core.find('-'); hyphen != std::string_view::npos) {
        pre = core.substr(hyphen + 1);
        core = core.substr(0, hyphen);
    }
    auto first_dot = core.find('.');
    if (first_dot == std::string_view::npos)
        return std::unexpected("unexpected end of input while parsing minor version number");
    auto second_dot = core.find('.', first_dot + 1);
    if (second_dot == std::string_view::npos)
        return std::unexpected("unexpected end of input while parsing patch version number");
    if (core.find('.', second_dot + 1) != std::string_view::npos)
        return std::unexpected("unexpected character in patch version number");
    auto major = parse_number(core.substr(0, first_dot), "major");
    if (!major)
        return std::unexpected(major.error());
    auto minor = parse_number(core.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
    if (!minor)
        return std::unexpected(minor.error());
    auto patch = parse_number(core.substr(second_dot + 1), "patch");
    if (!patch)
        return std::unexpected(patch.error());
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (pre) {
        auto identifiers = parse_identifiers(*pre, "pre-release", true);
        if (!identifiers)
            return std::unexpected(identifiers.error());
        version.pre_release = std::move(*identifiers);
    }
    if (build) {
        auto identifiers = parse_identifiers(*build, "build metadata", false);
        if (!identifiers)
            return std::unexpected(identifiers.error());
        version.build = std::move(*identifiers);
    }
    return version;
}

std::string join(const std::vector<std::string>& parts)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out += '.';
        out += parts[i];
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// UUIDs.

std::expected<platform::Uuid, CodecError> deserialize_canonical_uuid_key(std::string_view text)
{
    auto parsed = platform::codec::parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(plain_error(CodecErrorKind::InvalidUuid, std::move(parsed.error())));
    if (parsed->to_string() != text)
        return std::unexpected(plain_error(CodecErrorKind::InvalidUuid, std::string(kCanonicalUuidText)));
    return *parsed;
}

Status deserialize_canonical_uuid(JsonReader& reader, platform::Uuid& out)
{
    std::string text;
    KV_TRY(platform::codec::kString.read(reader, text));
    auto parsed = deserialize_canonical_uuid_key(text);
    if (!parsed)
        return std::unexpected(positioned(reader, std::move(parsed.error())));
    out = *parsed;
    return {};
}

Status deserialize_canonical_uuid_value(const JsonValue& value, platform::Uuid& out)
{
    const std::string* text = KV_TRY(string_of(value));
    out = KV_TRY(deserialize_canonical_uuid_key(*text));
    return {};
}

std::expected<platform::Uuid, CodecError> deserialize_lenient_uuid_key(std::string_view text)
{
    auto parsed = platform::codec::parse_uuid_text(text);
    if (!parsed)
        return std::unexpected(plain_error(CodecErrorKind::InvalidUuid, "UUID parsing failed: " + parsed.error()));
    return *parsed;
}

// ---------------------------------------------------------------------------------------------
// Unix times.

Status deserialize_unix_millis(JsonReader& reader, UnixMillis& out) { return read_time(reader, out.value, kMillisNegative); }
Status deserialize_unix_millis_value(const JsonValue& value, UnixMillis& out) { return read_time_value(value, out.value, kMillisNegative); }
Status deserialize_unix_seconds(JsonReader& reader, UnixSeconds& out) { return read_time(reader, out.value, kSecondsNegative); }
Status deserialize_unix_seconds_value(const JsonValue& value, UnixSeconds& out)
{
    return read_time_value(value, out.value, kSecondsNegative);
}

// ---------------------------------------------------------------------------------------------
// Provider slugs.

std::string_view display_text(ProviderSlugError error)
{
    switch (error) {
    case ProviderSlugError::Empty:
        return "ProviderSlug must not be empty";
    case ProviderSlugError::TooLong:
        return "ProviderSlug must not exceed 255 UTF-8 bytes";
    case ProviderSlugError::ForbiddenCharacter:
        return "ProviderSlug must not contain control or whitespace characters";
    }
    return "ProviderSlug is invalid";
}

std::expected<ProviderSlug, ProviderSlugError> validate_provider_slug(std::string text)
{
    if (text.empty())
        return std::unexpected(ProviderSlugError::Empty);
    if (text.size() > 255)
        return std::unexpected(ProviderSlugError::TooLong);
    std::size_t index = 0;
    while (index < text.size()) {
        // A byte sequence that is no character at all is refused like a forbidden one: a slug
        // names a provider object and is shown and sent as text.
        auto point = next_code_point(text, index);
        if (!point || is_control(*point) || is_unicode_white_space(*point))
            return std::unexpected(ProviderSlugError::ForbiddenCharacter);
    }
    return ProviderSlug(std::move(text));
}

CodecError provider_slug_error(ProviderSlugError error)
{
    return plain_error(CodecErrorKind::InvalidValue, std::string(display_text(error)));
}

Status deserialize_provider_slug(JsonReader& reader, ProviderSlug& out)
{
    std::string text;
    KV_TRY(platform::codec::kString.read(reader, text));
    auto slug = validate_provider_slug(std::move(text));
    if (!slug)
        return std::unexpected(positioned(reader, provider_slug_error(slug.error())));
    out = std::move(*slug);
    return {};
}

Status deserialize_provider_slug_value(const JsonValue& value, ProviderSlug& out)
{
    const std::string* text = KV_TRY(string_of(value));
    auto slug = validate_provider_slug(*text);
    if (!slug)
        return std::unexpected(provider_slug_error(slug.error()));
    out = std::move(*slug);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Package versions.

std::string CanonicalVersion::to_string() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + join(pre_release);
    if (!build.empty())
        out += "+" + join(build);
    return out;
}

std::string CanonicalVersionError::to_string() const
{
    switch (kind) {
    case CanonicalVersionErrorKind::InvalidSemver:
        return "invalid semantic version: " + semver_fault;
    case CanonicalVersionErrorKind::TooLong:
        return "version exceeds 64 UTF-8 bytes";
    case CanonicalVersionErrorKind::Empty:
        return "version is empty";
    case CanonicalVersionErrorKind::Whitespace:
        return "version contains whitespace";
    case CanonicalVersionErrorKind::LeadingV:
        return "version must not have a leading v or V";
    }
    return "version is invalid";
}

std::expected<CanonicalVersion, CanonicalVersionError> parse_canonical_version(std::string_view text)
{
    if (text.size() > 64)
        return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::TooLong, {} });
    if (text.empty())
        return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::Empty, {} });
    std::size_t index = 0;
    while (index < text.size()) {
        auto point = next_code_point(text, index);
        if (!point)
            return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::InvalidSemver, "invalid UTF-8" });
        if (is_unicode_white_space(*point))
            return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::Whitespace, {} });
    }
    if (text.front() == 'v' || text.front() == 'V')
        return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::LeadingV, {} });
    auto version = parse_semver(text);
    if (!version)
        return std::unexpected(CanonicalVersionError { CanonicalVersionErrorKind::InvalidSemver, std::move(version.error()) });
    return std::move(*version);
}

Status deserialize_canonical_version(JsonReader& reader, CanonicalVersion& out)
{
    std::string text;
    KV_TRY(platform::codec::kString.read(reader, text));
    auto version = parse_canonical_version(text);
    if (!version)
        return std::unexpected(reader.error(CodecErrorKind::InvalidValue, version.error().to_string()));
    out = std::move(*version);
    return {};
}

Status deserialize_canonical_version_value(const JsonValue& value, CanonicalVersion& out)
{
    const std::string* text = KV_TRY(string_of(value));
    auto version = parse_canonical_version(*text);
    if (!version)
        return std::unexpected(plain_error(CodecErrorKind::InvalidValue, version.error().to_string()));
    out = std::move(*version);
    return {};
}

} // namespace rovidar_urare::model
