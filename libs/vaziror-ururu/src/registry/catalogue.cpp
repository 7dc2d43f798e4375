#include "vaziror_ururu/registry/catalogue.h"

#include "vaziror_ururu/collab/ask_user_question_tool.h"
#include "collab/bus_message_tool.h"
#include "vaziror_ururu/exec/bash_tool.h"
#include "files/edit_tool.h"
#include "files/read_tool.h"
#include "files/write_tool.h"

#include <utility>

namespace vaziror_ururu::registry {

ToolRegistry new_standard_registry(exec::BackgroundJobs& jobs)
{
    return ToolRegistry {}
        .register_tool(files::ReadTool::create())
        .register_tool(files::WriteTool::create())
        .register_tool(files::EditTool::create())
        .register_tool(exec::BashTool::create(jobs));
}

ToolRegistry with_send_message(ToolRegistry registry, std::shared_ptr<collab::BusSender> bus)
{
    if (!bus)
        return registry;
    auto send = collab::BusMessageTool::new_send(bus);
    auto ack = collab::BusMessageTool::new_ack(std::move(bus));
    return std::move(registry).register_tool(std::move(send)).register_tool(std::move(ack));
}

ToolRegistry with_ask_user_question(ToolRegistry registry, bool enabled)
{
    if (!enabled)
        return registry;
    return std::move(registry).register_tool(collab::AskUserQuestionTool::create());
}

} // namespace vaziror_ururu::registry
