// A session's view of the shared router: the router's implementation of both of the session's model
// views, its model calls and its binding control.
//
// It knows the session's key in the router's session table, its model role, its project and the
// scope open at the moment, and keeps the binding it resolved until that is refreshed or cleared.
// Construction registers the session with the router; destruction forgets it. The session's run loop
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

class RouterModel final : public zerudur_core::model::ModelCalls, public zerudur_core::model::BindingControl {
public:
    RouterModel(std::shared_ptr<Router> router, std::string session_key, std::optional<zerudur_events::ProjectId> project_id, ModelRole role,
                std::optional<ScopeId> initial_scope);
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
};

} // namespace zerudur_router::router
