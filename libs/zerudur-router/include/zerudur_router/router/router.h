// The one router through which every model, embedding, rerank and web-search call of the system
// goes.
//
// The host builds it once at boot (`create`, then the `with_*` steps that install its hooks), then
// shares it for the life of the process. What changes at run time is small and each part has its
// own guard: the OpenRouter key and the settings snapshot sit in atomic cells that readers copy a
// counted reference out of (every call reads both, so reading never waits on a writer); the session
// table, the warm permits and the embedding cache each sit behind their own short mutex, never held
// across a call out or together with another. Hooks are called without any lock held.
//
// Every call journals into one log, the current task's event log, whose writer the router is given.
// The streams of open chat calls run as tasks the router owns: destroying the router cancels and
// joins them, so no stream outlives the router.
#pragma once

#include "platform/http_client.h"
#include "platform/guarded.h"
#include "platform/semaphore.h"
#include "platform/task.h"
#include "redozuv_ivadidad/model_binding.h"
#include "redozuv_ivadidad/secret.h"
#include "redozuv_ivadidad/settings.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/chat_stream.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_events/ids.h"
#include "zerudur_events/writer/writer_handle.h"
#include "zerudur_router/catalog/context_window.h"
#include "zerudur_router/cost/background_tasks.h"
#include "zerudur_router/cost/cost_resolution.h"
#include "zerudur_router/embeddings/embed_cache.h"
#include "zerudur_router/embeddings/embed_request.h"
#include "zerudur_router/permits/permit_pool.h"
#include "zerudur_router/router/hooks.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zerudur_router::router {

using redozuv_ivadidad::ModelBinding;
using redozuv_ivadidad::ModelRole;
using redozuv_ivadidad::SecretString;
using redozuv_ivadidad::Settings;
using zerudur_core::model::ChatRequest;
using zerudur_core::model::ChatStream;
using zerudur_events::writer::EventWriterHandle;

inline constexpr std::string_view kOpenRouterApiBaseUrl = "https://openrouter.ai";
// What the plan clients send as User-Agent: the product word, a slash and the version.
inline constexpr std::string_view kProductUserAgent = "kestrovin/1.2.5";
inline constexpr std::chrono::seconds kConnectTimeout {10};
inline constexpr std::chrono::seconds kOpenRouterReadTimeout {120};
inline constexpr std::chrono::seconds kPlanReadTimeout {300};

using ScopeId = std::array<std::uint8_t, 16>;

struct RouterConfig {
    std::shared_ptr<const Settings> settings;
    // The current task's event log: the journal of every call.
    EventWriterHandle journal_writer;
    // May be empty: calls that need it then fail at the provider.
    SecretString openrouter_key {};
    // Production passes the fixed OpenRouter address; every OpenRouter request path hangs off it.
    std::string api_base_url = std::string(kOpenRouterApiBaseUrl);
    // What the three clients start from (trust store, body cap); the router sets their time-outs and
    // user agents itself.
    platform::HttpClientOptions client_options = platform::general_client_options();
    // The model catalogs' caches the context windows are read from; without them every window is
    // unknown (0).
    std::shared_ptr<catalog::EndpointCatalog> endpoint_catalog {};
    std::shared_ptr<catalog::PlanCatalogCache> plan_catalogs {};
};

// A session's entry in the router's session table.
struct SessionEntry {
    std::optional<ModelBinding> override_binding {};
    std::uint32_t context_used = 0;
    std::uint32_t context_window = 0;
    // A stored `zerudur_core::model::CompactionState`. Written by the session's run loop, and set to
    // `Requested` by `request_compaction`.
    std::uint8_t compaction_state = 0;
    ModelRole role = ModelRole::Tav;
    // Which `renew_session` made the entry; 0 for `register_session`.
    std::uint64_t generation = 0;
};

struct SessionModelState {
    ModelBinding role_binding {};
    std::optional<ModelBinding> override_binding {};
    ModelBinding effective_binding {};
    std::uint32_t context_used = 0;
    std::uint32_t context_window = 0;
    std::uint8_t compaction_state = 0;
    ModelRole role = ModelRole::Tav;
};

