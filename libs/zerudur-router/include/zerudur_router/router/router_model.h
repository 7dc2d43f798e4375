// A session's view of the shared router: the router's implementation of both of the session's model
// views, its model calls and its binding control.
//
// It knows the session's key in the router's session table, its model role, its project and the
// scope open at the moment, and keeps the binding it resolved until that is refreshed or cleared.
// Construction gives the key a fresh entry in the router (whatever a predecessor under the same key
// left there is dropped); destruction forgets that entry, unless a successor has renewed it since.
//
// Whether a call reasons is fixed at construction: an agent session's model follows the binding
// that serves each call (reasoning exactly when that binding carries an effort, so a binding switch
// changes it), while a caller with settings of its own (the safety classifier) keeps the request's. The session's run loop
// and the tasks it starts share one instance: the cached binding and the scope each sit behind their
// own mutex, held only for a copy or a store, never across a call into the router.
#pragma once

#include "platform/guarded.h"
#include "zerudur_core/model/session_model.h"
#include "zerudur_router/router/router.h"

#include <memory>
#include <optional>
#include <string>

namespace zerudur_router::router {

enum class ReasoningFrom : std::uint8_t {
    // The request's own `reasoning` flag.
    Request,
    // The serving binding: on exactly when it carries an effort.
    Binding,
};

class RouterModel final : public zerudur_core::model::ModelCalls, public zerudur_core::model::BindingControl {
public:
    RouterModel(std::shared_ptr<Router> router, std::string session_key, std::optional<zerudur_events::ProjectId> project_id, ModelRole role,
                std::optional<ScopeId> initial_scope, ReasoningFrom reasoning = ReasoningFrom::Request);
    ~RouterModel() override;

    [[nodiscard]] std::expected<ChatStream, zerudur_core::model::RouterError> chat(ChatRequest request, std::stop_token stop) override;
    [[nodiscard]] std::expected<ChatStream, zerudur_core::model::RouterError> chat_with_binding(ChatRequest request, ModelBinding binding,
                                                                                                std::stop_token stop) override;
    void refresh_binding() override;
    void clear_cached_binding() override;
    void set_session_binding(std::optional<ModelBinding> binding) override;
    [[nodiscard]] std::optional<ModelBinding> router_binding() override;
    // The cached binding, else the session's own, else the role's (then cached).
    [[nodiscard]] std::optional<ModelBinding> resolve_binding();
    [[nodiscard]] std::optional<ModelBinding> role_binding() override;
    [[nodiscard]] std::optional<redozuv_ivadidad::WakeBindingDirective> wake_directive() override;
    [[nodiscard]] std::uint32_t context_window_for(std::optional<ModelBinding> binding, std::stop_token stop) override;
    void report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window) override;
    void report_compaction_state(zerudur_core::model::CompactionState state) override;
    void open_scope(const ScopeId& scope) override;
    void announce_scope(const ScopeId& scope) override;
    void close_scope(const ScopeId& scope) override;
    [[nodiscard]] std::uint32_t context_window() override;
    [[nodiscard]] std::uint32_t context_window_warm(std::stop_token stop) override;

    [[nodiscard]] const std::string& session_key() const { return m_session_key; }
    [[nodiscard]] std::optional<ScopeId> scope() const;

private:
    // The session's own binding, else its role's; without touching the cache.
    [[nodiscard]] std::optional<ModelBinding> binding_from_router() const;
    // The cache, else the router's answer, without storing it.
    [[nodiscard]] std::optional<ModelBinding> peek_binding() const;

    platform::Guarded<std::optional<ScopeId>> m_scope;
    platform::Guarded<std::optional<ModelBinding>> m_cached_binding {};
    std::shared_ptr<Router> m_router;
    std::string m_session_key;
    ModelRole m_role;
    std::optional<zerudur_events::ProjectId> m_project_id;
    ReasoningFrom m_reasoning;
    std::uint64_t m_generation = 0;
};

} // namespace zerudur_router::router
