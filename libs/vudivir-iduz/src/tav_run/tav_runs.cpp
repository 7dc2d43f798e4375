#include "vudivir_iduz/tav_run/tav_runs.h"

#include "tav_session_task.h"

#include "memory_consolidation/consolidation_services.h"

#include "vudivir_iduz/memory_background/memory_background.h"
#include "vudivir_iduz/state/app_state.h"
#include "vudivir_iduz/state/bootstrap/task_pointers.h"

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/uuid.h"
#include "zerudur_events/store/scope.h"
#include "zerudur_runtime/factory/production_assembly.h"
#include "zerudur_runtime/factory/session_handle.h"

#include <fmt/format.h>

#include <system_error>

namespace vudivir_iduz::tav_run {

namespace {

namespace factory = zerudur_runtime::factory;
namespace registry = zerudur_runtime::registry;
namespace schema = zerudur_events::schema;
using zerudur_events::TaskId;

// The state a claim leaves behind when its holder returns without having put a session in.
enum class Fallback : std::uint8_t { OpenFailed, AtRest };

// Holds a `Starting` or `Stopping` claim on a slot. Whatever way its holder leaves, a slot that still
// carries this claim's marker takes the fallback state, and the marker's waiters are woken: a waiter
// never polls a marker nobody will replace.
class SlotClaim {
public:
    SlotClaim(std::shared_ptr<TavSessionTable> table, TaskId task, std::shared_ptr<SlotNotifier> notifier, Fallback fallback)
        : m_table(std::move(table))
        , m_task(task)
        , m_notifier(std::move(notifier))
        , m_fallback(fallback)
    {
    }
    SlotClaim(const SlotClaim&) = delete;
    SlotClaim& operator=(const SlotClaim&) = delete;
    ~SlotClaim()
    {
        m_table->with_lock([&](TavTableState& table) {
            auto found = table.slots.find(m_task);
            if (found == table.slots.end() || !holds_marker(found->second))
                return;
            if (m_fallback == Fallback::OpenFailed)
                found->second = TavSlot {TavSlot::OpenFailed {}};
            else
                found->second = TavSlot {TavSlot::AtRest {}};
        });
        m_notifier->notify_all();
    }

private:
    bool holds_marker(const TavSlot& slot) const
    {
        if (const auto* starting = std::get_if<TavSlot::Starting>(&slot.value))
            return starting->notifier == m_notifier;
        if (const auto* stopping = std::get_if<TavSlot::Stopping>(&slot.value))
            return stopping->notifier == m_notifier;
        return false;
    }

