#include "vaziror_ururu/files/path_resolution.h"

#include "files/text.h"

#include <fmt/core.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vaziror_ururu::files {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int error_number)
{
    return std::strerror(error_number);
}

// The real path, as the operating system's real-path service gives it, or the errno of its failure.
std::expected<fs::path, int> canonicalize(const fs::path& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return fs::path(resolved.get());
}

bool entry_exists_without_following(const fs::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The root ("/") and the components of an absolute or relative path, without the empty element a
// trailing separator leaves.
struct SplitPath {
    fs::path root {};
    std::vector<std::string> components {};

    [[nodiscard]] fs::path join() const
    {
        fs::path joined = root;
        for (const auto& component : components)
            joined /= component;
        return joined;
    }
};

SplitPath split(const fs::path& path)
{
    SplitPath split_path;
    split_path.root = path.root_path();
    for (const auto& element : path.relative_path()) {
        if (!element.empty())
            split_path.components.push_back(element.string());
    }
    return split_path;
}

struct Prepared {
    fs::path joined;
    std::optional<fs::path> canonical_root;
};

std::expected<Prepared, PathResolveError> prepare_tool_path(const fs::path& cwd,
                                                           const std::optional<fs::path>& workspace_root,
                                                           std::string_view path_text)
{
    if (is_blank(path_text))
        return std::unexpected(PathResolveError {.kind = PathResolveErrorKind::Empty});
    Prepared prepared;
    if (workspace_root) {
        auto canonical = canonicalize(*workspace_root);
        if (!canonical) {
            return std::unexpected(PathResolveError {
                .kind = PathResolveErrorKind::Unresolvable,
                .path = workspace_root->string(),
                .detail = "workspace root: " + system_error_text(canonical.error()),
            });
        }
        prepared.canonical_root = std::move(*canonical);
    }
    if (path_text.starts_with('/'))
        prepared.joined = fs::path(path_text);
    else
        prepared.joined = cwd / fs::path(path_text);
    return prepared;
}

PathResolveError unresolvable(std::string_view path_text, std::string reason)
{
    return {.kind = PathResolveErrorKind::Unresolvable, .path = std::string(path_text), .detail = std::move(reason)};
}

std::expected<fs::path, PathResolveError> contain(fs::path path, const std::optional<fs::path>& canonical_root,
                                                 std::string_view path_text)
{
    if (canonical_root && !is_within(path, *canonical_root)) {
        return std::unexpected(PathResolveError {
            .kind = PathResolveErrorKind::OutsideWorkspace,
            .path = std::string(path_text),
            .detail = utf8_lossy(canonical_root->string()),
        });
    }
    return path;
}

enum class PendingKind : std::uint8_t { Name, CurrentDirectory, Parent };
struct Pending {
    PendingKind kind;
    std::string name;
};

std::expected<fs::path, PathResolveError> resolve_existing_ancestor_path(const fs::path& joined,
                                                                        const std::optional<fs::path>& canonical_root,
                                                                        std::string_view path_text,
                                                                        AllowMissing allow_missing)
{
    auto canonical = canonicalize(joined);
    if (canonical)
        return contain(std::move(*canonical), canonical_root, path_text);
    if (allow_missing == AllowMissing::No) {
        if (canonical.error() == ENOENT)
            return std::unexpected(PathResolveError {.kind = PathResolveErrorKind::NotFound, .path = std::string(path_text)});
        return std::unexpected(unresolvable(path_text, system_error_text(canonical.error())));
    }

    std::vector<Pending> pending;
    SplitPath current = split(joined);
    fs::path ancestor;
    while (true) {
        fs::path current_path = current.join();
        if (auto found = canonicalize(current_path)) {
            ancestor = std::move(*found);
            break;
        }
        if (entry_exists_without_following(current_path)) {
            return std::unexpected(unresolvable(
                path_text,
                fmt::format("`{}` exists but does not resolve to a real target (a dangling symlink or reparse point); "
                            "refusing to resolve a write through it",
                            utf8_lossy(current_path.string()))));
        }
        if (current.components.empty()) {
            if (current.root.empty())
                return std::unexpected(unresolvable(path_text, "path has no resolvable components"));
            return std::unexpected(unresolvable(path_text, "the volume root does not exist"));
        }
        std::string last = std::move(current.components.back());
        current.components.pop_back();
        if (last == ".")
            pending.push_back({PendingKind::CurrentDirectory, {}});
        else if (last == "..")
            pending.push_back({PendingKind::Parent, {}});
        else
            pending.push_back({PendingKind::Name, std::move(last)});
        if (current.components.empty() && current.root.empty())
            return std::unexpected(unresolvable(path_text, "no existing ancestor directory"));
    }

    SplitPath rebuilt = split(ancestor);
    for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) {
        switch (entry->kind) {
        case PendingKind::Name:
            rebuilt.components.push_back(entry->name);
            break;
        case PendingKind::Parent:
            if (!rebuilt.components.empty())
                rebuilt.components.pop_back();
            break;
        case PendingKind::CurrentDirectory:
            break;
        }
    }
    return contain(rebuilt.join(), canonical_root, path_text);
}

} // namespace

