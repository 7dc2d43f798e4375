// `InspectLog`: reads back past events of an event log — the caller's own by default (what a
// compaction took out of view), or, within the caller's inspection scope, the log of one other
// session or of up to eight at once — as a labelled list of the latest entries of chosen categories,
// or, with a `pattern`, as a search over what the history actually said.
//
// The tool is read-only. It reads on the session's blocking pool, one blocking step per call, logs one
// after another in handle order, and never appends anywhere. Who may be read is the runtime's
// `CrossLogInspector`, fixed to the caller's scope when the factory builds the session's tools: a
// handle from the model is parsed before it names a folder, and an out-of-scope handle is refused
// with the inspector's own text. Stateless beyond its shared handles; any thread.
#pragma once

#include "vaziror_ururu/tool.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class BlockingPool;
}

namespace zerudur_events::reader {
class EventReader;
}

namespace vaziror_ururu::collab {

// The categories of history, in the order of a unified timeline and of their listing.
enum class LogCategory : std::uint8_t { UserMessages, Messages, AssistantText, Thinking, Tools, Memories, Todos, Files, WebSearches, Nudges };

inline constexpr std::size_t kLogCategoryCount = 10;
inline constexpr std::size_t kMaxInspectedLogs = 8;

[[nodiscard]] std::string_view category_name(LogCategory category);

// A log opened for reading: one connection (each query takes `lock` when it is set) and the log's
// folder, which holds its offloaded results (none: offloaded bodies count as no longer retained).
struct InspectableLog {
    std::shared_ptr<std::mutex> lock {};
    std::shared_ptr<zerudur_events::reader::EventReader> reader {};
    std::optional<std::filesystem::path> offload_dir {};
};

// Opens another session's log for the caller, within the caller's inspection scope; the refusal text
// otherwise ("'x' is not a session handle", "no session x to inspect", "x is outside your inspection
// scope"). Blocks on disk; called on the blocking pool.
class CrossLogInspector {
public:
    virtual ~CrossLogInspector() = default;
    [[nodiscard]] virtual std::expected<InspectableLog, std::string> open_log(std::string_view handle) const = 0;
};

// Where the caller's own log lives; the tool opens its own read connection per call.
struct OwnLog {
    std::filesystem::path events_db {};
    std::filesystem::path folder {}; // the task folder: its offloaded results
};

class InspectLogTool final : public Tool {
public:
    // `own` absent: the caller's own log cannot be read; `inspector` absent: no other log can.
    [[nodiscard]] static std::shared_ptr<const InspectLogTool> create(std::optional<OwnLog> own, std::shared_ptr<const CrossLogInspector> inspector,
                                                                      std::shared_ptr<platform::BlockingPool> pool);
    InspectLogTool(std::optional<OwnLog> own, std::shared_ptr<const CrossLogInspector> inspector, std::shared_ptr<platform::BlockingPool> pool);
    ~InspectLogTool() override;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] const nlohmann::json& input_schema() const override { return *m_schema; }
    [[nodiscard]] ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                     const platform::CancellationToken& cancel) const override;

private:
    std::unique_ptr<const nlohmann::json> m_schema;
    std::optional<OwnLog> m_own;
    std::shared_ptr<const CrossLogInspector> m_inspector;
    std::shared_ptr<platform::BlockingPool> m_pool;
};

} // namespace vaziror_ururu::collab
