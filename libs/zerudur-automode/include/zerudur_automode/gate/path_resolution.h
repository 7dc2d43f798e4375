// How a tool's path text becomes one absolute, canonical path, exactly as the file tools resolve it,
// so that the gate judges the path the tool will touch.
//
// Plain functions without shared state; they run blocking file-system queries (canonicalisation,
// link status) on the calling thread. Nothing is created or cached. Errors show the path text as the
// model wrote it, never the resolved path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_automode::gate {

namespace path_error {
struct Empty {
    bool operator==(const Empty&) const = default;
};
struct OutsideWorkspace {
    std::string path;
    std::string root;
    bool operator==(const OutsideWorkspace&) const = default;
};
struct NotFound {
    std::string path;
    bool operator==(const NotFound&) const = default;
};
struct Unresolvable {
    std::string path;
    std::string reason;
    bool operator==(const Unresolvable&) const = default;
};
} // namespace path_error

struct PathResolveError {
    std::variant<path_error::Empty, path_error::OutsideWorkspace, path_error::NotFound, path_error::Unresolvable> value;
    [[nodiscard]] std::string to_string() const;
    bool operator==(const PathResolveError&) const = default;
};

struct ResolvedPath {
    std::filesystem::path path;
    std::optional<std::filesystem::path> canonical_root; // absent when no root was supplied
};

// Joins a relative text to the working directory, canonicalises what exists (walking up to the
// deepest existing ancestor when `allow_missing` is set) and, with a root, keeps the result inside it.
[[nodiscard]] std::expected<ResolvedPath, PathResolveError> resolve_tool_path_with_root(std::string_view working_directory,
    const std::optional<std::string>& workspace_root, std::string_view path_text, bool allow_missing);

// The gate's form: missing targets may be named (a write creates them).
[[nodiscard]] std::expected<ResolvedPath, PathResolveError> resolve_path_relaxed(
    std::string_view working_directory, const std::optional<std::string>& workspace_root, std::string_view path_text);

// The name components of a path below a base, joined with "/" (empty for the base itself); nothing
// when the path does not lie under the base, compared component by component.
[[nodiscard]] std::optional<std::string> relative_slash_path(
    const std::filesystem::path& path, const std::filesystem::path& base);

} // namespace zerudur_automode::gate
