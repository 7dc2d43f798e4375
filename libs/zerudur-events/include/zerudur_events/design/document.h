// `DesignDocument`: the design tree rebuilt from a log's design events.
//
// The tree is never stored. Its owner creates an empty document, applies the log's events in
// ascending seq order and keeps applying new ones as they are appended; events of other kinds are
// ignored, so a caller may feed a whole log. "design.document.opened" empties the document, so
// folding a whole log yields the tree of the most recent opening. Applying one event twice applies
// it twice (a note attached twice is there twice): owners apply each event once.
//
// A plain value with no locking: one owner mutates it. Queries return pointers into `nodes`, valid
// until the next `apply_event`; children lists and rollups are computed on each call, never cached.
// The fold never fails: an event naming an id that is not in the document changes nothing (except a
// removal, which still removes the subtrees of that id's children).
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/design.h"

#include "platform/blake3.h"

#include <cstdint>
#include <map>
#include <vector>

namespace zerudur_events::schema {
struct EventPayload;
}

namespace zerudur_events::design {

using schema::DesignNode;
using schema::DesignNodeId;

// Ordered by the id's bytes (a proper prefix sorts first), which is also the order of the digest.
using DesignNodeMap = std::map<DesignNodeId, DesignNode>;

// The counters of one subtree (a node and all its descendants).
struct DesignRollup {
    // Nodes that need the operator's call: needs-your-call, or carrying a blocking risk.
    std::uint32_t open_calls = 0;
    // Nodes whose status is changed.
    std::uint32_t changed = 0;
    // Nodes whose provenance is assumed.
    std::uint32_t assumed = 0;

    friend bool operator==(const DesignRollup&, const DesignRollup&) = default;
};

struct DesignDocument {
    DesignNodeMap nodes;

    // Folds one event; `seq` is its position in the log (a note attached by it is named by it).
    void apply_event(EventSeq seq, const schema::EventPayload& payload);

    [[nodiscard]] const DesignNode* node(const DesignNodeId& id) const;
    // The nodes whose parent is `parent_id`, by `order` and then by id.
    [[nodiscard]] std::vector<const DesignNode*> ordered_children(const DesignNodeId& parent_id) const;
    // Parent id to that parent's children in id order; nodes without a parent are in no list, and a
    // parent id need not name a node of the document.
    [[nodiscard]] std::map<DesignNodeId, std::vector<const DesignNode*>> children_by_parent() const;
    // The first node in id order whose kind is design.
    [[nodiscard]] const DesignNode* root() const;
    // Every node id to the rollup of its subtree; a parent-link cycle counts each node once.
    [[nodiscard]] std::map<DesignNodeId, DesignRollup> rollups() const;
    // No node needs the operator's call: none is needs-your-call and none carries a risk that is
    // neither resolvable nor acknowledged (true for an empty document).
    [[nodiscard]] bool all_calls_settled() const;

    friend bool operator==(const DesignDocument&, const DesignDocument&) = default;
};

// The BLAKE3 digest of the node map written as one compact JSON object: one member per node in id
// order, keyed by the id, valued by the node's full JSON object as an upsert event carries it.
// Callers pin a design state by it and compare after folding again; equal trees give equal digests.
[[nodiscard]] platform::Blake3Digest design_node_map_digest(const DesignNodeMap& nodes);

} // namespace zerudur_events::design
