// `SendMessage` and `Ack`: one tool type registered twice over the session's `BusSender`.
//
// `SendMessage` sends a directed message, a broadcast or a message for the operator; `Ack`
// acknowledges one inbound message without a body. The tools check the model's arguments, decide who
// may address the operator, correlate replies with the inbox, and build the message; everything the
// bus does with an appended record is the `BusSender`'s. A call appends at most one record, and a
// refusal or an argument error appends nothing. Both faces report the session-control subject, so
// operator rules allow or deny them only as a whole.
#pragma once

#include "vaziror_ururu/collab/bus_sender.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace vaziror_ururu::collab {

class BusMessageTool final : public Tool {
public:
    // Both faces of one session are built over the same sender.
    [[nodiscard]] static std::shared_ptr<const BusMessageTool> new_send(std::shared_ptr<BusSender> bus);
    [[nodiscard]] static std::shared_ptr<const BusMessageTool> new_ack(std::shared_ptr<BusSender> bus);

    BusMessageTool(std::shared_ptr<BusSender> bus, bool is_ack);
    ~BusMessageTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] PermissionSubject permission_subject(const nlohmann::json& arguments) const override;
    // Reads nothing from the context and does not watch the token: the only wait is the append,
    // which either lands or not.
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

    [[nodiscard]] bool is_ack() const { return m_is_ack; }

private:
    [[nodiscard]] ToolResult send(const nlohmann::json& arguments) const;
    [[nodiscard]] ToolResult acknowledge(const nlohmann::json& arguments) const;

    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<BusSender> m_bus;
    bool m_is_ack = false;
};

} // namespace vaziror_ururu::collab
