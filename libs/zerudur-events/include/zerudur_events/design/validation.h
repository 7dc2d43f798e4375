// Structural checks of a folded design tree, in its two shapes: a design document (design, feature,
// task, aspect, item) and a UI design document (design, surface, item).
//
// Upserting checks nothing, so a tree may hold any shape; callers that need a well-formed tree (to
// sign a design off, say) validate it and decide themselves what to refuse. Only the first problem
// is reported, as a text meant for the agent or operator. Pure functions over a borrowed document.
#pragma once

#include "zerudur_events/design/document.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zerudur_events::design {

// Bit set of node kinds, one bit per `DesignNodeKind` value.
using DesignKindSet = std::uint8_t;

[[nodiscard]] constexpr DesignKindSet design_kind_bit(schema::DesignNodeKind kind)
{
    return static_cast<DesignKindSet>(1u << static_cast<unsigned>(kind));
}

// Per node kind (indexed by `DesignNodeKind`), which kinds its parent may have, and whether the kind
// belongs to the shape at all. The design kind belongs and allows no parent: it is the root.
struct DesignHierarchyRule {
    bool belongs = false;
    DesignKindSet allowed_parents = 0;
};
using DesignHierarchy = std::array<DesignHierarchyRule, 6>;

// None when the tree has the shape the table describes, else the text of the first problem.
[[nodiscard]] std::optional<std::string> validate_design_tree(const DesignDocument& document, const DesignHierarchy& hierarchy);
[[nodiscard]] std::optional<std::string> validate_design(const DesignDocument& document);
[[nodiscard]] std::optional<std::string> validate_ui_design(const DesignDocument& document);

} // namespace zerudur_events::design
