#include "zerudur_router/router/router.h"

#include "zerudur_core/model/session_model.h"

#include <fmt/format.h>

#include <algorithm>

namespace zerudur_router::router {

using zerudur_core::model::RouterError;

namespace {

platform::HttpClientOptions client_options_from(platform::HttpClientOptions base, std::chrono::seconds read_timeout,
                                                std::optional<std::string_view> user_agent)
{
    // The platform client bounds a whole exchange, not the wait between reads: buffered calls get the
    // read time-out as their bound, and streams lift it per request (see the chat call).
    base.request_timeout = read_timeout;
    base.connect_timeout = kConnectTimeout;
    if (user_agent.has_value())
        base.user_agent = std::string(*user_agent);
    return base;
}

std::size_t plan_slot(PlanProvider plan) { return static_cast<std::size_t>(plan); }

} // namespace

std::expected<std::unique_ptr<Router>, RouterError> Router::create(RouterConfig config)
{
    // Building a client is pure configuration on this platform; the clients are named in the order
    // they are made so that a client library that can refuse reports the right one.
    platform::HttpClient client(client_options_from(config.client_options, kOpenRouterReadTimeout, std::nullopt));
    platform::HttpClient plan_client(client_options_from(config.client_options, kPlanReadTimeout, std::nullopt));
    platform::HttpClient plain_plan_client(client_options_from(config.client_options, kPlanReadTimeout, kProductUserAgent));
    return std::unique_ptr<Router>(new Router(std::move(config), std::move(client), std::move(plan_client), std::move(plain_plan_client)));
}

Router::Router(RouterConfig config, platform::HttpClient client, platform::HttpClient plan_client, platform::HttpClient plain_plan_client)
    : m_api_base_url(std::move(config.api_base_url))
    , m_client(std::move(client))
    , m_plan_client(std::move(plan_client))
    , m_plain_plan_client(std::move(plain_plan_client))
    , m_journal_writer(std::move(config.journal_writer))
    , m_settings(config.settings ? std::move(config.settings) : std::make_shared<const Settings>(Settings::defaults()))
    , m_openrouter_key(std::make_shared<const SecretString>(std::move(config.openrouter_key)))
{
    m_context_windows = std::make_unique<catalog::ContextWindowResolver>(catalog::ContextWindowSources {
        .endpoints = std::move(config.endpoint_catalog),
        .plan_catalogs = std::move(config.plan_catalogs),
        .credential_source = [this](PlanProvider plan) { return plan_credential_source(plan); },
        .api_key = [this] { return current_api_key(); },
        .api_base = m_api_base_url,
    });
}

Router::~Router() { m_background.shutdown(); }

Router& Router::with_credit_observer(std::shared_ptr<CreditObserver> observer)
{
    m_credit_observer = std::move(observer);
    return *this;
}

Router& Router::with_safety_screen_observer(std::shared_ptr<SafetyScreenObserver> observer)
{
    m_safety_screen_observer = std::move(observer);
    return *this;
}

Router& Router::with_extension_sink(std::shared_ptr<RouterExtensionSink> sink)
{
    m_extension_sink = std::move(sink);
    return *this;
}

Router& Router::with_scope_credentials_hook(std::shared_ptr<ScopeCredentialsHook> hook)
{
    m_scope_credentials_hook = std::move(hook);
    return *this;
}

Router& Router::with_plan_token_source(PlanProvider plan, std::shared_ptr<PlanTokenSource> source)
{
    m_plan_token_sources[plan_slot(plan)] = std::move(source);
    return *this;
}

Router& Router::with_plan_usage_observer(PlanProvider plan, std::shared_ptr<PlanUsageObserver> observer)
{
    m_plan_usage_observers[plan_slot(plan)] = std::move(observer);
    return *this;
}

Router& Router::with_plan_credential_source(PlanProvider plan, std::shared_ptr<PlanCredentialSource> source)
{
    m_plan_credential_sources[plan_slot(plan)] = std::move(source);
    return *this;
}

void Router::set_wake_binding_sink(std::shared_ptr<WakeBindingSink> sink)
{
    std::shared_ptr<WakeBindingSink> empty;
    // The loser of a race keeps its sink and releases it on return.
    (void)m_wake_binding_sink.compare_exchange_strong(empty, std::move(sink));
}

WakeBindingStatus Router::record_wake_binding(std::string_view session_key, const redozuv_ivadidad::WakeBindingDirective& directive)
{
    const auto sink = m_wake_binding_sink.load();
    if (!sink)
        return WakeBindingStatus::NotSet;
    return sink->record_binding(session_key, directive);
}

void Router::set_api_key(SecretString key) { m_openrouter_key.store(std::make_shared<const SecretString>(std::move(key))); }

std::shared_ptr<const SecretString> Router::current_api_key() const { return m_openrouter_key.load(); }

std::expected<permits::RouterPermit, permits::PermitRefusal> Router::acquire_aux_permit(std::stop_token stop) const
{
    return permits::acquire_permit(m_aux_permits, permits::kAuxPoolName, m_permit_timeout, std::move(stop));
}

std::expected<std::shared_ptr<PlanTokenSource>, RouterError> Router::plan_token_source(PlanProvider plan) const
{
    auto source = m_plan_token_sources[plan_slot(plan)];
    if (!source)
        return std::unexpected(RouterError::config_error(
            fmt::format("this router has no {}-plan credential source, so a plan-bound call cannot be made", plan_display_name(plan))));
    return source;
}

std::shared_ptr<PlanTokenSource> Router::token_source_for_kind(redozuv_ivadidad::EndpointKind kind) const
{
    const auto plan = plan_for_endpoint(kind);
    if (!plan.has_value())
        return nullptr;
    return m_plan_token_sources[plan_slot(*plan)];
}

std::shared_ptr<PlanUsageObserver> Router::plan_usage_observer(PlanProvider plan) const { return m_plan_usage_observers[plan_slot(plan)]; }

std::shared_ptr<PlanCredentialSource> Router::plan_credential_source(PlanProvider plan) const
{
    return m_plan_credential_sources[plan_slot(plan)];
}

std::optional<Router::XaiPlanPair> Router::xai_plan_pair(redozuv_ivadidad::EndpointKind kind) const
{
    if (kind != redozuv_ivadidad::EndpointKind::XaiPlan)
        return std::nullopt;
    auto source = m_plan_token_sources[plan_slot(PlanProvider::Xai)];
    auto observer = m_plan_usage_observers[plan_slot(PlanProvider::Xai)];
    if (!source || !observer)
        return std::nullopt;
    return XaiPlanPair {.source = std::move(source), .observer = std::move(observer)};
}

std::shared_ptr<CreditObserver> Router::credit_observer_for(const ModelBinding& binding) const
{
    if (binding.kind != redozuv_ivadidad::EndpointKind::Openrouter)
        return nullptr;
    return m_credit_observer;
}

std::uint32_t Router::forward_to_hook(std::string_view session_key, std::uint32_t value) const
{
    if (!m_extension_sink)
        return 0;
    return m_extension_sink->on_session_report(session_key, value);
}

void Router::forward_to_optional_sink(const ScopeId& scope) const
{
    if (m_extension_sink)
        m_extension_sink->on_scope_announced(scope);
}

void Router::notify_extension_sink(const ScopeId& scope) const
{
    if (m_extension_sink)
        m_extension_sink->on_scope_closed(scope);
}

// --- Bindings snapshot ------------------------------------------------------------------------

std::shared_ptr<const Settings> Router::settings() const { return m_settings.load(); }

void Router::store_bindings(std::shared_ptr<const Settings> settings) { m_settings.store(std::move(settings)); }

void Router::apply_bindings(std::shared_ptr<const Settings> settings)
{
    // Under the table's lock so that no registration or override lands between the swap and the
    // reset; the old snapshot is released after the lock.
    auto previous = m_sessions.with_lock([&](auto& sessions) {
        auto old = m_settings.exchange(std::move(settings));
        for (auto& [key, entry] : sessions) {
            if (!entry.override_binding.has_value())
                entry.context_window = 0;
        }
        return old;
    });
}

std::optional<ModelBinding> Router::role_binding(ModelRole role) const
{
    const auto snapshot = m_settings.load();
    const auto found = snapshot->bindings.find(role);
    if (found == snapshot->bindings.end())
        return std::nullopt;
    return found->second;
}

bool Router::role_is_bound(ModelRole role) const
{
    const auto binding = role_binding(role);
    return binding.has_value() && binding->is_complete();
}

bool Router::fallback_allowed(ModelRole role) const
{
    return role == ModelRole::Observer || m_settings.load()->allow_provider_fallback;
}

bool Router::role_binding_committed(ModelRole role, std::string_view transaction_id) const
{
    const auto snapshot = m_settings.load();
    const auto found = snapshot->committed_role_binding_transactions.find(role);
    if (found == snapshot->committed_role_binding_transactions.end())
        return false;
    return std::ranges::find(found->second, transaction_id) != found->second.end();
}

std::optional<redozuv_ivadidad::WakeBindingDirective> Router::session_binding(std::string_view session_key) const
{
    const auto snapshot = m_settings.load();
    const auto found = snapshot->pending_wake_bindings.find(std::string(session_key));
    if (found == snapshot->pending_wake_bindings.end())
        return std::nullopt;
    return found->second;
}

// --- Session table ----------------------------------------------------------------------------

void Router::register_session(std::string_view session_key, ModelRole role)
{
    // The window is worked out before the lock: it may start a catalog warm-up.
    const auto binding = role_binding(role);
    const std::uint32_t window = binding.has_value() ? context_window_of(*binding) : 0;
    m_sessions.with_lock([&](auto& sessions) {
        if (sessions.find(session_key) == sessions.end())
            sessions.emplace(std::string(session_key), SessionEntry {.context_window = window, .role = role});
    });
}

std::optional<ModelBinding> Router::session_state(std::string_view session_key) const
{
    struct Found {
        std::optional<ModelBinding> override_binding;
        ModelRole role;
    };
    const auto found = m_sessions.with_lock([&](const auto& sessions) -> std::optional<Found> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return std::nullopt;
        return Found {entry->second.override_binding, entry->second.role};
    });
    if (!found.has_value())
        return std::nullopt;
    if (found->override_binding.has_value())
        return found->override_binding;
    return role_binding(found->role);
}