// What `request_compaction` answers.
inline constexpr std::uint8_t kCompactionRequested = 1;
inline constexpr std::uint8_t kCompactionAlreadyPending = 0;
inline constexpr std::uint8_t kCompactionUnknownSession = 2;

// Everything a chat call carries besides the canonical request.
struct ChatCall {
    ChatRequest request {};
    ModelBinding binding {};
    ModelRole role = ModelRole::Tav;
    // The caller's key; the actor of every journal event of the call.
    std::string session_key {};
    std::optional<zerudur_events::ProjectId> project_id {};
    std::optional<ScopeId> scope {};
};

class Router {
public:
    // Fails only when a client cannot be built; the error names the client.
    [[nodiscard]] static std::expected<std::unique_ptr<Router>, zerudur_core::model::RouterError> create(RouterConfig config);

    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    // Cancels and joins the streams still open.
    ~Router();

    // Builder steps of the boot, before the router is shared. Each replaces what was there.
    Router& with_credit_observer(std::shared_ptr<CreditObserver> observer);
    Router& with_safety_screen_observer(std::shared_ptr<SafetyScreenObserver> observer);
    Router& with_extension_sink(std::shared_ptr<RouterExtensionSink> sink);
    Router& with_scope_credentials_hook(std::shared_ptr<ScopeCredentialsHook> hook);
    Router& with_plan_token_source(PlanProvider plan, std::shared_ptr<PlanTokenSource> source);
    Router& with_plan_usage_observer(PlanProvider plan, std::shared_ptr<PlanUsageObserver> observer);
    // The credential a plan's catalog warm-up fetches with.
    Router& with_plan_credential_source(PlanProvider plan, std::shared_ptr<PlanCredentialSource> source);

    // Set once; a second sink is released and the first stays.
    void set_wake_binding_sink(std::shared_ptr<WakeBindingSink> sink);
    [[nodiscard]] WakeBindingStatus record_wake_binding(std::string_view session_key, const redozuv_ivadidad::WakeBindingDirective& directive);

    // --- Shared parts ---------------------------------------------------------------------------
    void set_api_key(SecretString key);
    // A counted reference to the key of the moment; the old key is wiped when its last holder lets go.
    [[nodiscard]] std::shared_ptr<const SecretString> current_api_key() const;
    [[nodiscard]] const std::string& api_base_url() const { return m_api_base_url; }
    [[nodiscard]] const platform::HttpClient& client() const { return m_client; }
    [[nodiscard]] const platform::HttpClient& plan_client() const { return m_plan_client; }
    [[nodiscard]] const platform::HttpClient& plain_plan_client() const { return m_plain_plan_client; }
    [[nodiscard]] const EventWriterHandle& journal_writer() const { return m_journal_writer; }
    [[nodiscard]] std::chrono::nanoseconds permit_timeout() const { return m_permit_timeout; }
    [[nodiscard]] const permits::PermitPool& chat_permits() const { return m_chat_permits; }
    [[nodiscard]] const permits::PermitPool& aux_permits() const { return m_aux_permits; }
    // "aux" pool, bounded by the permit time-out.
    [[nodiscard]] std::expected<permits::RouterPermit, permits::PermitRefusal> acquire_aux_permit(std::stop_token stop) const;

