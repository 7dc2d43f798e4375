#include "schema/samples.h"

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_tool()
{
    Digest32 digest {};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 7 + 3);
    OffloadRef offload { "blake3-" + std::string(64, 'a'), 18446744073709551615ULL, "head[preview-truncated]" };
    JsonValue args = JsonValue::Object { { "command", "ls -la" }, { "timeout", 120 }, { "flags", JsonValue::Array { true, false } } };
    return {
        ToolUseAppended { "Bash", "call_1", args },
        ToolUseAppended { "mcp__server__tool", "call_2", JsonValue("just a string") },
        ToolResultAppended { 7, "ok output", ToolStatus { ToolStatus::Ok {} } },
        ToolResultAppended { 8, "", ToolStatus { ToolStatus::Failed { "permission_denied" } } },
        ToolResultOffloaded { 9, offload, ToolStatus { ToolStatus::Ok {} }, "head" },
        FileChanged { "src/main.cpp", Digest32 {}, digest, FileChangeKind::Created },
        FileChanged { "src/old.cpp", Digest32 {}, Digest32 {}, FileChangeKind::Removed },
        FileFreed { "src/main.cpp" },
        ClaimContended { "src/main.cpp", "implementer-0190f3a2-7b1c-7d4e-8f00-123456789abc" },
        ProjectFileRestored { "tree-1", {}, true },
        ProjectFileRestored { "tree-2", { "a.txt", "b/c.txt" }, false },
    };
}

} // namespace zerudur_events::schema::test