std::optional<ModelBinding> Router::session_override(std::string_view session_key) const
{
    return m_sessions.with_lock([&](const auto& sessions) -> std::optional<ModelBinding> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return std::nullopt;
        return entry->second.override_binding;
    });
}

void Router::set_session_override(std::string_view session_key, std::optional<ModelBinding> binding)
{
    const auto role = m_sessions.with_lock([&](const auto& sessions) -> std::optional<ModelRole> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return std::nullopt;
        return entry->second.role;
    });
    std::uint32_t window = 0;
    if (binding.has_value()) {
        window = context_window_of(*binding);
    } else if (role.has_value()) {
        if (const auto role_bound = role_binding(*role); role_bound.has_value())
            window = context_window_of(*role_bound);
    }
    // The entry may have gone meanwhile; then the binding is simply dropped.
    auto released = m_sessions.with_lock([&](auto& sessions) -> std::optional<ModelBinding> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return std::move(binding);
        auto old = std::exchange(entry->second.override_binding, std::move(binding));
        entry->second.context_window = window;
        return old;
    });
}

void Router::set_context_usage(std::string_view session_key, std::uint32_t used, std::uint32_t window)
{
    m_sessions.with_lock([&](auto& sessions) {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return;
        entry->second.context_used = used;
        entry->second.context_window = window;
    });
}