    std::shared_ptr<TavSessionTable> m_table;
    TaskId m_task;
    std::shared_ptr<SlotNotifier> m_notifier;
    Fallback m_fallback;
};

std::shared_ptr<SlotNotifier> marker_notifier(const TavSlot& slot)
{
    if (const auto* starting = std::get_if<TavSlot::Starting>(&slot.value))
        return starting->notifier;
    if (const auto* stopping = std::get_if<TavSlot::Stopping>(&slot.value))
        return stopping->notifier;
    return nullptr;
}

// Waits until the session task has ended and closed its log.
void wait_done(const std::shared_ptr<SessionDone>& done)
{
    if (!done)
        return;
    while (!done->wait_for(kSlotPollInterval)) {
    }
}

// The root assistant's policy as its gate reads it at every check, so a refresh of the policies
// reaches a live session's next check.
std::shared_ptr<const zerudur_automode::gate::RuleSource> tav_policy_source(const state::AppState& state)
{
    if (state.tav_policy)
        return state.tav_policy->tav_source();
    return factory::root_assistant_rule_source(state.runtime.rules);
}

// The run services of a root assistant's session: the blocking pool, and the host's session-tail
// launcher, so the conversation's new log items reach the window as `turnAppended` like every other
// session's. The launcher is looked up when the session comes up and held weakly until then.
std::shared_ptr<const factory::SessionRunServices> tav_run_services(const state::AppState& state)
{
    std::weak_ptr<factory::RuntimeServices> owner = state.runtime.runtime_services;
    return std::make_shared<const factory::SessionRunServices>(factory::SessionRunServices {
        .blocking_pool = state.runtime.blocking_pool,
        // The conversation's unprojected events go to memory when its session ends.
        .memory = state.memory ? state.memory->session_drain() : nullptr,
        // One consolidator tick per claim the drain left queued.
        .consolidator = state.memory ? state.memory->services().consolidator : nullptr,
        .tail_launcher = [owner]() -> std::shared_ptr<factory::SessionTailLauncher> {
            auto services = owner.lock();
            return services ? services->session_tail_launcher() : nullptr;
        },
    });
}

bool is_secondary(const state::AppState& state, const TaskId& conversation)
{
    return state.tav_sessions->canonical() != std::optional<TaskId>(conversation);
}

} // namespace

void build_tav_tools(const state::AppState& state, const TaskId& conversation, zerudur_events::writer::EventLog log, TavDrive drive,
                     Secondary secondary, std::vector<vaziror_ururu::exec::FinishedJob> previous_jobs,
                     std::optional<CarriedIdentifier> /*carried*/)
{
    const auto handle = factory::tav_session_handle(conversation);
    auto* coordinator = state.runtime.factory.registry.get();
    if (coordinator == nullptr || !state.runtime.factory.builders) {
        platform::log::error(kLogTarget, "Tav standup: could not assemble Tav", {{"error", "the agent runtime is not up"}, {"tav", handle}});
        return;
    }

    // Tav's own tools (the project tools, project recall, memory search) come with their owners; none
    // exists in this build yet.
    std::vector<std::shared_ptr<const vaziror_ururu::Tool>> own_tools;

    auto [inbound, ingress] = zerudur_core::ingress::SessionIngress::create();
    auto ingress_shared = ingress.shared();
    auto ingress_token = ingress.clone_token_a();
    auto park_token = ingress.clone_token_b();
    auto stop_switch = ingress.stop();
    platform::CancellationToken session_token;
    auto jobs_cell = std::make_shared<BackgroundJobsCell>();
    auto done = std::make_shared<SessionDone>();
    TavSlot live {TavSlot::Live {
        .writer = log.writer,
        .session_token = session_token,
        .stop_switch = stop_switch,
        .ingress_shared = ingress_shared,
        .ingress_token = ingress_token,
        .park_token = park_token,
        .background_jobs = jobs_cell,
        .done = done,
    }};
    auto [start_sender, start_receiver] = platform::make_oneshot<StartSignal>();

    auto task = spawn_tav_session_task(TavTaskInput {
        .builders = state.runtime.factory.builders,
        .data_dir = state.data_dir,
        .conversation = conversation,
        .handle = handle,
        .log = std::move(log),
        .own_tools = std::move(own_tools),
        .policy = tav_policy_source(state),
        .ingress = std::move(ingress),
        .session_token = session_token,
        .drive = std::move(drive),
        .jobs_cell = jobs_cell,
        .previous_jobs = std::move(previous_jobs),
        .registry = state.runtime.factory.registry.ref(),
        .services = tav_run_services(state),
        .scope_key = state.tav_scope_key,
        .done = done,
        .start = std::move(start_receiver),
    });

    coordinator->register_live_session(registry::RootSessionRegistration {
        .handle = handle,
        .inbound = std::move(inbound),
        .session_token = session_token,
        .ingress_token = std::move(ingress_token),
        .park_token = std::move(park_token),
        .stop_switch = std::move(stop_switch),
        .ingress_shared = std::move(ingress_shared),
        .conversation = secondary == Secondary::Yes ? registry::RootConversation::Secondary : registry::RootConversation::Canonical,
        .run_task = std::move(task),
    });
    state.tav_sessions->with_lock([&](TavTableState& table) { table.slots.insert_or_assign(conversation, std::move(live)); });
    (void)std::move(start_sender).send(StartSignal {});
    platform::log::info(kLogTarget, "stood Tav up over its conversation log", {{"tav", handle}});
}

state::HostResult<OpenedConversationLog> open_canonical_conversation_log(const std::filesystem::path& data_dir, const TaskId& task,
                                                                        std::optional<zerudur_events::RunId> run_id)
{
    KV_TRY_MAP(platform::ensure_private_directory(zerudur_events::store::task_log_dir(data_dir, task)), state::at_step("create canonical task dir"));
    auto log = KV_TRY_MAP(zerudur_events::writer::EventLog::open(zerudur_events::store::task_events_db_path(data_dir, task),
                                                                 zerudur_events::store::LogScope::task(task)),
                          state::at_step("open canonical conversation event log"));
    auto tip = KV_TRY_MAP(log.reader.max_seq(), state::at_step("read the canonical log's tip seq"));
    const bool fresh = !tip.has_value();
    if (fresh) {
        const auto actor = factory::tav_session_handle(task);
        const zerudur_events::RunId run = run_id.value_or(zerudur_events::RunId {zerudur_events::new_v7_uuid()});
        KV_TRY_MAP(log.writer.append(schema::RunStarted {.run_id = run}, actor), state::at_step("append genesis RunStarted"));
        KV_TRY_MAP(log.writer.append(schema::SessionScope {.project_id = std::nullopt, .agent_type = std::nullopt, .workflow = std::nullopt}, actor),
                   state::at_step("append genesis SessionScope"));
    }
    return OpenedConversationLog {.log = std::move(log), .fresh = fresh};
}

state::HostResult<zerudur_events::writer::EventLog> open_existing_conversation_log(const std::filesystem::path& data_dir, const TaskId& task)
{
    const auto path = zerudur_events::store::task_events_db_path(data_dir, task);
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status))
        return std::unexpected(fmt::format("conversation log not found for {} (no events.db at {})", task.to_string(), path.string()));
    return KV_TRY_MAP(zerudur_events::writer::EventLog::open(path, zerudur_events::store::LogScope::task(task)),
                      state::at_step("open existing conversation event log"));
}

