// Who produced an input or an event: the operator, an agent or the zerudur itself; the role
// vocabularies those statements use; and the readable handles of agents.
//
// A `PromptSource` has three renderings the rest of the system relies on: the actor id (one line of
// text stored with every event and in the memory projection), the JSON form inside payloads, and the
// label shown to people and models. Role names have two spellings that are never mixed: kebab-case
// slugs in texts, upper camel case JSON names in payloads. All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zerudur_events::schema {

// Stored by JSON name; the order is the order of decode errors: never renumber or reorder.
enum class SenderRole : std::uint8_t { Orchestrator, Leader, Planner, Worker, Operator, Tav };

enum class ZerudurReason : std::uint8_t {
    Interrupt,
    Mail,
    ClaimGranted,
    ClaimContended,
    BackgroundComplete,
    FinalReport,
    Resume,
    Observation,
    CompactionDue,
    ScheduledWakeup,
    CronDue,
    MonitorEvent,
    WorkflowDrive,
    EscalationNotice,
    QuestionTimeout,
};

// The 31 built-in agent roles. The root assistant ("tav") is not one of them.
enum class AgentRole : std::uint8_t {
    Orchestrator,
    Leader,
    Designer,
    Planner,
    Implementer,
    Auditor,
    Inspector,
    Tester,
    Documenter,
    UiDesigner,
    Verifier,
    PlanVerifierGaps,
    PlanVerifierScopeCreep,
    DesignVerifierGaps,
    DesignVerifierScopeCreep,
    Explorer,
    AuditRunner,
    CheapCoder,
    Adjudicator,
    WorkflowReviewer,
    Researcher,
    DesignReviewer,
    PlanReviewerOverengineering,
    PlanReviewerGaps,
    PlanReviewerContracts,
    PlanReviewerIndustryStandards,
    PartyPooper,
    Detective,
    BugHunter,
    Observer,
    AllRounder,
};

inline constexpr std::size_t kSenderRoleCount = 6;
inline constexpr std::size_t kZerudurReasonCount = 15;
inline constexpr std::size_t kAgentRoleCount = 31;

// Slugs ("orchestrator", "claim-granted", "ui-designer") and JSON names ("Orchestrator",
// "ClaimGranted", "UiDesigner").
[[nodiscard]] std::string_view slug(SenderRole role);
[[nodiscard]] std::string_view slug(ZerudurReason reason);
[[nodiscard]] std::string_view slug(AgentRole role);
[[nodiscard]] std::string_view json_name(SenderRole role);
[[nodiscard]] std::string_view json_name(ZerudurReason reason);
[[nodiscard]] std::string_view json_name(AgentRole role);

// Exact, case-sensitive matches against the slugs; nothing for any other text.
[[nodiscard]] std::optional<SenderRole> sender_role_from_slug(std::string_view text);
[[nodiscard]] std::optional<ZerudurReason> zerudur_reason_from_slug(std::string_view text);
[[nodiscard]] std::optional<AgentRole> agent_role_from_slug(std::string_view text);

// True for "tav" and for the 31 built-in slugs.
[[nodiscard]] bool is_agent_role_slug(std::string_view text);
// What `is_agent_role_slug` accepts, plus "operator" and "worker": the role names an agent
// definition file may list.
[[nodiscard]] bool is_role_name(std::string_view text);

// The channel name of prompts typed in the desktop window; labels show it as "desktop".
inline constexpr std::string_view kDesktopChannel = "desktop";

struct PromptSource {
    struct Operator {
        std::string channel;
        friend bool operator==(const Operator&, const Operator&) = default;
    };
    struct Agent {
        std::string handle;
        SenderRole role = SenderRole::Worker;
        friend bool operator==(const Agent&, const Agent&) = default;
    };
    struct Zerudur {
        ZerudurReason reason = ZerudurReason::Interrupt;
        std::optional<std::string> accountable_agent;
        friend bool operator==(const Zerudur&, const Zerudur&) = default;
    };

    std::variant<Operator, Agent, Zerudur> value;

    // "operator:<channel>", "agent:<handle>:<role slug>", "zerudur:<reason slug>[:for:<agent>]".
    [[nodiscard]] std::string to_actor_id() const;
    // The inverse of `to_actor_id` for the texts of its grammar; nothing for any other text.
    [[nodiscard]] static std::optional<PromptSource> parse_actor_id(std::string_view text);
    // "<handle> (<role>)", "operator (<channel>)", "zerudur (<reason>[, for <agent>])".
    [[nodiscard]] std::string label() const;
    // "From: " and the label: the sender line put in front of injected prompts and agent mail.
    [[nodiscard]] std::string from_line() const;

    friend bool operator==(const PromptSource&, const PromptSource&) = default;
};

// The label of a stored actor id, or the text unchanged when it is not an actor id.
[[nodiscard]] std::string actor_label(std::string_view actor_id);

// The 130 first names handles are made from. The order is part of the format: a handle once shown
// must come out the same for the same input.
extern const std::array<std::string_view, 130> kHandleNames;

// A readable, stable display name for an agent ("esme-11030") derived by 64-bit FNV-1a from the whole
// text of its session id. Not unique: never use it as a key.
[[nodiscard]] std::string derive_agent_handle(std::string_view session_id);

} // namespace zerudur_events::schema
