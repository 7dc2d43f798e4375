// The scalar values every cloud record is built from, with their checks and their codecs.
//
// - Canonical UUIDs (box, operation, event, export and team ids) are read only as 36 lower-case
//   hyphenated characters: one id has one spelling, because ids enter derived names and map keys.
//   Lenient UUIDs (provider VPC and volume ids, device ids) are read in any standard UUID text form.
//   Both are held as `platform::Uuid` and always written canonically.
// - `UnixMillis` and `UnixSeconds`: non-negative signed 64-bit Unix times.
// - `ProviderSlug`: a provider region or size slug, 1 to 255 bytes, no control or white space.
// - `CanonicalVersion`: a box package version in strict semantic-version form whose text form is
//   byte for byte the text that was read.
//
// Each codec reads JSON text (`read`), a parsed value or buffered content (`read_value`: a tagged
// union sets its members aside as parsed values before the variant is known) and writes compact
// text, so it stands in the platform codec's field tables like the platform's own scalars.
// Pure values and functions; nothing here keeps state between calls.
#pragma once

#include "platform/codec/field_table.h"
#include "platform/codec/value_decode.h"
#include "platform/uuid.h"

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace rovidar_urare::model {

using platform::codec::CodecError;
using platform::codec::JsonReader;
using platform::codec::JsonValue;
using platform::codec::JsonWriter;
using platform::codec::Status;

// ---------------------------------------------------------------------------------------------
// UUIDs.

// The id of a logical box; a canonical UUID.
using LogicalBoxId = platform::Uuid;

// The canonical check on a text already read: the UUID parser's own message for text that is no
// UUID, "UUID must be canonical lowercase hyphenated form" for a UUID spelled any other way.
[[nodiscard]] std::expected<platform::Uuid, CodecError> deserialize_canonical_uuid_key(std::string_view text);
[[nodiscard]] Status deserialize_canonical_uuid(JsonReader& reader, platform::Uuid& out);
[[nodiscard]] Status deserialize_canonical_uuid_value(const JsonValue& value, platform::Uuid& out);
// Buffered content is held as parsed values: the same check as from a value tree.
[[nodiscard]] inline Status deserialize_canonical_uuid_content(const JsonValue& content, platform::Uuid& out)
{
    return deserialize_canonical_uuid_value(content, out);
}
// Any UUID text form; a map key that is no UUID fails with "UUID parsing failed: …".
[[nodiscard]] std::expected<platform::Uuid, CodecError> deserialize_lenient_uuid_key(std::string_view text);

struct CanonicalUuidFieldCodec {
    using Value = platform::Uuid;
    [[nodiscard]] Status read(JsonReader& reader, platform::Uuid& out) const { return deserialize_canonical_uuid(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, platform::Uuid& out) const
    {
        return deserialize_canonical_uuid_value(value, out);
    }
    void write(JsonWriter& writer, const platform::Uuid& value) const { platform::codec::write_uuid(writer, value); }
};

struct LenientUuidCodec {
    using Value = platform::Uuid;
    [[nodiscard]] Status read(JsonReader& reader, platform::Uuid& out) const { return platform::codec::read_uuid(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, platform::Uuid& out) const
    {
        return platform::codec::read_uuid_value(value, out);
    }
    void write(JsonWriter& writer, const platform::Uuid& value) const { platform::codec::write_uuid(writer, value); }
};

inline constexpr CanonicalUuidFieldCodec kCanonicalId {};
inline constexpr LenientUuidCodec kLenientId {};

// ---------------------------------------------------------------------------------------------
// Unix times.

struct UnixMillis {
    std::int64_t value = 0;
    friend auto operator<=>(const UnixMillis&, const UnixMillis&) = default;
};

struct UnixSeconds {
    std::int64_t value = 0;
    friend auto operator<=>(const UnixSeconds&, const UnixSeconds&) = default;
};

[[nodiscard]] Status deserialize_unix_millis(JsonReader& reader, UnixMillis& out);
[[nodiscard]] Status deserialize_unix_millis_value(const JsonValue& value, UnixMillis& out);
[[nodiscard]] Status deserialize_unix_seconds(JsonReader& reader, UnixSeconds& out);
[[nodiscard]] Status deserialize_unix_seconds_value(const JsonValue& value, UnixSeconds& out);

struct UnixMillisCodec {
    using Value = UnixMillis;
    [[nodiscard]] Status read(JsonReader& reader, UnixMillis& out) const { return deserialize_unix_millis(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, UnixMillis& out) const { return deserialize_unix_millis_value(value, out); }
    void write(JsonWriter& writer, UnixMillis value) const { writer.signed_integer(value.value); }
};

struct UnixSecondsCodec {
    using Value = UnixSeconds;
    [[nodiscard]] Status read(JsonReader& reader, UnixSeconds& out) const { return deserialize_unix_seconds(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, UnixSeconds& out) const { return deserialize_unix_seconds_value(value, out); }
    void write(JsonWriter& writer, UnixSeconds value) const { writer.signed_integer(value.value); }
};

inline constexpr UnixMillisCodec kUnixMillis {};
inline constexpr UnixSecondsCodec kUnixSeconds {};

// ---------------------------------------------------------------------------------------------
// Provider slugs.

enum class ProviderSlugError : std::uint8_t { Empty, TooLong, ForbiddenCharacter };
[[nodiscard]] std::string_view display_text(ProviderSlugError error);

class ProviderSlug {
public:
    ProviderSlug() = default;
    [[nodiscard]] const std::string& text() const { return m_text; }
    friend auto operator<=>(const ProviderSlug&, const ProviderSlug&) = default;

private:
    friend std::expected<ProviderSlug, ProviderSlugError> validate_provider_slug(std::string text);
    explicit ProviderSlug(std::string text) : m_text(std::move(text)) { }
    std::string m_text;
};

// Empty, then longer than 255 bytes, then the first control or white-space character.
[[nodiscard]] std::expected<ProviderSlug, ProviderSlugError> validate_provider_slug(std::string text);
// A decode error whose message is exactly the slug error's text.
[[nodiscard]] CodecError provider_slug_error(ProviderSlugError error);
[[nodiscard]] Status deserialize_provider_slug(JsonReader& reader, ProviderSlug& out);
[[nodiscard]] Status deserialize_provider_slug_value(const JsonValue& value, ProviderSlug& out);

struct ProviderSlugCodec {
    using Value = ProviderSlug;
    [[nodiscard]] Status read(JsonReader& reader, ProviderSlug& out) const { return deserialize_provider_slug(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, ProviderSlug& out) const { return deserialize_provider_slug_value(value, out); }
    void write(JsonWriter& writer, const ProviderSlug& value) const { writer.string(value.text()); }
};
inline constexpr ProviderSlugCodec kProviderSlug {};

// ---------------------------------------------------------------------------------------------
// Package versions.

struct CanonicalVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // The three numbers joined by ".", then "-" and the pre-release identifiers, then "+" and the
    // build identifiers, each group joined by ".".
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const CanonicalVersion&, const CanonicalVersion&) = default;
};

enum class CanonicalVersionErrorKind : std::uint8_t { InvalidSemver, TooLong, Empty, Whitespace, LeadingV };

struct CanonicalVersionError {
    CanonicalVersionErrorKind kind {};
    std::string semver_fault; // the parser's description, for InvalidSemver only

    // "version exceeds 64 UTF-8 bytes", "invalid semantic version: <fault>", …
    [[nodiscard]] std::string to_string() const;
    friend bool operator==(const CanonicalVersionError&, const CanonicalVersionError&) = default;
};

// Too long (over 64 bytes), empty, white space anywhere, a leading v or V, then strict SemVer 2.0.0.
[[nodiscard]] std::expected<CanonicalVersion, CanonicalVersionError> parse_canonical_version(std::string_view text);
[[nodiscard]] Status deserialize_canonical_version(JsonReader& reader, CanonicalVersion& out);
[[nodiscard]] Status deserialize_canonical_version_value(const JsonValue& value, CanonicalVersion& out);

struct CanonicalVersionCodec {
    using Value = CanonicalVersion;
    [[nodiscard]] Status read(JsonReader& reader, CanonicalVersion& out) const { return deserialize_canonical_version(reader, out); }
    [[nodiscard]] Status read_value(const JsonValue& value, CanonicalVersion& out) const
    {
        return deserialize_canonical_version_value(value, out);
    }
    void write(JsonWriter& writer, const CanonicalVersion& value) const { writer.string(value.to_string()); }
};
inline constexpr CanonicalVersionCodec kCanonicalVersion {};

} // namespace rovidar_urare::model
