// A registry over a temporary data folder with a project authority that knows two projects (one
// active, one archived) and no launcher, and helpers that put sessions straight into the roster.
// Shared by the registry's tests that work on the tables rather than through stand-ups.
#pragma once

#include "zerudur_runtime/registry/registry.h"

#include "platform_test/temp_dir.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <gtest/gtest.h>

#include <map>

namespace zerudur_runtime::registry::roster_fixture {

inline ProjectId project_id(std::uint8_t last)
{
    platform::Uuid uuid {};
    uuid.bytes[15] = last;
    return ProjectId {uuid};
}

inline const ProjectId kP = project_id(1);
inline const ProjectId kQ = project_id(2);

class FakeAuthority final : public ProjectAuthority {
public:
    std::map<ProjectId, ProjectEntry> entries;
    std::optional<ProjectEntry> project(const ProjectId& id) const override
    {
        if (auto it = entries.find(id); it != entries.end())
            return it->second;
        return std::nullopt;
    }
    std::vector<ProjectEntry> projects() const override
    {
        std::vector<ProjectEntry> all;
        for (const auto& [id, entry] : entries)
            all.push_back(entry);
        return all;
    }
};

inline SessionSummary summary(std::string handle, std::optional<std::string> parent = std::nullopt,
                              std::optional<ProjectId> project = kP,
                              std::optional<zerudur_events::schema::AgentRole> role = zerudur_events::schema::AgentRole::Implementer)
{
    SessionSummary s;
    s.name = handle;
    s.handle = std::move(handle);
    s.parent = std::move(parent);
    s.project = project;
    s.role = role;
    return s;
}

inline LiveEntry live_entry(SessionSummary s)
{
    auto [sender, ingress] = zerudur_core::ingress::SessionIngress::create();
    LiveEntry entry {.inbound = sender};
    entry.summary = std::move(s);
    entry.ingress_shared = std::make_shared<zerudur_core::ingress::IngressShared>();
    entry.ingress_shared->mark_idle();
    return entry;
}

struct Fixture {
    platform_test::TempDir dir;
    std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
    OwnedRegistry registry;

    explicit Fixture(std::vector<FoundOrchestrator> orchestrators = {}, std::vector<FoundSession> dormant = {})
    {
        authority->entries[kP] = {kP, "Alpha", "/src/alpha", ProjectStatus::Active};
        authority->entries[kQ] = {kQ, "Beta", "/src/beta", ProjectStatus::Archived};
        registry = StandardCoordinatorRegistry::create({authority, dir.path(), RegistryConfig::standard(),
                                                        std::move(orchestrators), std::move(dormant)});
    }
    void add_live(SessionSummary s)
    {
        auto handle = s.handle;
        registry->with_roster([&](Roster& r) { r.live.insert_or_assign(handle, live_entry(std::move(s))); });
    }
    void add_dormant(SessionSummary s)
    {
        auto handle = s.handle;
        registry->with_roster([&](Roster& r) { r.dormant.insert_or_assign(handle, DormantEntry {std::move(s), "/w", {}}); });
    }
    std::vector<zerudur_events::reader::StoredEvent> global_rows()
    {
        auto reader = zerudur_events::reader::EventReader::open(zerudur_events::store::global_log_path(dir.path()));
        EXPECT_TRUE(reader.has_value());
        return reader ? reader->all_events().value() : std::vector<zerudur_events::reader::StoredEvent> {};
    }
};

} // namespace zerudur_runtime::registry::roster_fixture
