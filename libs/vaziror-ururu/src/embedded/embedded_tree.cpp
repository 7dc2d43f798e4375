#include "vaziror_ururu/embedded/embedded_tree.h"

#include <vector>

namespace vaziror_ururu::embedded {

namespace {

// The non-empty components of a '/'-separated path; "." names the folder it sits in, so it is no
// component either.
std::vector<std::string_view> path_components(std::string_view path)
{
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto component = path.substr(0, slash);
        if (!component.empty() && component != ".")
            components.push_back(component);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return components;
}

bool starts_with(const std::vector<std::string_view>& components, const std::vector<std::string_view>& prefix)
{
    if (prefix.size() > components.size())
        return false;
    for (std::size_t index = 0; index < prefix.size(); ++index) {
        if (components[index] != prefix[index])
            return false;
    }
    return true;
}

const EmbeddedEntry* find_in(const EmbeddedEntry& folder, const std::vector<std::string_view>& wanted)
{
    for (const auto& entry : folder.entries()) {
        const auto components = path_components(entry.path);
        if (components == wanted)
            return &entry;
        // Only a folder on the way to the wanted path can hold it.
        if (entry.is_folder() && components.size() < wanted.size() && starts_with(wanted, components)) {
            if (const auto* found = find_in(entry, wanted))
                return found;
        }
    }
    return nullptr;
}

} // namespace

std::string_view EmbeddedEntry::file_name() const
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const EmbeddedEntry* embedded_tree_get_entry(const EmbeddedEntry& root, std::string_view path)
{
    const auto wanted = path_components(path);
    if (wanted.empty())
        return nullptr;
    return find_in(root, wanted);
}

} // namespace vaziror_ururu::embedded
