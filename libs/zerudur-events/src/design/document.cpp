#include "zerudur_events/design/document.h"

#include "zerudur_events/schema/payload.h"

#include "platform/codec/json_writer.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

namespace zerudur_events::design {

namespace {

using schema::DesignNodeStatus;
using schema::DesignProvenance;

bool has_blocking_risk(const DesignNode& node)
{
    return node.risk.has_value() && !node.risk->resolvable && !node.risk->acknowledged;
}

bool needs_operator_call(const DesignNode& node)
{
    return node.provenance == DesignProvenance::NeedsYourCall || has_blocking_risk(node);
}

DesignNode* find_node(DesignNodeMap& nodes, const DesignNodeId& id)
{
    auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : &found->second;
}

// Breadth-first over parent links from `top`, which need not exist itself. The visited set keeps a
// cycle of parent links (A under B, B under A) from looping forever.
std::vector<DesignNodeId> subtree_ids(const DesignDocument& document, const DesignNodeId& top)
{
    const auto children = document.children_by_parent();
    std::vector<DesignNodeId> ids {top};
    std::set<DesignNodeId> visited {top};
    for (std::size_t index = 0; index < ids.size(); ++index) {
        auto found = children.find(ids[index]);
        if (found == children.end())
            continue;
        for (const DesignNode* child : found->second) {
            if (visited.insert(child->id).second)
                ids.push_back(child->id);
        }
    }
    return ids;
}

void upsert(DesignNodeMap& nodes, const DesignNode& incoming)
{
    // Notes are attached by their own events; an upsert of an existing node must not drop or
    // replace them, so only a brand-new node takes the notes the event carries.
    auto [position, inserted] = nodes.try_emplace(incoming.id, incoming);
    if (inserted)
        return;
    auto notes = std::move(position->second.notes);
    position->second = incoming;
    position->second.notes = std::move(notes);
}

void ratify(DesignNode& node)
{
    if (node.provenance == DesignProvenance::SensibleDefault || node.provenance == DesignProvenance::Assumed) {
        node.provenance = DesignProvenance::Stated;
        node.status = DesignNodeStatus::Confirmed;
    }
}

void acknowledge_risk(DesignNode& node)
{
    if (node.risk.has_value() && !node.risk->resolvable)
        node.risk->acknowledged = true;
}

void edit(DesignNode& node, const schema::DesignNodeEdited& event)
{
    bool replaced = false;
    if (event.title.has_value() && *event.title != node.title) {
        node.title = *event.title;
        replaced = true;
    }
    if (event.body.has_value() && *event.body != node.body) {
        node.body = *event.body;
        replaced = true;
    }
    if (replaced) {
        node.provenance = DesignProvenance::Stated;
        node.status = DesignNodeStatus::Changed;
    }
}

void edit_note(DesignNode& node, EventSeq note_seq, const std::string& text)
{
    auto found = std::ranges::find(node.notes, note_seq, &schema::DesignNote::seq);
    if (found != node.notes.end())
        found->text = text;
}

void remove_notes(DesignNode& node, EventSeq note_seq)
{
    std::erase_if(node.notes, [&](const schema::DesignNote& note) { return note.seq == note_seq; });
}

} // namespace

void DesignDocument::apply_event(EventSeq seq, const schema::EventPayload& payload)
{
    std::visit(
        [&](const auto& event) {
            using Event = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<Event, schema::DesignDocumentOpened>) {
                nodes.clear();
            } else if constexpr (std::is_same_v<Event, schema::DesignNodeUpserted>) {
                upsert(nodes, event.node);
            } else if constexpr (std::is_same_v<Event, schema::DesignNodeRemoved>) {
                for (const auto& id : subtree_ids(*this, event.id))
                    nodes.erase(id);
            } else if constexpr (std::is_same_v<Event, schema::DesignNodeRatified>) {
                if (auto* target = find_node(nodes, event.id))
                    ratify(*target);
            } else if constexpr (std::is_same_v<Event, schema::DesignRiskAcknowledged>) {
                if (auto* target = find_node(nodes, event.id))
                    acknowledge_risk(*target);
            } else if constexpr (std::is_same_v<Event, schema::DesignNodeEdited>) {
                if (auto* target = find_node(nodes, event.id))
                    edit(*target, event);
            } else if constexpr (std::is_same_v<Event, schema::DesignNoteAttached>) {
                if (auto* target = find_node(nodes, event.id))
                    target->notes.push_back({.seq = seq, .text = event.note});
            } else if constexpr (std::is_same_v<Event, schema::DesignNoteEdited>) {
                if (auto* target = find_node(nodes, event.id))
                    edit_note(*target, event.seq, event.text);
            } else if constexpr (std::is_same_v<Event, schema::DesignNoteRemoved>) {
                if (auto* target = find_node(nodes, event.id))
                    remove_notes(*target, event.seq);
            }
            // Reveals and every non-design kind leave the tree as it is.
        },
        payload.value);
}