void Router::set_session_value(std::string_view session_key, std::uint8_t compaction_state)
{
    m_sessions.with_lock([&](auto& sessions) {
        const auto entry = sessions.find(session_key);
        if (entry != sessions.end())
            entry->second.compaction_state = compaction_state;
    });
}

std::uint8_t Router::request_compaction(std::string_view session_key)
{
    return m_sessions.with_lock([&](auto& sessions) -> std::uint8_t {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return kCompactionUnknownSession;
        using zerudur_core::model::CompactionState;
        const auto state = static_cast<CompactionState>(entry->second.compaction_state);
        if (state == CompactionState::Requested || state == CompactionState::Pending)
            return kCompactionAlreadyPending;
        entry->second.compaction_state = static_cast<std::uint8_t>(CompactionState::Requested);
        return kCompactionRequested;
    });
}

void Router::forget_session(std::string_view session_key)
{
    auto removed = m_sessions.with_lock([&](auto& sessions) -> std::optional<SessionEntry> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end())
            return std::nullopt;
        auto taken = std::move(entry->second);
        sessions.erase(entry);
        return taken;
    });
}

std::uint64_t Router::renew_session(std::string_view session_key, ModelRole role)
{
    const auto binding = role_binding(role);
    const std::uint32_t window = binding.has_value() ? context_window_of(*binding) : 0;
    const std::uint64_t generation = m_session_generations.fetch_add(1, std::memory_order_relaxed) + 1;
    // The predecessor's entry leaves the lock in `removed` and is dropped after it.
    auto removed = m_sessions.with_lock([&](auto& sessions) {
        decltype(sessions.extract(sessions.begin())) node;
        if (const auto entry = sessions.find(session_key); entry != sessions.end())
            node = sessions.extract(entry);
        sessions.emplace(std::string(session_key), SessionEntry {.context_window = window, .role = role, .generation = generation});
        return node;
    });
    return generation;
}