    // "this router has no {}-plan credential source, so a plan-bound call cannot be made" without one.
    [[nodiscard]] std::expected<std::shared_ptr<PlanTokenSource>, zerudur_core::model::RouterError> plan_token_source(PlanProvider plan) const;
    // Absent for `openrouter` and for a plan without a source.
    [[nodiscard]] std::shared_ptr<PlanTokenSource> token_source_for_kind(redozuv_ivadidad::EndpointKind kind) const;
    [[nodiscard]] std::shared_ptr<PlanUsageObserver> plan_usage_observer(PlanProvider plan) const;
    [[nodiscard]] std::shared_ptr<PlanCredentialSource> plan_credential_source(PlanProvider plan) const;
    struct XaiPlanPair {
        std::shared_ptr<PlanTokenSource> source;
        std::shared_ptr<PlanUsageObserver> observer;
    };
    // Both xAI entries, for kind `xai_plan` only and only when both are registered.
    [[nodiscard]] std::optional<XaiPlanPair> xai_plan_pair(redozuv_ivadidad::EndpointKind kind) const;
    [[nodiscard]] std::shared_ptr<CreditObserver> credit_observer_for(const ModelBinding& binding) const;
    [[nodiscard]] const std::shared_ptr<SafetyScreenObserver>& safety_screen_observer() const { return m_safety_screen_observer; }
    [[nodiscard]] const std::shared_ptr<ScopeCredentialsHook>& scope_credentials_hook() const { return m_scope_credentials_hook; }

    // The extension sink's operations; nothing (and the "not set" answer 0) without one.
    [[nodiscard]] std::uint32_t forward_to_hook(std::string_view session_key, std::uint32_t value) const;
    void forward_to_optional_sink(const ScopeId& scope) const;
    void notify_extension_sink(const ScopeId& scope) const;

    // --- Bindings snapshot ----------------------------------------------------------------------
    [[nodiscard]] std::shared_ptr<const Settings> settings() const;
    // Swaps the snapshot in; nothing else.
    void store_bindings(std::shared_ptr<const Settings> settings);
    // Swaps the snapshot in and forgets the known window of every session that follows its role.
    void apply_bindings(std::shared_ptr<const Settings> settings);
    [[nodiscard]] std::optional<ModelBinding> role_binding(ModelRole role) const;
    [[nodiscard]] bool role_is_bound(ModelRole role) const;
    [[nodiscard]] bool fallback_allowed(ModelRole role) const;
    [[nodiscard]] bool role_binding_committed(ModelRole role, std::string_view transaction_id) const;
    [[nodiscard]] std::optional<redozuv_ivadidad::WakeBindingDirective> session_binding(std::string_view session_key) const;

    // --- Session table --------------------------------------------------------------------------
    // A key already present keeps its entry.
    void register_session(std::string_view session_key, ModelRole role);
    // The session's own binding, else its role's.
    [[nodiscard]] std::optional<ModelBinding> session_state(std::string_view session_key) const;
    [[nodiscard]] std::optional<ModelBinding> session_override(std::string_view session_key) const;
    void set_session_override(std::string_view session_key, std::optional<ModelBinding> binding);
    void set_context_usage(std::string_view session_key, std::uint32_t used, std::uint32_t window);
    void set_session_value(std::string_view session_key, std::uint8_t compaction_state);
    [[nodiscard]] std::uint8_t request_compaction(std::string_view session_key);
    void forget_session(std::string_view session_key);
    // A fresh entry for the key, replacing any predecessor's under one hold of the table's lock, so a
    // new model of the key never inherits an override, usage or compaction state. Answers the
    // entry's generation for `forget_session_generation`.
    [[nodiscard]] std::uint64_t renew_session(std::string_view session_key, ModelRole role);
    // Forgets the key's entry only while it is still the one of that generation: a model whose key
    // was renewed by its successor leaves the successor's entry alone.
    void forget_session_generation(std::string_view session_key, std::uint64_t generation);
    [[nodiscard]] std::vector<std::string> sessions_with_role(ModelRole role) const;
    [[nodiscard]] std::optional<SessionModelState> session_model_state(std::string_view session_key) const;

    // --- Context windows ------------------------------------------------------------------------
    // 0 for unknown; never waits for the network, but may start one catalog warm-up per model.
    [[nodiscard]] std::uint32_t context_window(const ModelBinding& binding);
    [[nodiscard]] std::optional<std::uint32_t> cached_context_window(const ModelBinding& binding) const;
    // Waits for the catalog to warm when it is cold; 0 when that fails.
    [[nodiscard]] std::uint32_t warmed_context_window(const ModelBinding& binding, std::stop_token stop);
    // The model's warm lock, made on first use and kept for the router's life.
    [[nodiscard]] std::shared_ptr<catalog::WarmLock> warm_permit(std::string_view model_slug);