std::string PathResolveError::to_string() const
{
    switch (kind) {
    case PathResolveErrorKind::Empty:
        return "path is empty";
    case PathResolveErrorKind::OutsideWorkspace:
        return fmt::format("path `{}` resolves outside the workspace root `{}`", path, detail);
    case PathResolveErrorKind::NotFound:
        return fmt::format("no such file or directory: `{}`", path);
    case PathResolveErrorKind::Unresolvable:
        return fmt::format("could not resolve `{}`: {}", path, detail);
    }
    return "path could not be resolved";
}

bool is_within(const fs::path& path, const fs::path& root)
{
    auto path_element = path.begin();
    for (const auto& root_element : root) {
        if (root_element.empty())
            continue; // the trailing separator of a root given as "/w/app/"
        if (path_element == path.end() || *path_element != root_element)
            return false;
        ++path_element;
    }
    return true;
}

std::expected<ResolvedPath, PathResolveError> resolve_tool_path_with_root(const fs::path& cwd,
                                                                         const std::optional<fs::path>& workspace_root,
                                                                         std::string_view path_text,
                                                                         AllowMissing allow_missing)
{
    auto prepared = prepare_tool_path(cwd, workspace_root, path_text);
    if (!prepared)
        return std::unexpected(std::move(prepared).error());
    auto path = resolve_existing_ancestor_path(prepared->joined, prepared->canonical_root, path_text, allow_missing);
    if (!path)
        return std::unexpected(std::move(path).error());
    return ResolvedPath {.path = std::move(*path), .canonical_root = std::move(prepared->canonical_root)};
}

std::expected<fs::path, PathResolveError> resolve_tool_path(const fs::path& cwd,
                                                           const std::optional<fs::path>& workspace_root,
                                                           std::string_view path_text, AllowMissing allow_missing)
{
    auto resolved = resolve_tool_path_with_root(cwd, workspace_root, path_text, allow_missing);
    if (!resolved)
        return std::unexpected(std::move(resolved).error());
    return std::move(resolved->path);
}

std::expected<fs::path, PathResolveError> resolve_unconfined_path(const fs::path& cwd, std::string_view path_text,
                                                                 AllowMissing allow_missing)
{
    return resolve_tool_path(cwd, std::nullopt, path_text, allow_missing);
}

std::expected<ResolvedPath, PathResolveError> resolve_path_relaxed(const fs::path& cwd,
                                                                  const std::optional<fs::path>& workspace_root,
                                                                  std::string_view path_text)
{
    return resolve_tool_path_with_root(cwd, workspace_root, path_text, AllowMissing::Yes);
}

std::expected<RemovalTarget, PathResolveError> resolve_removal_target(const fs::path& cwd,
                                                                     const std::optional<fs::path>& workspace_root,
                                                                     std::string_view path_text)
{
    auto prepared = prepare_tool_path(cwd, workspace_root, path_text);
    if (!prepared)
        return std::unexpected(std::move(prepared).error());
    struct stat status {};
    if (::lstat(prepared->joined.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        SplitPath parts = split(prepared->joined);
        if (parts.components.empty())
            return std::unexpected(unresolvable(path_text, "the path names a filesystem root, not a removable entry"));
        std::string name = parts.components.back();
        parts.components.pop_back();
        if (name == "." || name == "..")
            return std::unexpected(unresolvable(path_text, "the path does not name a removable entry"));
        auto parent = canonicalize(parts.join());
        if (!parent)
            return std::unexpected(unresolvable(path_text, "the link's directory: " + system_error_text(parent.error())));
        auto contained = contain(*parent / name, prepared->canonical_root, path_text);
        if (!contained)
            return std::unexpected(std::move(contained).error());
        return RemovalTarget {.path = std::move(*contained), .canonical_root = prepared->canonical_root, .is_symlink = true};
    }
    auto path = resolve_existing_ancestor_path(prepared->joined, prepared->canonical_root, path_text, AllowMissing::No);
    if (!path)
        return std::unexpected(std::move(path).error());
    return RemovalTarget {.path = std::move(*path), .canonical_root = std::move(prepared->canonical_root)};
}

std::string relative_display_path(const fs::path& path, const fs::path& base)
{
    if (!is_within(path, base))
        return utf8_lossy(path.string());
    auto relative = relative_slash_path(path, base);
    if (!relative || relative->empty())
        return ".";
    return *relative;
}

std::optional<std::string> relative_slash_path(const fs::path& path, const fs::path& base)
{
    if (!is_within(path, base))
        return std::nullopt;
    auto element = path.begin();
    for (const auto& base_element : base) {
        if (!base_element.empty())
            ++element;
    }
    std::string key;
    for (; element != path.end(); ++element) {
        const auto text = element->string();
        if (text.empty() || text == "." || text == ".." || text == "/")
            continue;
        if (!key.empty())
            key.push_back('/');
        key += utf8_lossy(text);
    }
    return key;
}

} // namespace vaziror_ururu::files