void Router::forget_session_generation(std::string_view session_key, std::uint64_t generation)
{
    auto removed = m_sessions.with_lock([&](auto& sessions) -> std::optional<SessionEntry> {
        const auto entry = sessions.find(session_key);
        if (entry == sessions.end() || entry->second.generation != generation)
            return std::nullopt;
        auto taken = std::move(entry->second);
        sessions.erase(entry);
        return taken;
    });
}

std::vector<std::string> Router::sessions_with_role(ModelRole role) const
{
    return m_sessions.with_lock([&](const auto& sessions) {
        std::vector<std::string> keys;
        for (const auto& [key, entry] : sessions) {
            if (entry.role == role)
                keys.push_back(key);
        }
        return keys;
    });
}

std::optional<SessionModelState> Router::session_model_state(std::string_view session_key) const
{
    const auto entry = m_sessions.with_lock([&](const auto& sessions) -> std::optional<SessionEntry> {
        const auto found = sessions.find(session_key);
        if (found == sessions.end())
            return std::nullopt;
        return found->second;
    });
    if (!entry.has_value())
        return std::nullopt;
    auto role_bound = role_binding(entry->role);
    if (!role_bound.has_value())
        return std::nullopt;
    SessionModelState state {
        .role_binding = *role_bound,
        .override_binding = entry->override_binding,
        .effective_binding = entry->override_binding.value_or(*role_bound),
        .context_used = entry->context_used,
        .context_window = 0,
        .compaction_state = entry->compaction_state,
        .role = entry->role,
    };
    state.context_window = context_window_of(state.effective_binding);
    if (state.context_window == 0)
        state.context_window = entry->context_window;
    return state;
}

// --- Context windows --------------------------------------------------------------------------

std::optional<std::uint32_t> Router::cached_context_window(const ModelBinding& binding) const
{
    return m_context_windows->cached_context_window(binding);
}

std::uint32_t Router::context_window(const ModelBinding& binding) { return context_window_of(binding); }

std::uint32_t Router::context_window_of(const ModelBinding& binding) const
{
    if (binding.model.empty())
        return 0;
    // The resolver and the task set are the router's own mutable parts, each with its own lock.
    return m_context_windows->context_window(binding, const_cast<BackgroundTasks*>(&m_background));
}

std::uint32_t Router::warmed_context_window(const ModelBinding& binding, std::stop_token stop)
{
    if (binding.model.empty())
        return 0;
    return m_context_windows->warmed_context_window(binding, std::move(stop));
}

std::shared_ptr<catalog::WarmLock> Router::warm_permit(std::string_view model_slug) { return m_context_windows->warm_lock(model_slug); }

std::expected<cost::OpenRouterUpstream, RouterError> Router::openrouter_client()
{
    auto expected_host = cost::api_base_host(m_api_base_url);
    if (!expected_host)
        return std::unexpected(expected_host.error());
    return cost::make_openrouter_upstream(m_api_base_url, *expected_host, m_client, current_api_key(), m_journal_writer, m_background);
}

std::expected<std::size_t, cost::CostRecoveryError> Router::recover_costs_at_boot(zerudur_events::reader::EventReader& reader)
{
    auto upstream = openrouter_client();
    if (!upstream)
        return std::unexpected(cost::CostRecoveryError {.detail = upstream.error().to_string()});
    return cost::recover_pending_costs(reader, *upstream);
}

std::optional<cost::XaiCostSources> Router::xai_cost_sources(redozuv_ivadidad::EndpointKind kind) const
{
    auto pair = xai_plan_pair(kind);
    if (!pair.has_value())
        return std::nullopt;
    return cost::XaiCostSources {.token_source = std::move(pair->source), .usage_observer = std::move(pair->observer)};
}

} // namespace zerudur_router::router