void stand_up_tav(const state::AppState& state, std::optional<zerudur_events::RunId> run_id)
{
    auto opened = [&]() -> state::HostResult<std::pair<TaskId, OpenedConversationLog>> {
        auto task = KV_TRY(state::bootstrap::ensure_canonical_tav_pointer(state.data_dir));
        auto log = KV_TRY(open_canonical_conversation_log(state.data_dir, task, run_id));
        return std::pair {task, std::move(log)};
    }();
    if (!opened) {
        platform::log::error(kLogTarget, kBootStandupFailedText, {{"error", opened.error()}});
        return;
    }
    const TaskId task = opened->first;
    state.tav_sessions->with_lock([&](TavTableState& table) {
        table.canonical = task;
        table.active = task;
    });
    build_tav_tools(state, task, std::move(opened->second.log), TavDrive {TavDrive::Resume {}}, Secondary::No, {}, std::nullopt);
}

std::expected<void, std::string> stand_up_tav_for_ruling(const state::AppState& state, const TaskId& conversation, schema::Ruling ruling)
{
    auto& table = state.tav_sessions;
    const auto canonical = table->canonical();
    struct Round {
        std::shared_ptr<SlotNotifier> wait_on {};
        std::optional<std::string> refusal {};
        std::shared_ptr<SlotNotifier> claimed {};
        std::shared_ptr<BackgroundJobsCell> jobs {};
        std::shared_ptr<SessionDone> done {};
    };
    while (true) {
        auto round = table->with_lock([&](TavTableState& tables) {
            Round round;
            auto& slot = tables.slots[conversation];
            if (auto notifier = marker_notifier(slot)) {
                round.wait_on = std::move(notifier);
                return round;
            }
            if (std::holds_alternative<TavSlot::Deleting>(slot.value)) {
                round.refusal = std::string(kConversationDeletingText);
                return round;
            }
            if (const auto* live = std::get_if<TavSlot::Live>(&slot.value)) {
                // A session that has not ended is not frozen: its run goes on, and a ruling cannot
                // stand a second session up over the same log.
                if (live->done && !live->done->is_done()) {
                    round.refusal = std::string(kSessionStillRunningText);
                    return round;
                }
                round.jobs = live->background_jobs;
                round.done = live->done;
            }
            round.claimed = std::make_shared<SlotNotifier>();
            slot = TavSlot {TavSlot::Starting {.notifier = round.claimed}};
            return round;
        });
        if (round.refusal)
            return std::unexpected(std::move(*round.refusal));
        if (round.wait_on) {
            round.wait_on->wait_for(kSlotPollInterval);
            continue;
        }
        // From here every way out leaves the slot `Live` (the stand-up put it in) or `OpenFailed`, and
        // wakes whoever waits on the marker.
        SlotClaim claim {table, conversation, round.claimed, Fallback::OpenFailed};
        wait_done(round.done);
        auto log = open_existing_conversation_log(state.data_dir, conversation);
        if (!log)
            return std::unexpected(std::move(log.error()));
        std::vector<vaziror_ururu::exec::FinishedJob> previous;
        if (round.jobs)
            previous = round.jobs->take();
        const auto secondary = canonical != std::optional<TaskId>(conversation) ? Secondary::Yes : Secondary::No;
        build_tav_tools(state, conversation, std::move(*log), TavDrive {TavDrive::Ruling {.ruling = std::move(ruling)}}, secondary,
                        std::move(previous), std::nullopt);
        return {};
    }
}

