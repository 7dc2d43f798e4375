// The host's side of memory consolidation: the consolidator dispatch every session run and the
// memory tail start ticks through, the project purge the registry's delete runs, the session purge
// a conversation's deletion runs, and the recovery of interrupted consolidation at boot.
//
// Built once at boot from the opened memory store, the router and the data folder. The dispatch
// owns its ticks and joins them when the last holder lets it go; every tick's model is the router's
// consolidator role, its embeddings go through the router's embedding call.
#pragma once

#include "zerudur_runtime/factory/session_runner.h"
#include "zerudur_runtime/registry/registry.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zerudur_memory::store {
class MemoryStore;
}
namespace zerudur_router::router {
class Router;
}

namespace vudivir_iduz::memory_consolidation {

struct ConsolidationServices {
    std::shared_ptr<zerudur_runtime::factory::ConsolidatorDispatch> dispatch {};
    std::shared_ptr<zerudur_runtime::registry::ProjectMemoryPurge> purge {};
};

[[nodiscard]] ConsolidationServices make_consolidation_services(std::shared_ptr<zerudur_memory::store::MemoryStore> store,
    std::shared_ptr<zerudur_router::router::Router> router, const std::filesystem::path& data_dir);

// Runs the consolidation recovery once and logs its report; never fails the boot.
void recover_consolidation_at_boot(zerudur_memory::store::MemoryStore& store, const std::filesystem::path& data_dir);

// Forgets a deleted conversation's session in memory (its short rows, drafts, temps and facts);
// the error's display text on failure.
[[nodiscard]] std::expected<void, std::string> purge_session_memory(zerudur_memory::store::MemoryStore& store, std::string_view session_id);

} // namespace vudivir_iduz::memory_consolidation
