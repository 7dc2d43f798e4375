// The runtime services record: the optional services every session of the process may use, which
// come into being at different moments of the boot and so cannot all be handed to the factory when
// it is built.
//
// Each service sits in a set-once slot. A slot is empty until somebody installs into it, and then
// keeps that content for the record's life: the first installation wins and a later one releases
// the handle it offered. The coordinator registry fills its two slots (itself and its live-session
// map) in one step once it exists; the host installs the snapshot engine, the scheduling services
// (a group of three handles) and the live display firehose at boot. Accessors take no lock: a
// filled slot never changes, so they read it once its installation has completed and hand out a new
// reference that keeps the service alive independently of the record. Any thread may call any
// operation, and installations may race: exactly one wins.
//
// The record also hands out the claim table of a workspace root, shared by all sessions of that
// root outside a project (a project's sessions claim in the project's own tables, which the registry
// keeps), and builds the shared state of a group of sessions.
#pragma once

#include "platform/broadcast.h"
#include "zerudur_runtime/bus/live_session_map.h"
#include "zerudur_runtime/claims/claim_table.h"
#include "zerudur_runtime/factory/agent_factory.h"
#include "zerudur_runtime/factory/display_sink.h"
#include "zerudur_runtime/factory/session_tail_launcher.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zerudur_core::run {
class WorktreeSnapshotter;
}

namespace zerudur_runtime::factory {

// One value, installed at most once. `install` answers whether this call's value was stored.
template <typename T>
class SetOnceSlot {
public:
    SetOnceSlot() = default;
    SetOnceSlot(const SetOnceSlot&) = delete;
    SetOnceSlot& operator=(const SetOnceSlot&) = delete;

    bool install(T value)
    {
        std::uint8_t expected = kEmpty;
        if (!m_state.compare_exchange_strong(expected, kFilling, std::memory_order_acq_rel))
            return false; // `value` is released here, on the loser's thread
        m_value.emplace(std::move(value));
        m_state.store(kFilled, std::memory_order_release);
        return true;
    }

    // A copy of the content once its installation has completed; none before.
    [[nodiscard]] std::optional<T> get() const
    {
        if (m_state.load(std::memory_order_acquire) != kFilled)
            return std::nullopt;
        return m_value;
    }

    [[nodiscard]] bool is_filled() const { return m_state.load(std::memory_order_acquire) == kFilled; }

private:
    static constexpr std::uint8_t kEmpty = 0;
    static constexpr std::uint8_t kFilling = 1;
    static constexpr std::uint8_t kFilled = 2;

    std::atomic<std::uint8_t> m_state {kEmpty};
    std::optional<T> m_value {};
};

// The shared state of one group of sessions (a project's team): the live sessions of the group, the
// claim table its members write through, and the slot of the group's observer hub, which the
// observers fill when they watch the group.
struct SessionGroupState {
    std::shared_ptr<bus::LiveSessionMap> live_sessions;
    std::shared_ptr<claims::ClaimTable> claims;
    std::shared_ptr<SetOnceSlot<std::shared_ptr<const ObserverSinkSource>>> observer_hub;
};

class RuntimeServices final {
public:
    // `claims` is the claim tables of every workspace (a fresh set on the steady clock when absent).
    explicit RuntimeServices(std::shared_ptr<claims::ClaimTableSet> claims = nullptr);

    RuntimeServices(const RuntimeServices&) = delete;
    RuntimeServices& operator=(const RuntimeServices&) = delete;

    // The registry's installer: both of its slots in one step. Each handle is stored only when its
    // own slot is still empty.
    void install_registry(registry::RegistryRef registry, std::shared_ptr<bus::LiveSessionMap> live_sessions);
    // The host's installers.
    void install_snapshotter(std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> snapshotter);
    void install_scheduling(SchedulingServices scheduling);
    void install_live_display(DisplayFirehose firehose);
    // The host's launcher of session live tails; the record holds it, so it should reach the host's
    // own tail set only weakly.
    void install_session_tail_launcher(std::shared_ptr<SessionTailLauncher> launcher);

    // New references to the slots' contents; none while a slot is empty.
    [[nodiscard]] std::optional<registry::RegistryRef> registry() const;
    [[nodiscard]] std::shared_ptr<bus::LiveSessionMap> live_sessions() const;
    [[nodiscard]] std::shared_ptr<zerudur_core::run::WorktreeSnapshotter> snapshotter() const;
    [[nodiscard]] std::optional<SchedulingServices> scheduling() const;
    [[nodiscard]] std::optional<DisplayFirehose> live_display() const;
    [[nodiscard]] std::shared_ptr<SessionTailLauncher> session_tail_launcher() const;

    // A receiver of the live display firehose that sees only what is sent after this call; none
    // before the firehose is installed.
    [[nodiscard]] std::optional<platform::BroadcastReceiver<DisplayEvent>> subscribe_live_display_firehose() const;

    // The claim table every session of `root` shares, created on first use.
    [[nodiscard]] std::shared_ptr<claims::ClaimTable> claim_table_for(const std::filesystem::path& root) const;
    [[nodiscard]] const std::shared_ptr<claims::ClaimTableSet>& claim_tables() const { return m_claims; }

    // A new group's shared state: an empty live-session map bound to the registry (when the
    // registry is installed), the claim table of `workspace_root` (the default table without one),
    // and an empty observer-hub slot.
    [[nodiscard]] SessionGroupState new_group_state(const std::optional<std::filesystem::path>& workspace_root) const;

private:
    std::shared_ptr<claims::ClaimTableSet> m_claims;
    SetOnceSlot<registry::RegistryRef> m_registry {};
    SetOnceSlot<std::shared_ptr<bus::LiveSessionMap>> m_live_sessions {};
    SetOnceSlot<std::shared_ptr<zerudur_core::run::WorktreeSnapshotter>> m_snapshotter {};
    SetOnceSlot<SchedulingServices> m_scheduling {};
    SetOnceSlot<DisplayFirehose> m_live_display {};
    SetOnceSlot<std::shared_ptr<SessionTailLauncher>> m_tail_launcher {};
};

} // namespace zerudur_runtime::factory
