// Design documents are built and changed only through these events; the fold of the event log
// store rebuilds the tree from them. Enumerations are stored by their lower-case names; never
// renumber or reorder them.
#pragma once

#include "zerudur_events/ids.h"
#include "zerudur_events/schema/error.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_events::schema {

using DesignNodeId = std::string;

enum class DesignNodeKind : std::uint8_t { Design, Feature, Task, Aspect, Item, Surface };
enum class DesignFacet : std::uint8_t { HappyPath, EdgeCases, Rules };
enum class DesignProvenance : std::uint8_t { Stated, SensibleDefault, Assumed, NeedsYourCall };
enum class DesignNodeStatus : std::uint8_t { Draft, Confirmed, Changed };

struct DesignNote {
    EventSeq seq = 0;
    std::string text;
    friend bool operator==(const DesignNote&, const DesignNote&) = default;
};

struct Risk {
    std::string description;
    bool resolvable = false;
    bool acknowledged = false;
    friend bool operator==(const Risk&, const Risk&) = default;
};

struct DesignNode {
    DesignNodeId id;
    std::optional<DesignNodeId> parent;
    DesignNodeKind kind = DesignNodeKind::Design;
    std::optional<DesignFacet> facet;
    std::string title;
    std::string body;
    DesignProvenance provenance = DesignProvenance::Stated;
    DesignNodeStatus status = DesignNodeStatus::Draft;
    std::optional<std::string> why;
    std::optional<Risk> risk;
    std::vector<DesignNote> notes;
    std::uint32_t order = 0;

    friend bool operator==(const DesignNode&, const DesignNode&) = default;
};

// The stand-alone JSON object of a node, exactly as it stands inside a "design.node.upserted"
// payload: all twelve keys in their order, absent values as null, no white space. The design fold
// hashes these bytes to pin a state of the tree, so the form must never drift from the payload's.
void append_design_node_json(std::string& out, const DesignNode& node);
// Reads one whole node text (object or array form) under the payload decoding rules.
[[nodiscard]] std::expected<DesignNode, SchemaError> decode_design_node(std::string_view json);

// "design.document.opened"
struct DesignDocumentOpened {
    friend bool operator==(const DesignDocumentOpened&, const DesignDocumentOpened&) = default;
};

// "design.node.upserted"
struct DesignNodeUpserted {
    DesignNode node;
    friend bool operator==(const DesignNodeUpserted&, const DesignNodeUpserted&) = default;
};

// "design.node.removed"
struct DesignNodeRemoved {
    DesignNodeId id;
    std::string reason;
    friend bool operator==(const DesignNodeRemoved&, const DesignNodeRemoved&) = default;
};

// "design.node.ratified"
struct DesignNodeRatified {
    DesignNodeId id;
    friend bool operator==(const DesignNodeRatified&, const DesignNodeRatified&) = default;
};

// "design.risk.acknowledged"
struct DesignRiskAcknowledged {
    DesignNodeId id;
    friend bool operator==(const DesignRiskAcknowledged&, const DesignRiskAcknowledged&) = default;
};

// "design.node.edited"; a null title or body is not being edited.
struct DesignNodeEdited {
    DesignNodeId id;
    std::optional<std::string> title;
    std::optional<std::string> body;
    friend bool operator==(const DesignNodeEdited&, const DesignNodeEdited&) = default;
};

// "design.node.note_attached"
struct DesignNoteAttached {
    DesignNodeId id;
    std::string note;
    friend bool operator==(const DesignNoteAttached&, const DesignNoteAttached&) = default;
};

// "design.node.note_edited"; `seq` names the note by its note_attached event.
struct DesignNoteEdited {
    DesignNodeId id;
    EventSeq seq = 0;
    std::string text;
    friend bool operator==(const DesignNoteEdited&, const DesignNoteEdited&) = default;
};

// "design.node.note_removed"
struct DesignNoteRemoved {
    DesignNodeId id;
    EventSeq seq = 0;
    friend bool operator==(const DesignNoteRemoved&, const DesignNoteRemoved&) = default;
};

// "design.node.revealed"
struct DesignNodeRevealed {
    DesignNodeId id;
    friend bool operator==(const DesignNodeRevealed&, const DesignNodeRevealed&) = default;
};

} // namespace zerudur_events::schema
