#include "platform/cause.h"

#include "platform/try.h"

#include <stdexcept>
#include <string>

namespace platform {

Cause make_cause(std::string text, Cause next)
{
    return std::make_shared<const CauseNode>(CauseNode{std::move(text), std::move(next)});
}

std::string render_chain(std::string_view message, const Cause& cause)
{
    std::string line(message);
    for (const CauseNode* node = cause.get(); node != nullptr; node = node->next.get()) {
        if (node->text.empty() || line.find(node->text) != std::string::npos)
            continue;
        line += ": ";
        line += node->text;
    }
    return line;
}

void panic(std::string_view message, std::source_location where)
{
    throw std::logic_error(std::string(message) + " at " + where.file_name() + ":" + std::to_string(where.line()));
}

} // namespace platform
