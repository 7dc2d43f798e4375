#include "zerudur_automode/gate/path_resolution.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "deny_match/text.h"

namespace zerudur_automode::gate {

namespace fs = std::filesystem;

namespace {

enum class Pending : std::uint8_t { Name, Parent };
struct PendingComponent {
    Pending kind;
    std::string name;
};

PathResolveError unresolvable(std::string path, std::string reason)
{
    return {path_error::Unresolvable {.path = std::move(path), .reason = std::move(reason)}};
}

// Unicode white space as the trim of path texts sees it: ASCII blanks plus the common wide spaces.
bool is_blank(std::string_view text)
{
    static constexpr std::string_view kWide[] = {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE3\x80\x80",
        "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F"};
    while (!text.empty()) {
        if (std::string_view(" \t\n\r\f\v").find(text.front()) != std::string_view::npos) {
            text.remove_prefix(1);
            continue;
        }
        bool matched = false;
        for (std::string_view wide : kWide) {
            if (text.starts_with(wide)) {
                text.remove_prefix(wide.size());
                matched = true;
                break;
            }
        }
        if (!matched)
            return false;
    }
    return true;
}

// Component-wise prefix test: /work/app2 does not lie inside /work/app.
bool starts_with_path(const fs::path& path, const fs::path& base)
{
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

std::expected<fs::path, PathResolveError> walk_up_to_existing(const fs::path& joined, std::string_view path_text)
{
    fs::path root = joined.root_path();
    std::vector<std::string> components;
    for (const fs::path& part : joined.relative_path()) {
        const std::string name = part.native();
        if (name.empty() || name == ".")
            continue;
        components.push_back(name);
    }
    std::vector<PendingComponent> pending;
    fs::path ancestor;
    for (;;) {
        fs::path current = root;
        for (const std::string& component : components)
            current /= component;
        std::error_code error;
        fs::path canonical = fs::canonical(current, error);
        if (!error) {
            ancestor = std::move(canonical);
            break;
        }
        std::error_code status_error;
        const fs::file_status status = fs::symlink_status(current, status_error);
        if (!status_error && fs::exists(status))
            return std::unexpected(unresolvable(std::string(path_text),
                fmt::format("`{}` exists but does not resolve to a real target (a dangling symlink or reparse "
                            "point); refusing to resolve a write through it",
                    text::lossy_utf8(current.native()))));
        if (components.empty())
            return std::unexpected(unresolvable(std::string(path_text), "the volume root does not exist"));
        std::string last = std::move(components.back());
        components.pop_back();
        if (last == "..")
            pending.push_back({.kind = Pending::Parent, .name = {}});
        else
            pending.push_back({.kind = Pending::Name, .name = std::move(last)});
    }
    for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry) {
        if (entry->kind == Pending::Name)
            ancestor /= entry->name;
        else if (ancestor.has_relative_path())
            ancestor = ancestor.parent_path();
    }
    return ancestor;
}

} // namespace

std::string PathResolveError::to_string() const
{
    return std::visit(
        [](const auto& error) -> std::string {
            using Error = std::decay_t<decltype(error)>;
            if constexpr (std::is_same_v<Error, path_error::Empty>)
                return "path is empty";
            else if constexpr (std::is_same_v<Error, path_error::OutsideWorkspace>)
                return fmt::format("path `{}` resolves outside the workspace root `{}`", error.path, error.root);
            else if constexpr (std::is_same_v<Error, path_error::NotFound>)
                return fmt::format("no such file or directory: `{}`", error.path);
            else
                return fmt::format("could not resolve `{}`: {}", error.path, error.reason);
        },
        value);
}

std::expected<ResolvedPath, PathResolveError> resolve_tool_path_with_root(std::string_view working_directory,
    const std::optional<std::string>& workspace_root, std::string_view path_text, bool allow_missing)
{
    if (is_blank(path_text))
        return std::unexpected(PathResolveError {path_error::Empty {}});
    std::optional<fs::path> canonical_root;
    if (workspace_root) {
        std::error_code error;
        fs::path root = fs::canonical(fs::path(*workspace_root), error);
        if (error)
            return std::unexpected(unresolvable(*workspace_root, "workspace root: " + error.message()));
        canonical_root = std::move(root);
    }
    const fs::path joined = path_text.starts_with('/') ? fs::path(path_text) : fs::path(working_directory) / fs::path(path_text);

    fs::path resolved;
    std::error_code error;
    fs::path canonical = fs::canonical(joined, error);
    if (!error) {
        resolved = std::move(canonical);
    } else if (!allow_missing) {
        if (error == std::errc::no_such_file_or_directory)
            return std::unexpected(PathResolveError {path_error::NotFound {std::string(path_text)}});
        return std::unexpected(unresolvable(std::string(path_text), error.message()));
    } else {
        auto walked = walk_up_to_existing(joined, path_text);
        if (!walked)
            return std::unexpected(std::move(walked).error());
        resolved = std::move(*walked);
    }
    if (canonical_root && !starts_with_path(resolved, *canonical_root))
        return std::unexpected(PathResolveError {path_error::OutsideWorkspace {
            .path = std::string(path_text), .root = text::lossy_utf8(canonical_root->native())}});
    return ResolvedPath {.path = std::move(resolved), .canonical_root = std::move(canonical_root)};
}

std::expected<ResolvedPath, PathResolveError> resolve_path_relaxed(
    std::string_view working_directory, const std::optional<std::string>& workspace_root, std::string_view path_text)
{
    return resolve_tool_path_with_root(working_directory, workspace_root, path_text, true);
}

std::optional<std::string> relative_slash_path(const fs::path& path, const fs::path& base)
{
    if (!starts_with_path(path, base))
        return std::nullopt;
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b)
        ++p;
    std::string out;
    for (; p != path.end(); ++p) {
        const std::string& name = p->native();
        if (name.empty() || name == "." || name == ".." || name == "/")
            continue;
        if (!out.empty())
            out += '/';
        out += text::lossy_utf8(name);
    }
    return out;
}

} // namespace zerudur_automode::gate
