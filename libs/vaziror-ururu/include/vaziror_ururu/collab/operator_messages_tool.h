// `GetOperatorMessages`: lets an agent re-read what the operator actually said (prompts and answers
// to questions) within the scope the factory fixed for its session, before relying on it.
//
// The tool parses the window and the count, runs the session's `OperatorRecordReader` on the
// session's blocking pool and renders the entries as a quoted transcript. Any log of the scope that
// cannot be read completely fails the whole call: the tool promises the complete record of the
// window, never a partial one. Stateless beyond its shared handles; any thread.
#pragma once

#include "vaziror_ururu/collab/directory.h"
#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class BlockingPool;
}

namespace vaziror_ururu::collab {

inline constexpr std::uint64_t kDefaultOperatorCount = 10;
inline constexpr std::uint64_t kMaxOperatorCount = 100;

// `since` and `until` of the arguments as a window, or the refusal text naming `tool`.
[[nodiscard]] std::expected<TimeWindow, std::string> parse_time_window(const nlohmann::json& arguments, std::string_view tool);
// "YYYY-MM-DDTHH:MM:SSZ" as epoch microseconds; none for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);
// The result text of a lookup's entries, in the order given.
[[nodiscard]] std::string render_operator_entries(const std::vector<OperatorEntry>& entries);

class GetOperatorMessagesTool final : public Tool {
public:
    [[nodiscard]] static std::shared_ptr<const GetOperatorMessagesTool> create(std::shared_ptr<const OperatorRecordReader> reader,
                                                                               std::shared_ptr<platform::BlockingPool> pool);
    GetOperatorMessagesTool(std::shared_ptr<const OperatorRecordReader> reader, std::shared_ptr<platform::BlockingPool> pool);
    ~GetOperatorMessagesTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
    std::shared_ptr<const OperatorRecordReader> m_reader;
    std::shared_ptr<platform::BlockingPool> m_pool;
};

} // namespace vaziror_ururu::collab
