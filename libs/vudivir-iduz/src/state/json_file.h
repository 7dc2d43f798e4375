// The atomic JSON write the host's three indexes (`projects.json`, `conversations.json`,
// `budget.json`) share, and the conversions between nlohmann's tree (used inside the codecs of
// those files) and the platform's `JsonValue` (kept in public records for keys this build does not
// know, so they survive a save).
//
// `write_json_atomically` reports its failures as named host steps filled with the file's name:
// "create dir for {}", "serialize {}", "commit {}". The data folder is made private (0700) and the
// file written 0600 through the platform's atomic write, so a reader never sees a torn file and a
// crash never leaves an empty one. Blocking I/O.
#pragma once

#include "vudivir_iduz/state/host_step.h"

#include "platform/codec/json_value.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vudivir_iduz::state {

// Pretty-printed with two spaces, no trailing line break. `nlohmann::json` writes object keys in
// ascending byte order; an `ordered_json` value keeps the order it was built in.
[[nodiscard]] HostResult<void> write_json_atomically(const std::filesystem::path& path, const nlohmann::json& value, std::string_view name);
[[nodiscard]] HostResult<void> write_json_atomically(const std::filesystem::path& path, const nlohmann::ordered_json& value, std::string_view name);

[[nodiscard]] platform::codec::JsonValue to_json_value(const nlohmann::json& value);
[[nodiscard]] nlohmann::json from_json_value(const platform::codec::JsonValue& value);

// A 64-bit unsigned integer read from JSON: a non-negative integer, nothing else (no fraction,
// no sign, nothing beyond 64 bits).
[[nodiscard]] std::optional<std::uint64_t> read_u64(const nlohmann::json& value);

// The compact text of a value for log fields; invalid UTF-8 is replaced rather than thrown.
[[nodiscard]] std::string compact_json(const nlohmann::json& value);

// Moves a file the host could not use to `<name>.corrupt-<milliseconds>` beside it, so the next save
// cannot destroy what it held; the backup's path, or the rename's error text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> preserve_aside(const std::filesystem::path& path);

// An index file's document: a JSON object whose `list_key`, when present, is an array. Anything else
// is the text of why the file is corrupt.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_index_document(std::string_view text, std::string_view list_key);

// The Unix time in whole milliseconds, 0 before the epoch.
[[nodiscard]] std::uint64_t unix_millis_now();

} // namespace vudivir_iduz::state
