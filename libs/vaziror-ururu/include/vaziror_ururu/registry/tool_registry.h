// The per-session set of tools through which the run loop lists tools to the model and dispatches
// the model's calls.
//
// The session factory builds one registry per session (registering tools and filling the names the
// session may use) and never changes it afterwards; the run loop then holds it behind
// `ToolDispatch` and may call it from several threads at once, which is safe because nothing in it
// changes after assembly. A registered tool whose name is not enabled is neither listed nor callable.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::registry {

// What the model is told about one tool.
struct ToolDefinition {
    std::string name {};
    std::string description {};
    std::string input_schema {}; // compact JSON text of the tool's schema, keys in byte order
    bool operator==(const ToolDefinition&) const = default;
};

// The registry's face towards the run loop.
class ToolDispatch {
public:
    virtual ~ToolDispatch() = default;
    // In the caller's order; names that are not enabled or not registered are skipped.
    [[nodiscard]] virtual std::vector<ToolDefinition> definitions(const std::vector<std::string>& names) const = 0;
    [[nodiscard]] virtual bool has_tool(std::string_view name) const = 0;
    // Answers only tools of connected servers; built-in names give nothing.
    [[nodiscard]] virtual std::optional<ToolDefinition> definition(std::string_view name) const = 0;
    [[nodiscard]] virtual PermissionSubject permission_subject(std::string_view name,
                                                               const nlohmann::json& arguments) const
        = 0;
    // Blocks until the call ends (see Tool::execute).
    [[nodiscard]] virtual ToolResult call(std::string_view name, const nlohmann::json& arguments,
                                          const ToolContext& context, const platform::CancellationToken& cancel) const
        = 0;
};

class ToolRegistry final : public ToolDispatch {
public:
    // No tools and nothing enabled.
    ToolRegistry() = default;
    ToolRegistry(const ToolRegistry&) = delete;
    ToolRegistry& operator=(const ToolRegistry&) = delete;
    ToolRegistry(ToolRegistry&&) noexcept = default;
    ToolRegistry& operator=(ToolRegistry&&) noexcept = default;
    ~ToolRegistry() override = default;

    // Inserts the tool under its own name; a tool already there under that name is released.
    [[nodiscard]] ToolRegistry register_tool(std::shared_ptr<const Tool> tool) &&;
    // The names the session may see and call.
    [[nodiscard]] ToolRegistry with_enabled(std::set<std::string, std::less<>> names) &&;

    [[nodiscard]] std::vector<ToolDefinition> definitions(const std::vector<std::string>& names) const override;
    [[nodiscard]] bool has_tool(std::string_view name) const override;
    [[nodiscard]] std::optional<ToolDefinition> definition(std::string_view name) const override;
    [[nodiscard]] PermissionSubject permission_subject(std::string_view name,
                                                       const nlohmann::json& arguments) const override;
    [[nodiscard]] ToolResult call(std::string_view name, const nlohmann::json& arguments, const ToolContext& context,
                                  const platform::CancellationToken& cancel) const override;

    [[nodiscard]] const std::set<std::string, std::less<>>& enabled() const { return m_enabled; }
    [[nodiscard]] std::shared_ptr<const Tool> find(std::string_view name) const;

private:
    std::map<std::string, std::shared_ptr<const Tool>, std::less<>> m_tools;
    std::set<std::string, std::less<>> m_enabled;
};

} // namespace vaziror_ururu::registry
