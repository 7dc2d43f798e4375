// `Nudge`: the observer's steering tool. It records the observer's verdict on a drift it suspects in
// one agent of the group it watches and, when the group's gates allow, queues one advisory message
// for that agent, wrapped by the delivery side with a fixed prefix and a disclaimer that it carries
// no authority.
//
// The tool checks the arguments and renders the receipt; recording, the gates (a watched target, one
// nudge per target per window, the output cooldown) and the delivery are the `NudgePort`'s, which the
// runtime binds to the observer's group. Stateless beyond the shared port; any thread.
#pragma once

#include "vaziror_ururu/tool.h"
#include "zerudur_events/schema/escalation.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vaziror_ururu::collab {

using DriftKind = zerudur_events::schema::ObserverVerdictKind;

struct NudgeRequest {
    std::string target {};
    DriftKind kind = DriftKind::SelfMisalignment;
    std::string diagnosis {}; // recorded on the observer's own log; delivered to no one
    std::string body {};      // what the target reads
    bool urgent = false;      // may interrupt the target mid-stream
    bool operator==(const NudgeRequest&) const = default;
};

struct NudgeReceipt {
    std::uint64_t nudge_id = 0;           // the seq of the recorded verdict on the observer's log
    std::optional<std::string> refusal {}; // none: queued
    bool operator==(const NudgeReceipt&) const = default;
};

class NudgePort {
public:
    virtual ~NudgePort() = default;
    // Records the verdict, then queues the nudge or names the gate that refused it; an error text when
    // the verdict could not be recorded. Blocks for the verdict's append.
    [[nodiscard]] virtual std::expected<NudgeReceipt, std::string> submit(NudgeRequest request) const = 0;
};

// The kind a nudge may claim, by its snake-case name; none for any other text.
[[nodiscard]] std::optional<DriftKind> nudge_kind_from_name(std::string_view name);

class NudgeTool final : public Tool {
public:
    [[nodiscard]] static std::shared_ptr<const NudgeTool> create(std::shared_ptr<const NudgePort> port);
    explicit NudgeTool(std::shared_ptr<const NudgePort> port);
    ~NudgeTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<const NudgePort> m_port;
};

} // namespace vaziror_ururu::collab
