#include "schema/samples.h"

#include <limits>

namespace zerudur_events::schema::test {

std::vector<EventPayload> sample_payloads_memory()
{
    Digest32 digest {};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(i * 11);
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    RecalledHit short_hit { 7, "the build uses ninja", "short", "project:p1", std::nullopt, "implementer", std::nullopt, "text", 1700000000000000 };
    RecalledHit long_hit { kMax, "multi\nline", "long", "user", "rule", "consolidator", "operator:desktop", "text", kMin };
    return {
        MemoryAppended { 1, digest, "project:p1", "text", "implementer-0190f3a2-7b1c-7d4e-8f00-123456789abc", "task-0190f3a2-7b1c-7d4e-8f00-123456789abc", 12 },
        MemoryAppended { kMin, Digest32 {}, "user", "text", "s", std::nullopt, std::nullopt },
        MemoryRecallPerformed { digest, { 3, -1, kMax }, "project:p1", "e1", "r1", false, RecallTimings { 1, 2, 3, 0, 5, 4294967295U } },
        MemoryRecallPerformed { digest, {}, "user", "e2", "r2", true, std::nullopt },
        ConsolidationRequested { ConsolidationKind::Pre, "project:p1", "claim-1" },
        ConsolidationRequested { ConsolidationKind::Final, "project:p1", std::nullopt },
        PreConsolidatorClaimed { "claim-1", "worker-1", 10, 10 },
        ConsolidationDraftEmitted { "draft-1", "claim-1", "fact", "project:p1", digest },
        ConsolidationFinalized { "drain-1", 0, 4294967295U, "c9" },
        ConsolidationAborted { "claim-1", std::nullopt, "model refused" },
        ConsolidationAborted { std::nullopt, std::nullopt, "" },
        OperatorMemoryAuthored { 42, "role:leader", "procedural", digest },
        MemoryRecalled { { "## Recalled memories\n- the build uses ninja" }, { short_hit, long_hit } },
        MemoryRecalled { {}, {} },
    };
}

} // namespace zerudur_events::schema::test
