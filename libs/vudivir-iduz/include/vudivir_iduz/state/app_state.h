// The host's one state object and the boot that fills it.
//
// `start_host` turns the data folder into an `AppState` in three phases, always in this order:
// resolve the data folder, `host_bootstrap` (settings, role prompts, the two task pointers, the
// router with its unpriced calls re-queued, the display firehose, the snapshot engine, the project
// registry, the global MCP manager, recovery of interrupted work from the logs, and the agent runtime
// with its coordinator registry) and `finish_host_state`. Its product is either a complete state or
// one `BootError` whose text is meant for the operator; on an error everything the boot built is
// released before it returns.
//
// Ownership: the application keeps the state for the life of the process and releases it on its own
// thread (the thread that booted), never on a session task or a pool thread. The members are
// declared so that the supervised loops go first and the runtime right after them: releasing it
// shuts the coordinator registry down, which stops and joins every session task, before the services
// those sessions were given (router, snapshot engine, MCP manager, the current task's log the router
// journals into) are let go. Commands and loops borrow what they need from the state; nothing in it
// is replaced after the boot.
//
// The boot is a plain blocking routine for the caller's thread. It starts tasks (cost lookups, the
// question time-out scheduler) but never waits for them.
#pragma once

#include "vudivir_iduz/human_edge/human_edge.h"
#include "vudivir_iduz/live_stream.h"
#include "vudivir_iduz/live_stream/live_projection.h"
#include "vudivir_iduz/live_tail/session_live_tail.h"
#include "vudivir_iduz/log_fold_cache/log_fold_cache.h"
#include "vudivir_iduz/notification/notification_center.h"
#include "vudivir_iduz/question_timeout/question_timeouts.h"
#include "vudivir_iduz/safety_degrade/health.h"
#include "vudivir_iduz/settings_access/settings_access.h"
#include "vudivir_iduz/spend/spend_cache.h"
#include "vudivir_iduz/supervise.h"
#include "vudivir_iduz/tav_policy/session_postures.h"
#include "vudivir_iduz/tav_policy/tav_policy_cell.h"
#include "vudivir_iduz/tav_run/tav_session_table.h"
#include "vudivir_iduz/state/boot_notice.h"
#include "vudivir_iduz/state/bootstrap/recovery/retained_batch.h"
#include "vudivir_iduz/state/bootstrap/task_pointers.h"
#include "vudivir_iduz/state/conversation_registry.h"
#include "vudivir_iduz/state/project_registry.h"

#include "platform/http_client.h"
#include "redozuv_ivadidad/settings.h"
#include "vaziror_ururu/egress/policy.h"
#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_router/router/router.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redozuv_ivadidad::catalog_cache {
class ModelCatalogs;
}
namespace vaziror_ururu::mcp {
class McpManager;
}
namespace zerudur_snapshot {
class SnapshotEngine;
}

namespace vudivir_iduz::memory_background {
class MemoryBackground;
}

namespace vudivir_iduz::state {

inline constexpr std::string_view kBootLogTarget = "vudivir_iduz::state::bootstrap";

// The memory scope of the root assistant's sessions.
inline constexpr std::string_view kTavScopeKey = "role:tav";

// Stored in logs (the setup step's "bootstrap failed" record, field `kind`): never rename.
enum class BootErrorKind : std::uint8_t {
    DataDir, // the data folder could not be resolved or created; the text is a whole operator sentence
    Store,   // any other failed step; the text is the step's one-line cause chain
};

// "DataDir" or "Store".
[[nodiscard]] std::string_view display_text(BootErrorKind kind);

struct BootError {
    BootErrorKind kind = BootErrorKind::Store;
    std::string error;

    bool operator==(const BootError&) const = default;
    [[nodiscard]] std::string to_string() const { return error; }
};

// What the boot takes from its caller besides the environment. Production passes the defaults;
// tests point the router at a local fake.
struct HostBootOptions {
    // Where the data folder is resolved from; empty: the process environment.
    redozuv_ivadidad::EnvironmentLookup environment {};
    // The OpenRouter service the router calls, and the options its HTTP clients start from.
    std::string openrouter_base_url = std::string(zerudur_router::router::kOpenRouterApiBaseUrl);
    platform::HttpClientOptions http_client_options = platform::general_client_options();
};

struct AppState {
    std::filesystem::path data_dir;
    // The settings the boot loaded (defaults after a reset), and what it had to repair in them.
    std::shared_ptr<settings_access::SettingsAccess> settings;
    std::vector<BootNotice> boot_notices;
    vaziror_ururu::egress::EgressPolicy egress;
    std::string tav_scope_key;

    // The host's own task log; the router journals every call into it. Outlives the router.
    bootstrap::CurrentTask current_task;
    // The root assistant's canonical conversation, as the `canonical-tav` pointer names it.
    zerudur_events::TaskId canonical_tav;

