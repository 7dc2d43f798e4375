// A folder tree compiled into the program: the agent prompts today, the built-in skills later.
//
// The build turns a source folder into constant data (`cmake/embed_tree.cmake`), so the tree is
// read-only, complete when the process starts and the same on every machine; nothing is read from
// disk at run time. Every entry carries its path relative to the tree root ('/'-separated, no
// leading or trailing slash; the root's own path is empty) and either its bytes (a file) or its
// entries (a folder), sorted by name. Entries point into static storage: references and views
// into a tree stay valid for the life of the process. Pure data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vaziror_ururu::embedded {

enum class EmbeddedEntryKind : std::uint8_t { File, Folder };

struct EmbeddedEntry {
    EmbeddedEntryKind kind = EmbeddedEntryKind::File;
    std::string_view path {};
    std::string_view contents {};            // a file's bytes; empty for a folder
    const EmbeddedEntry* children = nullptr; // a folder's entries
    std::size_t child_count = 0;

    [[nodiscard]] constexpr bool is_file() const { return kind == EmbeddedEntryKind::File; }
    [[nodiscard]] constexpr bool is_folder() const { return kind == EmbeddedEntryKind::Folder; }
    [[nodiscard]] constexpr std::span<const EmbeddedEntry> entries() const { return {children, child_count}; }
    // The last component of the path ("phases/audit.md" gives "audit.md").
    [[nodiscard]] std::string_view file_name() const;
};

// The file or folder at `path`, compared as paths, component by component ("phases" and "phases/"
// name the same folder, "a//b" is "a/b"); descends into sub-folders in entry order and gives the
// first match, or nullptr. The empty path names no entry: the root is the caller's already.
[[nodiscard]] const EmbeddedEntry* embedded_tree_get_entry(const EmbeddedEntry& root, std::string_view path);

} // namespace vaziror_ururu::embedded
