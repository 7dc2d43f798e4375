// Model roles and their bindings: which model serves each role, through which endpoint and
// connection, with which reasoning effort.
//
// These are plain values shared by the settings, the router and the interface commands. The role
// and endpoint-kind names are stored in settings.json and on the wire: never rename or reorder a
// member (the role order is also the order in which role-keyed maps are written).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace redozuv_ivadidad {

enum class ModelRole : std::uint8_t {
    Tav,
    Orchestrator,
    Leader,
    Planner,
    Designer,
    Implementer,
    Researcher,
    DesignReviewer,
    PlanReviewer,
    Auditor,
    Inspector,
    Tester,
    PartyPooper,
    Detective,
    Documenter,
    UiDesigner,
    BugHunter,
    AllRounder,
    Verifier,
    PlanVerifier,
    DesignVerifier,
    Explorer,
    CheapCoder,
    AuditRunner,
    Adjudicator,
    WorkflowReviewer,
    CustomAgent,
    Observer,
    Consolidator,
    AutoModeSafety,
};

inline constexpr std::size_t kModelRoleCount = 30;

// Every role in its fixed order.
[[nodiscard]] const std::array<ModelRole, kModelRoleCount>& all_model_roles();
[[nodiscard]] std::string_view role_slug(ModelRole role);
// Exact match against the 30 slugs; anything else is "not a role".
[[nodiscard]] std::optional<ModelRole> parse_role_key(std::string_view key);

enum class EndpointKind : std::uint8_t { Openrouter, OpenaiPlan, XaiPlan, KimiPlan, MinimaxPlan };

[[nodiscard]] std::string_view endpoint_kind_name(EndpointKind kind);
[[nodiscard]] std::optional<EndpointKind> parse_endpoint_kind(std::string_view name);

struct ModelBinding {
    std::string model {};    // empty: the role is unbound; a leading '~' marks an alias slug
    std::string upstream {}; // the routable endpoint tag, e.g. "novita/fp8"
    std::optional<std::string> effort {};
    EndpointKind kind = EndpointKind::Openrouter;

    bool operator==(const ModelBinding&) const = default;

    [[nodiscard]] bool is_unbound() const { return model.empty(); }
    [[nodiscard]] bool is_complete() const { return !model.empty() && !upstream.empty(); }
    // Same kind, same model byte for byte, upstreams equal ignoring ASCII case; effort ignored.
    [[nodiscard]] bool same_target(const ModelBinding& other) const;
};

// A binding on the default connection with no effort.
[[nodiscard]] ModelBinding make_model_binding(std::string model, std::string upstream);

using RoleBindings = std::map<ModelRole, ModelBinding>;

enum class BindingFieldError : std::uint8_t { Model, Upstream };

inline constexpr std::size_t kMaxModelSlugBytes = 256;
inline constexpr std::size_t kMaxUpstreamBytes = 128;

[[nodiscard]] std::string display_text(BindingFieldError error);

[[nodiscard]] std::expected<void, BindingFieldError> is_valid_model_slug(std::string_view slug);
[[nodiscard]] std::expected<void, BindingFieldError> is_valid_upstream(std::string_view upstream);

// Clean-up and field checks of one binding: an empty model clears the rest, the fields must follow
// their grammar, and a blank effort becomes absent. On a grammar failure the binding is unchanged.
[[nodiscard]] std::expected<void, BindingFieldError> normalize_binding(ModelBinding& binding);

struct InvalidRoleBinding {
    ModelRole role;
    BindingFieldError error;
};
// Normalises every binding in role order and reports the first one that fails.
[[nodiscard]] std::optional<InvalidRoleBinding> first_invalid_binding(RoleBindings& bindings);

// "binding is partially configured — {field} is empty. ..." for "model" or "upstream".
[[nodiscard]] std::string partial_binding_message(std::string_view empty_field);

struct BindingFieldFailure {
    std::string message {};
    std::string role {};
    bool operator==(const BindingFieldFailure&) const = default;
};
[[nodiscard]] BindingFieldFailure binding_field_failure(std::string_view role_slug, BindingFieldError error);

// Binding changes that wait for a later wake, filed by the host's wake-binding service.
struct WakeSet {
    ModelBinding binding {};
    ModelBinding outgoing {};
    bool operator==(const WakeSet&) const = default;
};
struct WakeClear {
    ModelBinding outgoing {};
    bool operator==(const WakeClear&) const = default;
};
struct WakePin {
    ModelBinding binding {};
    bool operator==(const WakePin&) const = default;
};
using WakeBindingDirective = std::variant<WakeSet, WakeClear, WakePin>;

// The new directive with its outgoing binding replaced by the earlier directive's, so a chain of
// changes remembers the binding in force before the first of them.
[[nodiscard]] WakeBindingDirective set_role_current_binding(WakeBindingDirective incoming,
                                                            const std::optional<WakeBindingDirective>& earlier);

using PendingWakeBindings = std::map<std::string, WakeBindingDirective>;
using CommittedTransactions = std::map<ModelRole, std::vector<std::string>>;

} // namespace redozuv_ivadidad
