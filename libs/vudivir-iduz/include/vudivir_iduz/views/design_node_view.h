// A node of the design document as the interface shows it: the node's twelve fields (the event
// log's `DesignNode`, the source of truth) followed, in the same object, by `rollup`, the counts of
// its subtree that still want the operator: `needsYou`, `changed`, `assumed`.
//
// Enumerations are the lower-case hyphenated words of the design events ("happy-path",
// "needs-your-call"); an absent parent, facet, rationale or risk is null, and a node without notes
// has an empty `notes` array. The design document view and its live updates (which gather these
// nodes into a graph) come later; they carry nodes in this form.
#pragma once

#include "zerudur_events/design/document.h"
#include "zerudur_events/schema/design.h"

#include <cstdint>

namespace vudivir_iduz::views {

struct DesignRollupCounts {
    std::uint32_t needs_you = 0; // "needsYou"
    std::uint32_t changed = 0;
    std::uint32_t assumed = 0;
    friend bool operator==(const DesignRollupCounts&, const DesignRollupCounts&) = default;
};

struct DesignNodeView : zerudur_events::schema::DesignNode {
    DesignRollupCounts rollup {};
    friend bool operator==(const DesignNodeView&, const DesignNodeView&) = default;
};

[[nodiscard]] DesignRollupCounts rollup_counts_of(const zerudur_events::design::DesignRollup& rollup);
[[nodiscard]] DesignNodeView design_node_view_of(const zerudur_events::schema::DesignNode& node,
                                                 const zerudur_events::design::DesignRollup& rollup);

} // namespace vudivir_iduz::views