const DesignNode* DesignDocument::node(const DesignNodeId& id) const
{
    auto found = nodes.find(id);
    return found == nodes.end() ? nullptr : &found->second;
}

std::vector<const DesignNode*> DesignDocument::ordered_children(const DesignNodeId& parent_id) const
{
    std::vector<const DesignNode*> children;
    for (const auto& [id, candidate] : nodes) {
        if (candidate.parent == parent_id)
            children.push_back(&candidate);
    }
    // Collected in id order, so a stable sort by `order` leaves equal orders in id order.
    std::ranges::stable_sort(children, {}, &DesignNode::order);
    return children;
}

std::map<DesignNodeId, std::vector<const DesignNode*>> DesignDocument::children_by_parent() const
{
    std::map<DesignNodeId, std::vector<const DesignNode*>> children;
    for (const auto& [id, candidate] : nodes) {
        if (candidate.parent.has_value())
            children[*candidate.parent].push_back(&candidate);
    }
    return children;
}

const DesignNode* DesignDocument::root() const
{
    auto found = std::ranges::find_if(nodes, [](const auto& entry) { return entry.second.kind == schema::DesignNodeKind::Design; });
    return found == nodes.end() ? nullptr : &found->second;
}

std::map<DesignNodeId, DesignRollup> DesignDocument::rollups() const
{
    const auto children = children_by_parent();
    std::map<DesignNodeId, DesignRollup> result;
    for (const auto& [top_id, top] : nodes) {
        DesignRollup rollup;
        std::set<DesignNodeId> visited {top_id};
        std::vector<const DesignNode*> pending {&top};
        while (!pending.empty()) {
            const DesignNode* current = pending.back();
            pending.pop_back();
            if (current->provenance == DesignProvenance::NeedsYourCall) {
                ++rollup.open_calls;
            } else {
                if (has_blocking_risk(*current))
                    ++rollup.open_calls;
                if (current->provenance == DesignProvenance::Assumed)
                    ++rollup.assumed;
            }
            if (current->status == DesignNodeStatus::Changed)
                ++rollup.changed;
            auto found = children.find(current->id);
            if (found == children.end())
                continue;
            for (const DesignNode* child : found->second) {
                if (visited.insert(child->id).second)
                    pending.push_back(child);
            }
        }
        result.emplace(top_id, rollup);
    }
    return result;
}

bool DesignDocument::all_calls_settled() const
{
    return std::ranges::none_of(nodes, [](const auto& entry) { return needs_operator_call(entry.second); });
}

platform::Blake3Digest design_node_map_digest(const DesignNodeMap& nodes)
{
    std::string json;
    platform::codec::JsonWriter writer(json);
    writer.raw('{');
    bool first = true;
    for (const auto& [id, node] : nodes) {
        if (!first)
            writer.raw(',');
        first = false;
        writer.key(id);
        schema::append_design_node_json(json, node);
    }
    writer.raw('}');
    return platform::blake3_hash(std::string_view(json));
}

} // namespace zerudur_events::design
