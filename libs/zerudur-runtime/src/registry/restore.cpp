// The boot restores: what the operator decided before the restart (pauses, archives, per-chat
// postures, session renames) and which wakes were owed, read back from the global decision log.
//
// None of them fails the boot. A missing log is the normal state of a fresh data directory and
// restores nothing silently; an unreadable one degrades each restore to its empty result with a
// warning that says what this boot runs without.
#include "zerudur_runtime/registry/registry.h"

#include "platform/log.h"
#include "zerudur_events/reader/event_reader.h"
#include "zerudur_events/store/scope.h"

#include <limits>
#include <system_error>

namespace zerudur_runtime::registry {

namespace schema = zerudur_events::schema;
using zerudur_events::reader::EventReader;
using zerudur_events::reader::StoredEvent;

namespace {

constexpr std::string_view kLogTarget = "zerudur_runtime::registry::restore";

struct RestoreTexts {
    std::string_view could_not_open;
    std::string_view could_not_read;
};

void warn(std::string_view message, std::string error)
{
    platform::log::warn(kLogTarget, message, {{"message", std::string(message)}, {"error", std::move(error)}});
}

// Opens a reader on the global decision log: none (silently) when the file does not exist, none with
// the "could not open" warning when it cannot be opened.
std::optional<EventReader> open_global_log(const std::filesystem::path& data_dir, const RestoreTexts& texts)
{
    const auto path = zerudur_events::store::global_log_path(data_dir);
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::status(path, error)) || error)
        return std::nullopt;
    auto reader = EventReader::open(path);
    if (!reader) {
        warn(texts.could_not_open, reader.error().to_string());
        return std::nullopt;
    }
    return std::move(*reader);
}

std::optional<std::vector<StoredEvent>> read_rows(EventReader& reader, std::string_view kind, std::string_view could_not_read)
{
    auto rows = reader.of_kind_in_range(kind, 0, std::numeric_limits<zerudur_events::EventSeq>::max());
    if (!rows) {
        warn(could_not_read, rows.error().to_string());
        return std::nullopt;
    }
    return std::move(*rows);
}

std::optional<std::vector<StoredEvent>> read_global_rows(const std::filesystem::path& data_dir, std::string_view kind,
                                                         const RestoreTexts& texts)
{
    auto reader = open_global_log(data_dir, texts);
    if (!reader)
        return std::nullopt;
    return read_rows(*reader, kind, texts.could_not_read);
}

PauseScope scope_of(const schema::PauseDecision& decision)
{
    if (decision.session)
        return PauseScope::of_session(*decision.session);
    if (decision.project) {
        if (decision.workflow)
            return PauseScope::of_workflow(*decision.workflow, *decision.project);
        return PauseScope::of_project(*decision.project);
    }
    return PauseScope::global();
}

} // namespace

void StandardCoordinatorRegistry::restore_pause_fence()
{
    constexpr RestoreTexts texts {
        "could not open the global decision log; the pause fence defaults open this boot",
        "could not read the global decision log; the pause fence defaults open this boot",
    };
    auto reader = open_global_log(m_data_dir, texts);
    if (!reader)
        return;
    auto decisions = read_rows(*reader, "pause.decision", texts.could_not_read);
    if (!decisions)
        return;
    std::vector<std::string> owed;
    if (auto snapshots = read_rows(*reader, "pause.parked_sessions",
                                   "could not read the owed-wake snapshots; resume will wake only what the rosters still name")) {
        // Only the newest snapshot counts: each one holds the whole set.
        if (!snapshots->empty()) {
            if (const auto* parked = std::get_if<schema::PauseParkedSessions>(&snapshots->back().payload.value))
                owed = parked->handles;
        }
    }
    reader.reset();

    auto view = with_roster([&](Roster& roster) {
        for (const auto& row : *decisions) {
            const auto* decision = std::get_if<schema::PauseDecision>(&row.payload.value);
            if (!decision)
                continue;
            if (decision->paused)
                record_pause(roster, scope_of(*decision));
            else
                record_resume(roster, scope_of(*decision));
        }
        roster.owed_wakes.clear();
        for (auto& handle : owed)
            roster.owed_wakes.insert_or_assign(std::move(handle), std::uint8_t {1});
        return build_pause_decision_view(roster);
    });
    (void)m_pause_changes.send(std::move(view));
}

std::set<SessionHandle> StandardCoordinatorRegistry::read_archived_sessions() const
{
    std::set<SessionHandle> archived;
    auto rows = read_global_rows(m_data_dir, "session.archived",
                                 {"could not open the global decision log; no session is archived this boot",
                                  "could not read the archived sessions; none is archived this boot"});
    if (!rows)
        return archived;
    for (const auto& row : *rows) {
        const auto* decision = std::get_if<schema::SessionArchived>(&row.payload.value);
        if (!decision)
            continue;
        if (decision->archived)
            archived.insert(decision->session);
        else
            archived.erase(decision->session);
    }
    return archived;
}

void StandardCoordinatorRegistry::restore_archived_sessions()
{
    auto archived = read_archived_sessions();
    with_roster([&](Roster& roster) { roster.archived = std::move(archived); });
}

std::unordered_map<SessionHandle, PermissionPosture> StandardCoordinatorRegistry::read_permission_postures() const
{
    std::unordered_map<SessionHandle, PermissionPosture> postures;
    auto rows = read_global_rows(
        m_data_dir, "session.permission_mode.set",
        {"could not open the global decision log; every chat runs on the standing permission posture this boot",
         "could not read per-chat permission postures; every chat runs on the standing posture this boot"});
    if (!rows)
        return postures;
    for (const auto& row : *rows) {
        const auto* set = std::get_if<schema::SessionPermissionModeSet>(&row.payload.value);
        if (!set)
            continue;
        if (set->mode)
            postures.insert_or_assign(set->session, PermissionPosture {*set->mode, set->subtree});
        else
            postures.erase(set->session);
    }
    return postures;
}

std::unordered_map<SessionHandle, std::string> StandardCoordinatorRegistry::read_session_titles() const
{
    std::unordered_map<SessionHandle, std::string> titles;
    auto rows = read_global_rows(m_data_dir, "session.title.set",
                                 {"could not open the global decision log; every session shows its derived title this boot",
                                  "could not read operator session renames; every session shows its derived title this boot"});
    if (!rows)
        return titles;
    for (const auto& row : *rows) {
        const auto* set = std::get_if<schema::SessionTitleSet>(&row.payload.value);
        if (!set)
            continue;
        if (set->title)
            titles.insert_or_assign(set->session, *set->title);
        else
            titles.erase(set->session);
    }
    return titles;
}

} // namespace zerudur_runtime::registry