    // What the router reports call outcomes to: out of credits, and the safety screen's rejections.
    std::shared_ptr<safety_degrade::CreditHealth> credit_health;
    std::shared_ptr<safety_degrade::SafetyScreenHealth> safety_screen_health;
    // The spend totals folded from the process log, shared by the budget watch and the budget panel.
    std::shared_ptr<spend::SpendCache> spend_cache = std::make_shared<spend::SpendCache>();
    // The OpenRouter models and endpoint lists, fetched once for the settings save, the binding
    // checks and the router's context windows.
    std::shared_ptr<redozuv_ivadidad::catalog_cache::ModelCatalogs> model_catalogs;
    std::shared_ptr<zerudur_router::router::Router> router;
    // Every run loop's display events, 1024 deep; the live stream loop is its reader.
    zerudur_runtime::factory::DisplayFirehose display_firehose;
    std::shared_ptr<zerudur_snapshot::SnapshotEngine> snapshot_engine;
    // Parent of every project's MCP manager.
    std::shared_ptr<const vaziror_ururu::mcp::McpManager> global_mcp;
    // The operator's projects; the coordinator registry asks it as its `ProjectAuthority`.
    std::shared_ptr<ProjectRegistry> projects;
    // Per project, the Leaders whose workflow was in flight when the process last stopped, waiting
    // for their Orchestrator's resume cascade.
    std::shared_ptr<bootstrap::recovery::RetainedBatchStore> retained_batches;
    // The per-session live state the interface reads: turn-active flags of failed turns and the
    // operator's renames restored at boot.
    std::shared_ptr<live_stream::LiveProjection> live_projection;
    // The armed 30-minute time-outs of the operator's open questions, re-armed from the logs.
    std::shared_ptr<question_timeout::QuestionTimeouts> question_timeouts;

    // Completed by `finish_host_state`.
    // The index of the root assistant's conversations; the canonical one is always listed.
    std::shared_ptr<ConversationRegistry> conversations {};
    // The root assistant's conversations and their live sessions; filled by the boot's stand-up of the
    // canonical conversation and by every later stand-up, ruling, retire and delete.
    std::shared_ptr<tav_run::TavSessionTable> tav_sessions = std::make_shared<tav_run::TavSessionTable>();
    // The one hub every host part publishes live events through; its flusher is started later, with
    // the supervised loops. Outlives the notification center, which publishes on it.
    std::shared_ptr<live_stream::LiveStream> live_stream {};
    std::shared_ptr<notification::NotificationCenter> notifications {};
    // Operator attention for questions (the `ask` notifications and their quiet hour) and the focus
    // slot; over the notification center.
    std::shared_ptr<human_edge::HumanEdgeState> human_edge {};

    // The permission policies and postures. `tav_policy` is the host's handle on the runtime's one
    // rule cell (the plain policy and Tav's); `session_postures` holds the per-chat postures, read
    // from the decision log at boot, and is every session gate's mode source.
    std::shared_ptr<tav_policy::TavPolicyCell> tav_policy {};
    std::shared_ptr<tav_policy::SessionPostureTable> session_postures {};

    // The operator's escalation inbox: every task log's waiting escalations, refreshed by what each
    // log gained since the last scan.
    std::shared_ptr<log_fold_cache::SharedLogFoldCache> escalation_inbox = std::make_shared<log_fold_cache::SharedLogFoldCache>();

    // Released second, right after the loops. The coordinator registry stops and joins every session task before the
    // services those sessions were given (everything above) are let go.
    zerudur_runtime::factory::ProductionAssembly runtime {};
    // The host's supervised loops and one-shot tasks. After the runtime, so it goes before it: every
    // loop is stopped and joined while the registry it reaches (weakly) still stands.
    std::unique_ptr<supervise::Supervisors> supervisors {};
    // The memory side of the sessions: memory.db, the memory event tail of every session with a
    // memory scope, and what the session drain and the sweeper share. Released right after the live
    // tails: its tails are stopped and joined, and a session still coming up starts none.
    std::shared_ptr<memory_background::MemoryBackground> memory {};
    // The session-tail launcher and the live tail of every session that came up (the runtime reaches
    // it only weakly). Last, so it goes first: every tail is stopped and joined while the hub, the
    // projection and the notification center it publishes to still stand.
    std::shared_ptr<live_tail::SessionTails> session_tails {};
};

// The process environment as `HostBootOptions::environment` reads it.
[[nodiscard]] std::optional<std::string> process_environment(std::string_view name);

// The three phases. The data folder comes from `options.environment`.
[[nodiscard]] std::expected<AppState, BootError> start_host(HostBootOptions options);

} // namespace vudivir_iduz::state
