#include "zerudur_router/router/router_model.h"

#include <fmt/format.h>

namespace zerudur_router::router {

using zerudur_core::model::RouterError;

RouterModel::RouterModel(std::shared_ptr<Router> router, std::string session_key, std::optional<zerudur_events::ProjectId> project_id,
                         ModelRole role, std::optional<ScopeId> initial_scope, ReasoningFrom reasoning)
    : m_scope(initial_scope)
    , m_router(std::move(router))
    , m_session_key(std::move(session_key))
    , m_role(role)
    , m_project_id(project_id)
    , m_reasoning(reasoning)
{
    m_generation = m_router->renew_session(m_session_key, m_role);
}

RouterModel::~RouterModel() { m_router->forget_session_generation(m_session_key, m_generation); }

std::optional<ScopeId> RouterModel::scope() const
{
    return m_scope.with_lock([](const auto& scope) { return scope; });
}

std::optional<ModelBinding> RouterModel::binding_from_router() const
{
    if (auto own = m_router->session_override(m_session_key); own.has_value())
        return own;
    return m_router->role_binding(m_role);
}

std::optional<ModelBinding> RouterModel::peek_binding() const
{
    auto cached = m_cached_binding.with_lock([](const auto& binding) { return binding; });
    if (cached.has_value())
        return cached;
    return binding_from_router();
}

std::expected<ChatStream, RouterError> RouterModel::chat(ChatRequest request, std::stop_token stop)
{
    auto binding = resolve_binding();
    if (!binding.has_value())
        return std::unexpected(RouterError::config_error(
            fmt::format("no model is bound for {} — pick one in Settings", redozuv_ivadidad::role_slug(m_role))));
    return chat_with_binding(std::move(request), std::move(*binding), std::move(stop));
}

std::expected<ChatStream, RouterError> RouterModel::chat_with_binding(ChatRequest request, ModelBinding binding, std::stop_token stop)
{
    if (m_reasoning == ReasoningFrom::Binding)
        request.reasoning = binding.effort.has_value();
    return m_router->chat(
        ChatCall {
            .request = std::move(request),
            .binding = std::move(binding),
            .role = m_role,
            .session_key = m_session_key,
            .project_id = m_project_id,
            .scope = scope(),
        },
        std::move(stop));
}

void RouterModel::refresh_binding()
{
    auto fresh = binding_from_router();
    m_cached_binding.with_lock([&](auto& binding) { binding = std::move(fresh); });
}

void RouterModel::clear_cached_binding()
{
    m_cached_binding.with_lock([](auto& binding) { binding.reset(); });
}

void RouterModel::set_session_binding(std::optional<ModelBinding> binding) { m_router->set_session_override(m_session_key, std::move(binding)); }

std::optional<ModelBinding> RouterModel::router_binding() { return m_router->session_state(m_session_key); }

std::optional<ModelBinding> RouterModel::resolve_binding()
{
    auto cached = m_cached_binding.with_lock([](const auto& binding) { return binding; });
    if (cached.has_value())
        return cached;
    auto resolved = binding_from_router();
    if (resolved.has_value())
        m_cached_binding.with_lock([&](auto& binding) { binding = resolved; });
    return resolved;
}

std::optional<ModelBinding> RouterModel::role_binding() { return m_router->role_binding(m_role); }

std::optional<redozuv_ivadidad::WakeBindingDirective> RouterModel::wake_directive() { return m_router->session_binding(m_session_key); }

std::uint32_t RouterModel::context_window_for(std::optional<ModelBinding> binding, std::stop_token stop)
{
    if (!binding.has_value())
        binding = m_router->role_binding(m_role);
    if (!binding.has_value())
        return 0;
    return m_router->warmed_context_window(*binding, std::move(stop));
}

void RouterModel::report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window)
{
    m_router->set_context_usage(m_session_key, used_tokens, context_window);
}

void RouterModel::report_compaction_state(zerudur_core::model::CompactionState state)
{
    m_router->set_session_value(m_session_key, static_cast<std::uint8_t>(state));
}

void RouterModel::open_scope(const ScopeId& scope)
{
    m_scope.with_lock([&](auto& open) { open = scope; });
}

void RouterModel::announce_scope(const ScopeId& scope) { m_router->forward_to_optional_sink(scope); }

void RouterModel::close_scope(const ScopeId& scope)
{
    m_router->notify_extension_sink(scope);
    m_scope.with_lock([&](auto& open) {
        if (open == scope)
            open.reset();
    });
}

std::uint32_t RouterModel::context_window()
{
    const auto binding = peek_binding();
    if (!binding.has_value())
        return 0;
    return m_router->context_window(*binding);
}

std::uint32_t RouterModel::context_window_warm(std::stop_token stop)
{
    const auto binding = peek_binding();
    if (!binding.has_value())
        return 0;
    return m_router->warmed_context_window(*binding, std::move(stop));
}

} // namespace zerudur_router::router