std::expected<void, std::string> open_tav_conversation(const state::AppState& state, const TaskId& conversation,
                                                       std::optional<TaskId> previous_active)
{
    auto& table = state.tav_sessions;
    const auto handle = factory::tav_session_handle(conversation);
    auto* coordinator = state.runtime.factory.registry.get();
    enum class Step : std::uint8_t { Healthy, Wait, Refuse, Stale, Claim };
    struct Round {
        Step step = Step::Wait;
        std::shared_ptr<SlotNotifier> notifier {};
        std::shared_ptr<SessionDone> done {};
    };
    while (true) {
        const bool registry_live = coordinator != nullptr && coordinator->session_state(handle) == registry::SessionState::Live;
        auto round = table->with_lock([&](TavTableState& tables) {
            Round round;
            auto& slot = tables.slots[conversation];
            if (auto notifier = marker_notifier(slot)) {
                round.notifier = std::move(notifier);
                return round;
            }
            if (std::holds_alternative<TavSlot::Deleting>(slot.value)) {
                round.step = Step::Refuse;
                return round;
            }
            if (const auto* live = std::get_if<TavSlot::Live>(&slot.value)) {
                if (!live->session_token.is_cancelled() && registry_live) {
                    round.step = Step::Healthy;
                    return round;
                }
                round.step = Step::Stale;
                round.done = live->done;
            } else {
                round.step = Step::Claim;
            }
            round.notifier = std::make_shared<SlotNotifier>();
            if (round.step == Step::Stale)
                slot = TavSlot {TavSlot::Stopping {.notifier = round.notifier}};
            else
                slot = TavSlot {TavSlot::Starting {.notifier = round.notifier}};
            return round;
        });
        switch (round.step) {
        case Step::Healthy:
            return {};
        case Step::Refuse:
            return std::unexpected(std::string(kConversationDeletingText));
        case Step::Wait:
            round.notifier->wait_for(kSlotPollInterval);
            continue;
        case Step::Stale: {
            SlotClaim claim {table, conversation, round.notifier, Fallback::AtRest};
            wait_done(round.done);
            continue;
        }
        case Step::Claim:
            break;
        }

        SlotClaim claim {table, conversation, round.notifier, Fallback::AtRest};
        auto log = open_existing_conversation_log(state.data_dir, conversation);
        if (log) {
            build_tav_tools(state, conversation, std::move(*log), TavDrive {TavDrive::Resume {}},
                            is_secondary(state, conversation) ? Secondary::Yes : Secondary::No, {}, std::nullopt);
            return {};
        }
        // The stand-up failed: the conversation goes back to rest and the operator back to the
        // conversation they came from, or to the canonical one when that one is gone.
        const bool previous_listed = previous_active && state.conversations && state.conversations->get(*previous_active).has_value();
        table->with_lock([&](TavTableState& tables) {
            tables.slots[conversation] = TavSlot {TavSlot::AtRest {}};
            if (!previous_active || tables.active != std::optional<TaskId>(conversation))
                return;
            auto previous_slot = tables.slots.find(*previous_active);
            const bool gone = previous_slot != tables.slots.end() ? std::holds_alternative<TavSlot::Deleting>(previous_slot->second.value)
                                                                  : !previous_listed;
            tables.active = gone ? tables.canonical : previous_active;
        });
        return std::unexpected(std::move(log.error()));
    }
}

std::expected<TaskId, std::string> parse_conversation_id(std::string_view text)
{
    auto uuid = platform::parse_uuid(text);
    if (!uuid)
        return std::unexpected(fmt::format("invalid conversation id `{}`", text));
    return TaskId {*uuid};
}

void stop_tav_session(const state::AppState& state, const TaskId& conversation, StopCurrentRun stop_current_run)
{
    stop_tav_session(state.tav_sessions, conversation, stop_current_run);
}

