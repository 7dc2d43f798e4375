// What Read, Edit and Write share beyond the Tool interface: a fixed name and description, and an
// input schema built once by the constructor and owned for the tool's whole life. Each tool then
// only declares what differs: its permission subject and what it does.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace vaziror_ururu::files {

class FileTool : public Tool {
public:
    ~FileTool() override;

    [[nodiscard]] std::string_view name() const final { return m_name; }
    [[nodiscard]] std::string_view description() const final { return m_description; }
    [[nodiscard]] const nlohmann::json& input_schema() const final { return *m_schema; }

protected:
    // `name` and `description` are kept as views: the tools pass constants that outlive them.
    FileTool(std::string_view name, std::string_view description, nlohmann::json schema);

private:
    std::string_view m_name;
    std::string_view m_description;
    std::unique_ptr<const nlohmann::json> m_schema;
};

} // namespace vaziror_ururu::files
