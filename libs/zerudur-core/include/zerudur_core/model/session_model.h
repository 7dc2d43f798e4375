// How a session reaches its bound model. A session never talks to the router directly. It holds two
// narrow views of its entry in the router (the router's `RouterModel` implements both, knowing the
// session's key, role, project and open scope): `ModelCalls`, for model calls and what the session
// tells about its context window, and `BindingControl`, for which binding serves it and which scope
// is open. Beside them it holds a `SessionLogReader` over its own event log, and for the WebSearch
// tool a `WebSearcher`.
//
// Both views are shared between the session's run loop and the tasks it starts; every operation may
// be called from any of those threads. Operations that wait (a chat call being opened, a catalog
// warm-up, a search) take a stop token and return promptly when it is requested.
#pragma once

#include "platform/guarded.h"
#include "redozuv_ivadidad/model_binding.h"
#include "zerudur_core/model/chat_request.h"
#include "zerudur_core/model/chat_stream.h"
#include "zerudur_core/model/router_error.h"
#include "zerudur_events/reader/event_reader.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace zerudur_core::model {

using ScopeId = std::array<std::uint8_t, 16>;

// Where the session's compaction stands, as the router's session table shows it to the interface.
// Stored in that table and compared there (the router itself writes `Requested`): never renumber.
enum class CompactionState : std::uint8_t {
    None = 0,
    Requested = 1,
    Pending = 2,
    Stopped = 3,
    NoBoundary = 4,
};

// Model calls and the context window they fill.
class ModelCalls {
public:
    ModelCalls() = default;
    ModelCalls(const ModelCalls&) = delete;
    ModelCalls& operator=(const ModelCalls&) = delete;
    virtual ~ModelCalls() = default;

    // Resolves the binding (the cached one, else the session's own, else the role's, then cached);
    // without one, fails with the configuration kind and "no model is bound for {} — pick one in
    // Settings" naming the role.
    [[nodiscard]] virtual std::expected<ChatStream, RouterError> chat(ChatRequest request, std::stop_token stop) = 0;
    // Starts the call with the given binding, without looking at the cache.
    [[nodiscard]] virtual std::expected<ChatStream, RouterError> chat_with_binding(ChatRequest request,
                                                                                  redozuv_ivadidad::ModelBinding binding,
                                                                                  std::stop_token stop) = 0;
    // Without waiting for a catalog; 0 when no binding resolves or the window is not cached.
    [[nodiscard]] virtual std::uint32_t context_window() = 0;
    [[nodiscard]] virtual std::uint32_t context_window_warm(std::stop_token stop) = 0;
    // The window of the given binding, or of the role's; 0 without one. Warms the catalog first.
    [[nodiscard]] virtual std::uint32_t context_window_for(std::optional<redozuv_ivadidad::ModelBinding> binding,
                                                           std::stop_token stop) = 0;
    virtual void report_context_usage(std::uint32_t used_tokens, std::uint32_t context_window) = 0;
    virtual void report_compaction_state(CompactionState state) = 0;
};

// Which binding serves the session, and the scope its calls are made in.
class BindingControl {
public:
    BindingControl() = default;
    BindingControl(const BindingControl&) = delete;
    BindingControl& operator=(const BindingControl&) = delete;
    virtual ~BindingControl() = default;

    // Stores the router's answer (the session's own binding, else the role's; possibly none).
    virtual void refresh_binding() = 0;
    virtual void clear_cached_binding() = 0;
    // Records the binding as the session's own, or with none lets the role's binding apply again.
    virtual void set_session_binding(std::optional<redozuv_ivadidad::ModelBinding> binding) = 0;
    // The binding held by the session's router entry.
    [[nodiscard]] virtual std::optional<redozuv_ivadidad::ModelBinding> router_binding() = 0;
    // The role's binding, ignoring the session's own and the cache.
    [[nodiscard]] virtual std::optional<redozuv_ivadidad::ModelBinding> role_binding() = 0;
    [[nodiscard]] virtual std::optional<redozuv_ivadidad::WakeBindingDirective> wake_directive() = 0;
    virtual void open_scope(const ScopeId& scope) = 0;
    virtual void announce_scope(const ScopeId& scope) = 0;
    // Clears the open scope only when it is exactly this one.
    virtual void close_scope(const ScopeId& scope) = 0;
};

// One citation of a web search.
struct WebCitation {
    std::string url {};
    std::string title {};
    std::string content {};
    friend bool operator==(const WebCitation&, const WebCitation&) = default;
};

// The backend of the WebSearch tool: the citations, or the error text the tool shows.
class WebSearcher {
public:
    WebSearcher() = default;
    WebSearcher(const WebSearcher&) = delete;
    WebSearcher& operator=(const WebSearcher&) = delete;
    virtual ~WebSearcher() = default;

    [[nodiscard]] virtual std::expected<std::vector<WebCitation>, std::string> search(std::string_view query, std::stop_token stop) = 0;
};

// The session's read access to its own log. The session's tasks share it; each query holds the lock
// for that one query.
class SessionLogReader {
public:
    explicit SessionLogReader(zerudur_events::reader::EventReader reader)
        : m_reader(std::move(reader))
    {
    }

    using Events = std::expected<std::vector<zerudur_events::reader::StoredEvent>, zerudur_events::EventStoreError>;

    [[nodiscard]] Events of_kind_in_range(std::string_view kind, zerudur_events::EventSeq first, zerudur_events::EventSeq last);
    [[nodiscard]] Events of_kind_up_to(std::string_view kind, zerudur_events::EventSeq bound, std::uint64_t limit);
    [[nodiscard]] Events of_kinds_in_range(std::span<const std::string> kinds, zerudur_events::EventSeq first,
                                           zerudur_events::EventSeq last);
    [[nodiscard]] std::expected<std::optional<zerudur_events::EventSeq>, zerudur_events::EventStoreError> max_seq();

private:
    platform::Guarded<zerudur_events::reader::EventReader> m_reader;
};

} // namespace zerudur_core::model
