// A real coordinator registry over a temporary data folder, with no projects and no launcher, whose
// live sessions' queues the test reads and whose dormant entries the test places directly.
#pragma once

#include "platform_test/temp_dir.h"
#include "zerudur_core/ingress/session_ingress.h"
#include "zerudur_runtime/registry/registry.h"

#include <map>
#include <string>
#include <vector>

namespace vudivir_iduz::test_support {

class NoProjects final : public zerudur_runtime::registry::ProjectAuthority {
public:
    std::optional<zerudur_runtime::registry::ProjectEntry> project(const zerudur_runtime::registry::ProjectId&) const override
    {
        return std::nullopt;
    }
    std::vector<zerudur_runtime::registry::ProjectEntry> projects() const override { return {}; }
};

struct LiveRegistry {
    platform_test::TempDir dir;
    zerudur_runtime::registry::OwnedRegistry owned = zerudur_runtime::registry::StandardCoordinatorRegistry::create(
        {std::make_shared<NoProjects>(), dir.path(), zerudur_runtime::registry::RegistryConfig::standard(), {}, {}});
    std::map<std::string, zerudur_core::ingress::SessionIngress> queues;

    void add_live(const std::string& handle)
    {
        auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
        zerudur_runtime::registry::LiveEntry entry {.inbound = sender};
        entry.summary.handle = handle;
        entry.summary.name = handle;
        entry.ingress_shared = ingress.shared();
        entry.ingress_shared->mark_idle();
        owned->with_roster([&](zerudur_runtime::registry::Roster& roster) { roster.live.insert_or_assign(handle, std::move(entry)); });
        queues.emplace(handle, std::move(ingress));
    }
    void add_dormant(const std::string& handle)
    {
        zerudur_runtime::registry::DormantEntry entry {};
        entry.summary.handle = handle;
        entry.summary.name = handle;
        owned->with_roster([&](zerudur_runtime::registry::Roster& roster) { roster.dormant.insert_or_assign(handle, std::move(entry)); });
    }
    std::vector<zerudur_core::ingress::IngressItem> received(const std::string& handle) { return queues.at(handle).take_all(); }
};

} // namespace vudivir_iduz::test_support
