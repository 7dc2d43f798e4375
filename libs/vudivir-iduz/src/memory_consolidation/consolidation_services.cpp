#include "memory_consolidation/consolidation_services.h"

#include "zerudur_memory/consolidator/recovery.h"
#include "zerudur_memory/consolidator/tick.h"
#include "zerudur_memory/writer.h"

#include "zerudur_router/router/router.h"
#include "zerudur_router/router/router_model.h"

#include "platform/time.h"

namespace vudivir_iduz::memory_consolidation {

namespace {

namespace consolidator = zerudur_memory::consolidator;

class HostConsolidatorDispatch final : public zerudur_runtime::factory::ConsolidatorDispatch {
public:
    explicit HostConsolidatorDispatch(consolidator::TickContext context)
        : m_dispatcher(std::move(context))
    {
    }
    void start_tick(std::string project_scope) override { m_dispatcher.start_tick(std::move(project_scope)); }

private:
    consolidator::ConsolidatorDispatcher m_dispatcher;
};

class StoreProjectMemoryPurge final : public zerudur_runtime::registry::ProjectMemoryPurge {
public:
    explicit StoreProjectMemoryPurge(std::shared_ptr<zerudur_memory::store::MemoryStore> store)
        : m_store(std::move(store))
    {
    }
    std::expected<void, std::string> purge_project_memories(std::string_view memory_scope, const std::vector<std::string>& session_ids) override
    {
        auto purged = consolidator::purge_project(*m_store, memory_scope, session_ids);
        if (!purged)
            return std::unexpected(purged.error().to_string());
        return {};
    }

private:
    std::shared_ptr<zerudur_memory::store::MemoryStore> m_store;
};

} // namespace

ConsolidationServices make_consolidation_services(std::shared_ptr<zerudur_memory::store::MemoryStore> store,
    std::shared_ptr<zerudur_router::router::Router> router, const std::filesystem::path& data_dir)
{
    consolidator::TickContext context {
        .store = store,
        .archive_folder = consolidator::memory_archive_path(data_dir),
        .model = [router](std::string_view scope) -> std::unique_ptr<zerudur_core::model::ModelCalls> {
            return std::make_unique<zerudur_router::router::RouterModel>(router, "consolidator:" + std::string(scope), zerudur_memory::writer::project_of_scope(scope),
                redozuv_ivadidad::ModelRole::Consolidator, std::nullopt);
        },
        // The passes offer only their submit tools (and the memory search tools once they exist), which
        // touch no file and run no command: there is nothing for the gate to judge yet.
        .gate = nullptr,
        .embed = [router](const std::vector<std::string>& texts, std::string_view actor, std::optional<zerudur_events::ProjectId> project)
            -> std::expected<std::vector<consolidator::KeptVector>, std::string> {
            auto embedded = zerudur_memory::writer::embed_texts(*router, actor, project, texts);
            if (!embedded)
                return std::unexpected(embedded.error().to_string());
            std::vector<consolidator::KeptVector> vectors;
            for (auto& vector : embedded->vectors)
                vectors.push_back(std::move(vector));
            return vectors;
        },
        .append = {},
        .agent_names = {},
        .extra_tools = {},
        .tool_context = { .cwd = data_dir },
        .clock = [] { return platform::now_epoch_micros(); },
    };
    return ConsolidationServices {
        .dispatch = std::make_shared<HostConsolidatorDispatch>(std::move(context)),
        .purge = std::make_shared<StoreProjectMemoryPurge>(std::move(store)),
    };
}

void recover_consolidation_at_boot(zerudur_memory::store::MemoryStore& store, const std::filesystem::path& data_dir)
{
    consolidator::log_recovery_outcome(
        consolidator::recover_consolidation(store, consolidator::memory_archive_path(data_dir), platform::now_epoch_micros()));
}

std::expected<void, std::string> purge_session_memory(zerudur_memory::store::MemoryStore& store, std::string_view session_id)
{
    auto purged = consolidator::purge_session(store, session_id);
    if (!purged)
        return std::unexpected(purged.error().to_string());
    return {};
}

} // namespace vudivir_iduz::memory_consolidation
