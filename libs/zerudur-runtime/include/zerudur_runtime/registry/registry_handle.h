// The registry-backed services that a supervisor's tools act on other sessions through: the peer
// driver of `DrivePeer`, the Leader despawner of `DespawnLeader`, the ruling service of `RuleAgent`
// and the relay of an adjudicator's ruling.
//
// Each service is a `RegistryHandle`: the handle of the session it was made for and a weak reference
// to the coordinator registry. An operation upgrades the reference, performs one registry operation
// on behalf of the bound session and lets the reference go, so a service never keeps the registry
// alive; once the registry is gone, every operation answers with the shut-down text (or the
// registry's `Closed` error carrying the bound handle) and never reaches anything. The registry's
// own refusals pass through, worded for the model that asked. Operations run on the calling tool's
// thread and block while the registry resumes a dormant target; they take no lock of their own.
#pragma once

#include "zerudur_events/schema/payload.h"
#include "zerudur_runtime/registry/errors.h"
#include "zerudur_runtime/registry/registry_ref.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zerudur_runtime::registry {

enum class DriveMode : std::uint8_t;

inline constexpr std::string_view kRegistryShutDownText = "the coordinator registry has shut down";

class RegistryHandle {
public:
    RegistryHandle(std::string bound, RegistryRef registry)
        : m_bound(std::move(bound))
        , m_registry(std::move(registry))
    {
    }

    [[nodiscard]] const std::string& bound() const { return m_bound; }

protected:
    [[nodiscard]] std::shared_ptr<StandardCoordinatorRegistry> upgrade() const { return m_registry.lock(); }
    [[nodiscard]] const RegistryRef& registry() const { return m_registry; }

private:
    std::string m_bound;
    RegistryRef m_registry;
};

// What a tool hands the model: the success text, or the refusal text.
using ServiceAnswer = std::expected<std::string, std::string>;

// The owner-bound driver a Leader's run (peer mode) and an Orchestrator's run (all-rounder mode)
// hand to `DrivePeer`. A Leader's driver reaches its designer, planner, implementer, auditor,
// documenter and ui-designer peers; an Orchestrator's only its all-rounders.
class RegistryPeerDriver final : public RegistryHandle {
public:
    RegistryPeerDriver(std::string supervisor, RegistryRef registry, DriveMode mode);

    [[nodiscard]] bool drives_all_rounders() const;
    // Stands a teammate up beneath the supervisor (in its project) and delivers its mission: the
    // mission lands on the new peer's log before the peer is woken.
    [[nodiscard]] ServiceAnswer spawn(zerudur_events::schema::AgentRole role, std::string mission) const;
    [[nodiscard]] ServiceAnswer prompt(std::string_view peer, std::string instruction) const;
    [[nodiscard]] ServiceAnswer interrupt(std::string_view peer, std::string redirection) const;
    [[nodiscard]] ServiceAnswer rule(std::string_view peer, std::string rationale, bool abort, std::int64_t escalation_seq) const;
    [[nodiscard]] ServiceAnswer despawn(std::string_view peer, std::string_view reason) const;

private:
    [[nodiscard]] std::string_view noun() const;
    [[nodiscard]] std::string refusal(std::string_view peer, const RegistryError& error) const;

    DriveMode m_mode;
};

// The Orchestrator's teardown of one of the Leaders it stood up, with the Leader's whole subtree.
class RegistryLeaderDespawner final : public RegistryHandle {
public:
    using RegistryHandle::RegistryHandle;
    [[nodiscard]] ServiceAnswer despawn_leader(std::string_view leader, std::string_view reason) const;
};

// Which supervisor a ruling service speaks for: only the not-found refusal differs.
enum class RulerKind : std::uint8_t { Leader = 0, Orchestrator = 1 };

// `RuleAgent`'s service: a ruling on an escalation filed anywhere in the supervisor's subtree.
class RegistryRulingService final : public RegistryHandle {
public:
    RegistryRulingService(std::string supervisor, RegistryRef registry, RulerKind kind)
        : RegistryHandle(std::move(supervisor), std::move(registry))
        , m_kind(kind)
    {
    }
    [[nodiscard]] ServiceAnswer rule(std::string_view target, bool abort, std::int64_t escalation_seq, std::string rationale) const;

private:
    RulerKind m_kind;
};

// Forwards an adjudicator's ruling to the bound supervisor's current inspector, or to the supervisor
// itself: the notice is appended to the recipient's own log, then the recipient is woken.
class RegistryRulingRelay final : public RegistryHandle {
public:
    using RegistryHandle::RegistryHandle;
    // The inspector that took the notice; none when no inspector stands beneath the supervisor.
    [[nodiscard]] std::expected<std::optional<std::string>, RegistryError> notify_inspector(std::string notice) const;
    [[nodiscard]] std::expected<void, RegistryError> notify_supervisor(std::string notice) const;
};

// The registry-backed services of one supervisor, made together by its run.
struct RegistryToolServices {
    std::shared_ptr<const RegistryPeerDriver> peer_driver;
    std::shared_ptr<const RegistryLeaderDespawner> leader_despawner; // Orchestrators only
    std::shared_ptr<const RegistryRulingService> ruling;
    std::shared_ptr<const RegistryRulingRelay> ruling_relay;
};

// A Leader's services (peer mode, no Leader despawner) or an Orchestrator's (all-rounder mode).
[[nodiscard]] RegistryToolServices make_registry_tool_services(std::string supervisor, RegistryRef registry, RulerKind kind);

} // namespace zerudur_runtime::registry
