// An embedded folder tree built at run time from (path, contents) pairs, for tests that need a tree
// other than the program's own: a document missing, a folder where a file belongs, bytes that are
// not UTF-8. Sub-folders are derived from the paths; entries are sorted by path, as the build sorts
// them. Not copyable or movable: the entries point into the object.
#pragma once

#include "vaziror_ururu/embedded/embedded_tree.h"

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vaziror_ururu::embedded::test {

using TreeFiles = std::vector<std::pair<std::string, std::string>>;

class TestTree {
public:
    explicit TestTree(TreeFiles files)
        : m_files(std::move(files))
    {
        m_root = build_folder("");
    }
    TestTree(const TestTree&) = delete;
    TestTree& operator=(const TestTree&) = delete;

    [[nodiscard]] const EmbeddedEntry& root() const { return m_root; }

private:
    EmbeddedEntry build_folder(const std::string& folder)
    {
        const std::string prefix = folder.empty() ? std::string {} : folder + "/";
        std::map<std::string, const std::string*> children; // path -> contents (nullptr for a folder)
        for (const auto& [path, contents] : m_files) {
            if (!path.starts_with(prefix))
                continue;
            const auto slash = path.find('/', prefix.size());
            if (slash == std::string::npos)
                children[path] = &contents;
            else
                children.try_emplace(path.substr(0, slash), nullptr);
        }
        std::vector<EmbeddedEntry> entries;
        for (const auto& [path, contents] : children) {
            const auto& stored_path = m_paths.emplace_back(path);
            if (contents != nullptr) {
                entries.push_back(EmbeddedEntry {.kind = EmbeddedEntryKind::File, .path = stored_path, .contents = *contents});
            } else {
                auto sub = build_folder(path);
                sub.path = stored_path;
                entries.push_back(sub);
            }
        }
        const auto& stored = m_folders.emplace_back(std::move(entries));
        return EmbeddedEntry {.kind = EmbeddedEntryKind::Folder, .path = {}, .contents = {}, .children = stored.data(), .child_count = stored.size()};
    }

    TreeFiles m_files;
    std::deque<std::string> m_paths;
    std::deque<std::vector<EmbeddedEntry>> m_folders;
    EmbeddedEntry m_root;
};

// Every file of a tree as (path, contents), in tree order.
inline TreeFiles tree_files(const EmbeddedEntry& folder)
{
    TreeFiles files;
    for (const auto& entry : folder.entries()) {
        if (entry.is_file()) {
            files.emplace_back(std::string(entry.path), std::string(entry.contents));
        } else {
            auto inner = tree_files(entry);
            files.insert(files.end(), inner.begin(), inner.end());
        }
    }
    return files;
}

} // namespace vaziror_ururu::embedded::test
