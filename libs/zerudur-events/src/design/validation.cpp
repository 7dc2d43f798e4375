#include "zerudur_events/design/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

namespace zerudur_events::design {

namespace {

using schema::DesignNodeKind;

// The JSON names, which is how the problem texts spell kinds (a test holds them to the codec's).
constexpr std::array<std::string_view, 6> kKindNames {"design", "feature", "task", "aspect", "item", "surface"};

std::string_view kind_name(DesignNodeKind kind)
{
    return kKindNames[static_cast<std::size_t>(kind)];
}

constexpr DesignHierarchyRule kRoot {.belongs = true, .allowed_parents = 0};
constexpr DesignHierarchyRule kForeign {.belongs = false, .allowed_parents = 0};

constexpr DesignHierarchyRule under(DesignKindSet parents)
{
    return {.belongs = true, .allowed_parents = parents};
}

// Indexed by `DesignNodeKind`: design, feature, task, aspect, item, surface.
constexpr DesignHierarchy kDesignHierarchy {
    kRoot,
    under(design_kind_bit(DesignNodeKind::Design)),
    under(design_kind_bit(DesignNodeKind::Feature)),
    under(design_kind_bit(DesignNodeKind::Task) | design_kind_bit(DesignNodeKind::Feature)),
    under(design_kind_bit(DesignNodeKind::Aspect)),
    kForeign,
};

constexpr DesignHierarchy kUiDesignHierarchy {
    kRoot,
    kForeign,
    kForeign,
    kForeign,
    under(design_kind_bit(DesignNodeKind::Surface)),
    under(design_kind_bit(DesignNodeKind::Design)),
};

} // namespace

std::optional<std::string> validate_design_tree(const DesignDocument& document, const DesignHierarchy& hierarchy)
{
    const auto root_count = std::ranges::count_if(document.nodes, [](const auto& entry) { return entry.second.kind == DesignNodeKind::Design; });
    if (root_count == 0)
        return std::string("the design has no `design` root node");
    if (root_count > 1)
        return fmt::format("the design has {} `design` root nodes — exactly one is required", root_count);
    const DesignNode* root = document.root();

    for (const auto& [id, node] : document.nodes) {
        const auto& rule = hierarchy[static_cast<std::size_t>(node.kind)];
        const auto kind = kind_name(node.kind);
        if (!rule.belongs)
            return fmt::format("node `{}` is a `{}`, which does not belong in this design", id, kind);
        if ((node.kind == DesignNodeKind::Aspect) != node.facet.has_value())
            return fmt::format("node `{}` (`{}`) has a facet only an `aspect` may carry, or an aspect missing its facet", id, kind);
        if (!node.parent.has_value()) {
            if (&node == root)
                continue;
            return fmt::format("node `{}` (`{}`) has no parent — only the `design` root may", id, kind);
        }
        const DesignNode* parent = document.node(*node.parent);
        if (parent == nullptr)
            return fmt::format("node `{}`'s parent `{}` is not in the design", id, *node.parent);
        if ((rule.allowed_parents & design_kind_bit(parent->kind)) == 0)
            return fmt::format("node `{}` (`{}`) sits under a `{}`, which the hierarchy does not allow", id, kind, kind_name(parent->kind));
    }
    return std::nullopt;
}

std::optional<std::string> validate_design(const DesignDocument& document)
{
    return validate_design_tree(document, kDesignHierarchy);
}

std::optional<std::string> validate_ui_design(const DesignDocument& document)
{
    return validate_design_tree(document, kUiDesignHierarchy);
}

} // namespace zerudur_events::design
