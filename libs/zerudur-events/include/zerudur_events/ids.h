// Identifiers carried in event payloads, and the id operations every writer of events uses.
//
// `TaskId`, `ProjectId` and `RunId` are distinct types over one 16-byte UUID so that a run id can
// never be passed where a task id belongs; in payloads all three are written as the 36-character
// lower-case hyphenated text. `EventSeq` is the position of an event in one log; positions of
// different logs are unrelated. All functions here are pure except `new_v7_uuid`, which reads the
// system clock and one process-wide counter, and may be called from any thread.
#pragma once

#include "platform/uuid.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_events {

using EventSeq = std::int64_t;

// A UUID that names one kind of thing. The tag keeps the kinds apart at compile time only.
template <typename Tag>
struct TypedUuid {
    platform::Uuid value;

    [[nodiscard]] std::string to_string() const { return value.to_string(); }
    friend auto operator<=>(const TypedUuid&, const TypedUuid&) = default;
};

struct TaskIdTag;
struct ProjectIdTag;
struct RunIdTag;
using TaskId = TypedUuid<TaskIdTag>;
using ProjectId = TypedUuid<ProjectIdTag>;
using RunId = TypedUuid<RunIdTag>;

// A new version-7 UUID. Ids minted by one process come out in strictly increasing order, also
// within one millisecond and across threads.
[[nodiscard]] platform::Uuid new_v7_uuid();

// The 36-character lower-case hyphenated text (8-4-4-4-12).
[[nodiscard]] std::string uuid_to_string(const platform::Uuid& uuid);

struct UuidSuffix {
    std::string prefix; // everything before the hyphen that precedes the UUID; may be empty
    platform::Uuid uuid;

    friend bool operator==(const UuidSuffix&, const UuidSuffix&) = default;
};

// Splits "prefix-<uuid>" (a session handle such as "ui-designer-<uuid>") into its parts. The UUID
// is the last 36 bytes in hyphenated form, either letter case; the byte before it must be a hyphen.
// A bare UUID, or any other shape, gives nothing.
[[nodiscard]] std::optional<UuidSuffix> split_uuid_suffix(std::string_view text);

} // namespace zerudur_events