    // The parts of an OpenRouter call's cost step and generation lookup: the router's client, base
    // address, current key and journal. The base must be https on the configured host.
    [[nodiscard]] std::expected<cost::OpenRouterUpstream, zerudur_core::model::RouterError> openrouter_client();
    [[nodiscard]] std::optional<cost::XaiCostSources> xai_cost_sources(redozuv_ivadidad::EndpointKind kind) const;
    // At boot, before any session: restarts the generation lookup of every call whose cost is still
    // pending in the journal read by `reader`; how many were restarted.
    [[nodiscard]] std::expected<std::size_t, cost::CostRecoveryError> recover_costs_at_boot(zerudur_events::reader::EventReader& reader);

    // --- Calls ----------------------------------------------------------------------------------
    // Opens a streamed chat call. Failures before the answer starts to stream come back here; after
    // that only through the stream. `stop` cancels the call, at once, for as long as it streams.
    [[nodiscard]] std::expected<ChatStream, zerudur_core::model::RouterError> chat(ChatCall call, std::stop_token stop);

    // Embeds a batch, from the cache when the same batch was embedded before.
    [[nodiscard]] std::expected<embeddings::EmbedResponse, zerudur_core::model::RouterError> embed(embeddings::EmbedRequest request,
                                                                                                   std::stop_token stop);

    [[nodiscard]] embeddings::EmbedCacheHandle& embed_cache() { return m_embed_cache; }
    // Where work that outlives its caller runs (open streams, cost lookups).
    [[nodiscard]] BackgroundTasks& background_tasks() { return m_background; }

private:
    Router(RouterConfig config, platform::HttpClient client, platform::HttpClient plan_client, platform::HttpClient plain_plan_client);

    // Session-table steps that need the windows (which may start warm-ups) of a const router.
    [[nodiscard]] std::uint32_t context_window_of(const ModelBinding& binding) const;

    std::string m_api_base_url;
    std::chrono::nanoseconds m_permit_timeout = permits::kPermitAcquireTimeout;
    platform::HttpClient m_client;
    platform::HttpClient m_plan_client;
    platform::HttpClient m_plain_plan_client;
    EventWriterHandle m_journal_writer;
    permits::PermitPool m_chat_permits {permits::kChatPoolPermits};
    permits::PermitPool m_aux_permits {permits::kAuxPoolPermits};
    platform::Guarded<std::map<std::string, SessionEntry, std::less<>>> m_sessions {};
    std::atomic<std::uint64_t> m_session_generations {0};
    embeddings::EmbedCacheHandle m_embed_cache {};
    std::atomic<std::shared_ptr<const Settings>> m_settings;
    std::atomic<std::shared_ptr<const SecretString>> m_openrouter_key;
    std::shared_ptr<CreditObserver> m_credit_observer {};
    std::shared_ptr<SafetyScreenObserver> m_safety_screen_observer {};
    std::shared_ptr<RouterExtensionSink> m_extension_sink {};
    std::shared_ptr<ScopeCredentialsHook> m_scope_credentials_hook {};
    std::array<std::shared_ptr<PlanTokenSource>, kPlanProviderCount> m_plan_token_sources {};
    std::array<std::shared_ptr<PlanUsageObserver>, kPlanProviderCount> m_plan_usage_observers {};
    std::array<std::shared_ptr<PlanCredentialSource>, kPlanProviderCount> m_plan_credential_sources {};
    std::unique_ptr<catalog::ContextWindowResolver> m_context_windows {};
    std::atomic<std::shared_ptr<WakeBindingSink>> m_wake_binding_sink;

    // Last, so the streams and cost lookups stop and join before anything they read is destroyed.
    BackgroundTasks m_background {};
};

} // namespace zerudur_router::router
