// The results of the role-binding, design and update commands as the window (and, except the update
// check, the phone) receives them:
// - `RoleBindingSetResult` (`session_role_binding_set`): the chat's view after the change and how
//   many chats it affected and deferred;
// - `DesignView` (`design_get`): the nodes, whether the design can be signed off, and `committed`
//   left out when the design has no committed marker (`{}` when the marker cannot tell `current`);
// - `DesignChangeSet` (`design_changes_since_sign_off`, null when nothing was signed off): one
//   entry per added, removed or changed node, a changed node's fields in field order, `before` and
//   `after` left out when the field had or has no value;
// - `SignOffStage` (`design_sign_off_stage`): a bare name, or {"recovery-failed": reason};
// - `UpdateCheckResult` (`updater_check`): `version` and `notes` null when nothing was found.
// The settings save's outcome is commands/settings_save.h's. Encoded through views/view_codec.h.
#pragma once

#include "vudivir_iduz/views/design_node_view.h"
#include "vudivir_iduz/views/role_binding_views.h"

#include "zerudur_events/schema/design.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vudivir_iduz::views {

struct RoleBindingSetResult {
    RoleBindingView session {};
    std::uint64_t affected_chats = 0; // "affectedChats"
    std::uint64_t deferred_chats = 0; // "deferredChats"
    friend bool operator==(const RoleBindingSetResult&, const RoleBindingSetResult&) = default;
};

struct DesignCommitState {
    std::optional<bool> current {}; // left out when the design read cannot tell
    friend bool operator==(const DesignCommitState&, const DesignCommitState&) = default;
};

struct DesignView {
    std::vector<DesignNodeView> nodes {};
    bool signable = false;
    std::optional<DesignCommitState> committed {}; // left out when there is no committed marker
    friend bool operator==(const DesignView&, const DesignView&) = default;
};

// Sent by name: never reorder.
enum class DesignChangeKind : std::uint8_t { Added, Removed, Changed };
enum class DesignNodeField : std::uint8_t { Title, Body, Why, Provenance, Status, Risk, Notes, Kind, Facet, Parent, Order };

struct DesignFieldChange {
    DesignNodeField field {};
    std::optional<std::string> before {}; // left out when absent
    std::optional<std::string> after {};  // left out when absent
    friend bool operator==(const DesignFieldChange&, const DesignFieldChange&) = default;
};

struct DesignNodeChange {
    std::string id {};
    DesignChangeKind change {};
    std::string title {};
    std::string body {};
    zerudur_events::schema::DesignNodeKind kind {};
    std::vector<std::string> path {};
    std::vector<DesignFieldChange> fields {};
    friend bool operator==(const DesignNodeChange&, const DesignNodeChange&) = default;
};

struct DesignChangeSet {
    std::vector<DesignNodeChange> nodes {};
    friend bool operator==(const DesignChangeSet&, const DesignChangeSet&) = default;
};

struct SignOffStage {
    struct SignOff {
        friend bool operator==(const SignOff&, const SignOff&) = default;
    };
    struct Review {
        friend bool operator==(const Review&, const Review&) = default;
    };
    struct ReviewInProgress {
        friend bool operator==(const ReviewInProgress&, const ReviewInProgress&) = default;
    };
    struct Reconnecting {
        friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
    };
    struct RecoveryFailed {
        std::string reason {};
        friend bool operator==(const RecoveryFailed&, const RecoveryFailed&) = default;
    };
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    std::variant<SignOff, Review, ReviewInProgress, Reconnecting, RecoveryFailed, Unavailable> value;
    friend bool operator==(const SignOffStage&, const SignOffStage&) = default;
};

struct UpdateCheckResult {
    bool found = false;
    std::optional<std::string> version {}; // null when absent
    std::optional<std::string> notes {};   // null when absent
    friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

} // namespace vudivir_iduz::views