void stop_tav_session(const std::shared_ptr<TavSessionTable>& table, const TaskId& conversation, StopCurrentRun stop_current_run)
{
    auto notifier = std::make_shared<SlotNotifier>();
    auto taken = table->with_lock([&](TavTableState& tables) -> std::optional<TavSlot::Live> {
        if (tables.canonical == std::optional<TaskId>(conversation) || tables.active == std::optional<TaskId>(conversation))
            return std::nullopt;
        auto found = tables.slots.find(conversation);
        if (found == tables.slots.end())
            return std::nullopt;
        auto* live = std::get_if<TavSlot::Live>(&found->second.value);
        if (live == nullptr)
            return std::nullopt;
        auto handles = std::move(*live);
        found->second = TavSlot {TavSlot::Stopping {.notifier = notifier}};
        return handles;
    });
    if (!taken)
        return;
    SlotClaim claim {table, conversation, notifier, Fallback::AtRest};
    if (stop_current_run == StopCurrentRun::Yes)
        taken->stop_switch.fire_stop();
    // The session's own token ends the run; the queue's tokens end a wait for the next input.
    taken->ingress_token.cancel();
    taken->park_token.cancel();
    taken->session_token.cancel();
    wait_done(taken->done);
}

std::expected<void, std::string> delete_conversation(const state::AppState& state, const TaskId& conversation)
{
    auto& table = state.tav_sessions;
    enum class Step : std::uint8_t { Proceed, Retire, Wait, Refuse };
    struct Round {
        Step step = Step::Proceed;
        std::string refusal {};
        std::shared_ptr<SlotNotifier> notifier {};
    };
    while (true) {
        auto round = table->with_lock([&](TavTableState& tables) {
            Round round;
            if (tables.canonical == std::optional<TaskId>(conversation))
                return Round {.step = Step::Refuse, .refusal = std::string(kDeleteCanonicalText), .notifier = {}};
            if (tables.active == std::optional<TaskId>(conversation))
                return Round {.step = Step::Refuse, .refusal = std::string(kDeleteActiveText), .notifier = {}};
            auto& slot = tables.slots[conversation];
            if (std::holds_alternative<TavSlot::Deleting>(slot.value))
                return Round {.step = Step::Refuse, .refusal = std::string(kDeleteInProgressText), .notifier = {}};
            if (std::holds_alternative<TavSlot::Live>(slot.value))
                return Round {.step = Step::Retire, .refusal = {}, .notifier = {}};
            if (auto notifier = marker_notifier(slot))
                return Round {.step = Step::Wait, .refusal = {}, .notifier = std::move(notifier)};
            slot = TavSlot {TavSlot::Deleting {}};
            return round;
        });
        if (round.step == Step::Refuse)
            return std::unexpected(std::move(round.refusal));
        if (round.step == Step::Retire) {
            stop_tav_session(state, conversation, StopCurrentRun::Yes);
            continue;
        }
        if (round.step == Step::Wait) {
            round.notifier->wait_for(kSlotPollInterval);
            continue;
        }
        break;
    }

    // The session's log is closed by now. The registry forgets the conversation first (its run
    // ended as a dormant entry), so nothing wakes it over a log that is about to go; then its
    // folder goes, then the index entry.
    if (auto* coordinator = state.runtime.factory.registry.get())
        coordinator->tear_down_conversation(factory::tav_session_handle(conversation));
    // What the conversation's session put into memory goes with it; its long-term memories stay.
    if (state.memory)
        if (auto purged = memory_consolidation::purge_session_memory(*state.memory->services().store, conversation.to_string()); !purged)
            platform::log::warn("vudivir_iduz::tav_run", "could not purge a deleted conversation's session memory",
                                {{"conversation", conversation.to_string()}, {"error", purged.error()}});
    auto removed = zerudur_events::store::remove_dir_all_retrying(zerudur_events::store::task_log_dir(state.data_dir, conversation));
    if (!removed) {
        auto error = state::step_failed("remove conversation log dir", removed.error());
        table->with_lock([&](TavTableState& tables) { tables.slots[conversation] = TavSlot {TavSlot::AtRest {}}; });
        return std::unexpected(std::move(error));
    }
    state::HostResult<void> unlisted {};
    if (state.conversations)
        unlisted = state.conversations->remove(conversation);
    table->with_lock([&](TavTableState& tables) { tables.slots.erase(conversation); });
    return unlisted;
}

} // namespace vudivir_iduz::tav_run
