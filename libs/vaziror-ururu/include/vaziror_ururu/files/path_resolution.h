// Turns a path text written by a model into one absolute, canonical path, and decides whether it may
// be used.
//
// This is the boundary that keeps writing tools inside their project: the confined form refuses any
// path whose real location (after every symbolic link and "..") lies outside the canonical workspace
// root, so a link inside the workspace that points out is refused too. The unconfined form (reading
// and searching tools) resolves the same way without the containment test. A path that may not exist
// yet (`AllowMissing::Yes`) is resolved through its deepest existing ancestor and cleaned lexically
// below it; an existing entry that cannot be canonicalised (a dangling link, a loop of links) is
// refused rather than written through.
//
// Plain functions without shared state; they query the file system on the calling thread and
// create nothing. Errors carry texts only: what the model wrote, shown back to it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::files {

enum class PathResolveErrorKind : std::uint8_t { Empty, OutsideWorkspace, NotFound, Unresolvable };

struct PathResolveError {
    PathResolveErrorKind kind = PathResolveErrorKind::Unresolvable;
    std::string path {};   // the text as the model wrote it (or the workspace root, when that fails)
    std::string detail {}; // the canonical root for OutsideWorkspace, the reason for Unresolvable

    [[nodiscard]] std::string to_string() const;
    bool operator==(const PathResolveError&) const = default;
};

enum class AllowMissing : bool { No = false, Yes = true };

struct ResolvedPath {
    std::filesystem::path path {};
    std::optional<std::filesystem::path> canonical_root {};
};

struct RemovalTarget {
    std::filesystem::path path {};
    std::optional<std::filesystem::path> canonical_root {};
    bool is_symlink = false; // the path names the link itself, not its target
};

[[nodiscard]] std::expected<ResolvedPath, PathResolveError> resolve_tool_path_with_root(
    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view path_text, AllowMissing allow_missing);

// Confined whenever a root is given.
[[nodiscard]] std::expected<std::filesystem::path, PathResolveError> resolve_tool_path(
    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view path_text, AllowMissing allow_missing);

[[nodiscard]] std::expected<std::filesystem::path, PathResolveError> resolve_unconfined_path(
    const std::filesystem::path& cwd, std::string_view path_text, AllowMissing allow_missing);

// The safety gate's form: confined whenever a root is given, and a target that does not exist yet
// may be named (a write creates it), so the gate judges the very path the tool will create.
[[nodiscard]] std::expected<ResolvedPath, PathResolveError> resolve_path_relaxed(
    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view path_text);

[[nodiscard]] std::expected<RemovalTarget, PathResolveError> resolve_removal_target(
    const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& workspace_root,
    std::string_view path_text);

// The remainder below `base` ("." for the base itself), or the whole path when it is not below it.
[[nodiscard]] std::string relative_display_path(const std::filesystem::path& path, const std::filesystem::path& base);

// The name components below `base` joined with "/" (a stable key), or nothing when outside it.
[[nodiscard]] std::optional<std::string> relative_slash_path(const std::filesystem::path& path,
                                                             const std::filesystem::path& base);

// True when `path` is `root` or lies below it, compared component by component.
[[nodiscard]] bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

} // namespace vaziror_ururu::files
