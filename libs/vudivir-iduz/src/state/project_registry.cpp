#include "vudivir_iduz/state/project_registry.h"

#include "vudivir_iduz/state/project_marker.h"

#include "state/file_io.h"
#include "state/json_file.h"

#include "platform/json.h"
#include "platform/log.h"
#include "platform/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vudivir_iduz::state {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vudivir_iduz";
constexpr std::string_view kRegistryLogTarget = "vudivir_iduz::project_registry";
constexpr std::string_view kFileName = "projects.json";
constexpr std::string_view kIndexName = "project registry";

// Indexed by ProjectStatus.
constexpr std::array<std::string_view, 3> kStatusNames {"active", "archived", "missing"};

std::optional<ProjectStatus> parse_status(std::string_view name)
{
    for (std::size_t index = 0; index < kStatusNames.size(); ++index)
        if (kStatusNames[index] == name)
            return static_cast<ProjectStatus>(index);
    return std::nullopt;
}

std::vector<std::string> components(const fs::path& path)
{
    std::vector<std::string> parts;
    for (const auto& part : path.lexically_normal()) {
        const auto& text = part.native();
        if (text.empty() || text == ".")
            continue;
        parts.push_back(text);
    }
    return parts;
}

fs::path canonicalize(const fs::path& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (!error)
        return canonical;
    // A folder that does not exist yet: keep the path as given, made absolute so entries never hold
    // a path relative to whatever the working folder happened to be.
    auto absolute = fs::absolute(path, error);
    return error ? path : absolute.lexically_normal();
}

ProjectEntry* find_by_path(ProjectState& state, const fs::path& path)
{
    const auto found = std::find_if(state.entries.begin(), state.entries.end(), [&](const auto& entry) { return same_path(entry.path, path); });
    return found == state.entries.end() ? nullptr : &*found;
}

ProjectEntry* find_by_id(ProjectState& state, const ProjectId& id)
{
    const auto found = std::find_if(state.entries.begin(), state.entries.end(), [&](const auto& entry) { return entry.id == id; });
    return found == state.entries.end() ? nullptr : &*found;
}

ProjectSummary summary_of(const ProjectEntry& entry)
{
    return ProjectSummary {.id = entry.id, .path = entry.path, .name = entry.name, .last_active_ms = entry.last_active_ms, .status = entry.status};
}

std::vector<ProjectSummary> summaries_of(const ProjectState& state)
{
    std::vector<ProjectSummary> summaries;
    summaries.reserve(state.entries.size());
    for (const auto& entry : state.entries)
        summaries.push_back(summary_of(entry));
    return summaries;
}

zerudur_runtime::registry::ProjectEntry authority_entry(const ProjectEntry& entry)
{
    return zerudur_runtime::registry::ProjectEntry {.id = entry.id, .name = entry.name, .root = entry.path, .status = entry.status};
}

std::expected<ProjectEntry, std::string> decode_entry(const nlohmann::json& element)
{
    if (!element.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected a project entry object", element.type_name()));
    const auto string_field = [&](std::string_view key) -> std::expected<std::string, std::string> {
        const auto found = element.find(key);
        if (found == element.end())
            return std::unexpected(fmt::format("missing field `{}`", key));
        if (!found->is_string())
            return std::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", key, found->type_name()));
        return found->get<std::string>();
    };
    ProjectEntry entry;
    const auto id_text = KV_TRY(string_field("id"));
    const auto id = platform::parse_uuid(id_text);
    if (!id)
        return std::unexpected(fmt::format("invalid `id`: {}", id.error().to_string()));
    entry.id = ProjectId {*id};
    entry.path = fs::path(KV_TRY(string_field("path")));
    entry.name = KV_TRY(string_field("name"));
    const auto last_active = element.find("last_active_ms");
    if (last_active == element.end())
        return std::unexpected(std::string("missing field `last_active_ms`"));
    const auto millis = read_u64(*last_active);
    if (!millis)
        return std::unexpected(fmt::format("invalid value for `last_active_ms`: {}, expected an unsigned 64-bit integer", compact_json(*last_active)));
    entry.last_active_ms = *millis;
    const auto status_name = KV_TRY(string_field("status"));
    const auto status = parse_status(status_name);
    if (!status)
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `active`, `archived`, `missing`", status_name));
    entry.status = *status;
    for (const auto& [key, value] : element.items()) {
        if (key == "id" || key == "path" || key == "name" || key == "last_active_ms" || key == "status")
            continue;
        entry.extra_fields.emplace(key, to_json_value(value));
    }
    return entry;
}

std::expected<nlohmann::json, std::string> encode_entry(const ProjectEntry& entry)
{
    if (!platform::is_valid_utf8(entry.path.native()))
        return std::unexpected(fmt::format("path {} is not valid UTF-8", platform::utf8_lossy(entry.path.native())));
    auto object = nlohmann::json::object();
    for (const auto& [key, value] : entry.extra_fields)
        object[key] = from_json_value(value);
    object["id"] = entry.id.to_string();
    object["path"] = entry.path.native();
    object["name"] = entry.name;
    object["last_active_ms"] = entry.last_active_ms;
    object["status"] = std::string(project_status_name(entry.status));
    return object;
}

} // namespace

std::string_view project_status_name(ProjectStatus status)
{
    return kStatusNames.at(static_cast<std::size_t>(status));
}

bool paths_nest(const fs::path& left, const fs::path& right)
{
    const auto left_parts = components(left);
    const auto right_parts = components(right);
    const auto shorter = std::min(left_parts.size(), right_parts.size());
    return std::equal(left_parts.begin(), left_parts.begin() + static_cast<std::ptrdiff_t>(shorter), right_parts.begin());
}

bool same_path(const fs::path& left, const fs::path& right)
{
    return components(left) == components(right);
}

std::optional<ProjectOverlap> find_overlap(const ProjectState& state, const fs::path& canonical_path, const ProjectId& excluded)
{
    for (const auto& entry : state.entries) {
        if (entry.status != ProjectStatus::Active || entry.id == excluded || same_path(entry.path, canonical_path))
            continue;
        if (paths_nest(entry.path, canonical_path))
            return ProjectOverlap {.path = entry.path, .id = entry.id};
    }
    return std::nullopt;
}

ProjectOpenResult register_path(ProjectState& state, const fs::path& path, const std::string& name, std::uint64_t now_ms)
{
    const auto canonical = canonicalize(path);
    const auto refresh = [&](ProjectEntry& entry) {
        entry.name = platform::utf8_lossy(name);
        entry.last_active_ms = now_ms;
        entry.status = ProjectStatus::Active;
    };

    if (auto* entry = find_by_path(state, canonical); entry != nullptr) {
        if (entry->status == ProjectStatus::Archived)
            return ProjectOpened {.id = entry->id, .outcome = OpenOutcome::Existing};
        if (!read_project_marker(path)) {
            if (auto written = write_project_marker(path, entry->id); !written)
                return ProjectOpenFailed {.error = std::move(written).error()};
        }
        refresh(*entry);
        return ProjectOpened {.id = entry->id, .outcome = OpenOutcome::Existing};
    }

    const auto marker = read_project_marker(path);
    if (auto* entry = marker ? find_by_id(state, *marker) : nullptr; entry != nullptr) {
        if (auto overlap = find_overlap(state, canonical, entry->id))
            return *overlap;
        if (entry->status == ProjectStatus::Archived)
            return ProjectOpened {.id = entry->id, .outcome = OpenOutcome::Existing};
        // The folder moved: the marker carries the project to its new place.
        entry->path = canonical;
        refresh(*entry);
        return ProjectOpened {.id = entry->id, .outcome = OpenOutcome::Existing};
    }

    if (auto overlap = find_overlap(state, canonical, ProjectId {}))
        return *overlap;
    auto id = ensure_project_marker(path);
    if (!id)
        return ProjectOpenFailed {.error = std::move(id).error()};
    state.entries.push_back(ProjectEntry {.id = *id, .path = canonical, .name = platform::utf8_lossy(name), .last_active_ms = now_ms, .status = ProjectStatus::Active});
    return ProjectOpened {.id = *id, .outcome = OpenOutcome::Created};
}

ProjectState ProjectRegistry::load(const fs::path& data_dir)
{
    ProjectState state;
    const auto path = data_dir / kFileName;
    auto text = read_text_file(path);
    if (!text) {
        if (text.error().error_number == ENOENT)
            return state;
        // Started empty, the next save would replace a file that may still hold the index: keep it.
        if (auto moved = preserve_aside(path); moved)
            platform::log::warn(kLogTarget, "could not read projects.json; starting from an empty project registry", {{"error", text.error().to_string()}, {"preserved", *moved}});
        else
            platform::log::warn(kLogTarget, "could not read projects.json; starting from an empty project registry", {{"error", text.error().to_string()}, {"rename_error", moved.error()}});
        return state;
    }

    auto document = parse_index_document(*text, "projects");

    if (!document) {
        // Kept beside its replacement, so the projects it lists can still be recovered by hand.
        if (auto moved = preserve_aside(path); moved)
            platform::log::warn(kLogTarget, "projects.json is corrupt; rebuilding an empty project registry (re-open projects to repopulate)",
                                {{"error", document.error()}, {"preserved", *moved}});
        else
            platform::log::error(kLogTarget, "projects.json is corrupt and could not be preserved; starting empty (a later save may overwrite the corrupt file)",
                                 {{"error", document.error()}, {"rename_error", moved.error()}});
        return state;
    }

    if (const auto list = document->find("projects"); list != document->end()) {
        for (const auto& element : *list) {
            auto entry = decode_entry(element);
            if (entry) {
                state.entries.push_back(std::move(*entry));
                continue;
            }
            platform::log::warn(kLogTarget,
                                "projects.json carries an entry this build cannot read (usually a newer build's shape); keeping it off the picker but preserving it verbatim for the build that can read it",
                                {{"error", entry.error()}, {"entry", compact_json(element)}});
            state.preserved.push_back(to_json_value(element));
        }
    }
    return state;
}

static std::expected<nlohmann::json, std::string> encode_projects(const ProjectState& state)
{
    auto list = nlohmann::json::array();
    for (const auto& entry : state.entries) {
        auto encoded = encode_entry(entry);
        if (!encoded)
            return std::unexpected(fmt::format("could not encode a project entry: {}", encoded.error()));
        list.push_back(std::move(*encoded));
    }
    for (const auto& value : state.preserved)
        list.push_back(from_json_value(value));
    auto document = nlohmann::json::object();
    document["projects"] = std::move(list);
    return document;
}

HostResult<void> ProjectRegistry::persist(const ProjectState& state, const fs::path& data_dir)
{
    auto document = KV_TRY(encode_projects(state));
    return write_json_atomically(data_dir / kFileName, document, kIndexName);
}

std::shared_ptr<ProjectRegistry> ProjectRegistry::open(const fs::path& data_dir)
{
    return std::shared_ptr<ProjectRegistry>(new ProjectRegistry(data_dir, load(data_dir)));
}

ProjectRegistry::ProjectRegistry(fs::path data_dir, ProjectState state)
    : m_data_dir(std::move(data_dir))
    , m_state(std::move(state))
{
}

ProjectState ProjectRegistry::copy_state() const
{
    std::lock_guard lock(m_data_mutex);
    return m_state;
}

void ProjectRegistry::replace_state(ProjectState state)
{
    std::lock_guard lock(m_data_mutex);
    m_state = std::move(state);
}

std::vector<ProjectSummary> ProjectRegistry::list() const
{
    std::lock_guard lock(m_data_mutex);
    return summaries_of(m_state);
}

std::optional<ProjectEntry> ProjectRegistry::entry(const ProjectId& id) const
{
    std::lock_guard lock(m_data_mutex);
    for (const auto& entry : m_state.entries)
        if (entry.id == id)
            return entry;
    return std::nullopt;
}

ProjectOpenResult ProjectRegistry::open_project(const fs::path& path, const std::string& name)
{
    std::lock_guard open_lock(m_open_lock);
    // Nobody else changes entries without the open lock, so this copy stays current until it is
    // swapped back below.
    auto state = copy_state();
    const auto canonical = canonicalize(path);

    std::optional<ProjectStatus> tracked;
    if (const auto* entry = find_by_path(state, canonical); entry != nullptr) {
        tracked = entry->status;
    } else if (const auto marker = read_project_marker(path); marker && find_by_id(state, *marker) != nullptr) {
        if (auto overlap = find_overlap(state, canonical, *marker))
            return *overlap;
        tracked = find_by_id(state, *marker)->status;
    } else if (auto overlap = find_overlap(state, canonical, ProjectId {})) {
        return *overlap;
    }

    auto result = register_path(state, path, name, unix_millis_now());
    const auto* opened = std::get_if<ProjectOpened>(&result);
    if (opened == nullptr || tracked == ProjectStatus::Archived)
        return result;

    // A state that cannot be written at all (a path that is not UTF-8) is refused outright: kept in
    // memory it would make every later save fail.
    auto document = encode_projects(state);
    if (!document)
        return ProjectOpenFailed {.error = std::move(document).error()};
    auto saved = write_json_atomically(m_data_dir / kFileName, *document, kIndexName);
    if (!saved) {
        if (tracked != ProjectStatus::Active)
            return ProjectOpenFailed {.error = std::move(saved).error()}; // a registration: the live state stays as it was
        platform::log::warn(kRegistryLogTarget,
                            "opened project but failed to persist projects.json; it may not survive a restart until re-opened or the next successful registry write",
                            {{"project_id", opened->id.to_string()}, {"error", saved.error()}});
    }
    replace_state(std::move(state));
    m_change_counter.fetch_add(1);
    return result;
}

std::vector<StatusObservation> ProjectRegistry::status_snapshot() const
{
    std::vector<StatusObservation> observations;
    {
        std::lock_guard lock(m_data_mutex);
        for (const auto& entry : m_state.entries)
            if (entry.status != ProjectStatus::Archived)
                observations.push_back(StatusObservation {.path = entry.path, .id = entry.id, .observed = entry.status, .current = entry.status});
    }
    for (auto& observation : observations) {
        const auto marker = read_project_marker(observation.path);
        observation.current = marker == observation.id ? ProjectStatus::Active : ProjectStatus::FolderMissing;
    }
    return observations;
}

std::pair<bool, std::vector<ProjectSummary>> ProjectRegistry::apply_statuses(const std::vector<StatusObservation>& observations)
{
    std::lock_guard open_lock(m_open_lock);
    auto state = copy_state();
    bool changed = false;
    for (const auto& observation : observations) {
        const auto found = std::find_if(state.entries.begin(), state.entries.end(), [&](const auto& entry) {
            return entry.id == observation.id && same_path(entry.path, observation.path);
        });
        // Skip an entry changed since the snapshot: revalidation never undoes a concurrent edit.
        if (found == state.entries.end() || found->status != observation.observed || observation.current == observation.observed)
            continue;
        found->status = observation.current;
        changed = true;
    }
    if (changed) {
        if (auto saved = persist(state, m_data_dir); !saved)
            platform::log::warn(kRegistryLogTarget, "revalidated project statuses but could not persist projects.json", {{"error", saved.error()}});
    }
    auto summaries = summaries_of(state);
    if (changed)
        replace_state(std::move(state));
    return {changed, std::move(summaries)};
}

RevalidateResult ProjectRegistry::revalidate()
{
    auto [changed, summaries] = apply_statuses(status_snapshot());
    (void)changed;
    return RevalidateResult {.change_counter = m_change_counter.fetch_add(1) + 1, .projects = std::move(summaries)};
}

HostResult<bool> ProjectRegistry::edit(const std::function<bool(ProjectState&)>& change)
{
    std::lock_guard open_lock(m_open_lock);
    auto state = copy_state();
    if (!change(state))
        return false;
    KV_TRY(persist(state, m_data_dir));
    replace_state(std::move(state));
    m_change_counter.fetch_add(1);
    return true;
}

std::optional<zerudur_runtime::registry::ProjectEntry> ProjectRegistry::project(const ProjectId& id) const
{
    std::lock_guard lock(m_data_mutex);
    for (const auto& entry : m_state.entries)
        if (entry.id == id)
            return authority_entry(entry);
    return std::nullopt;
}

std::vector<zerudur_runtime::registry::ProjectEntry> ProjectRegistry::projects() const
{
    std::lock_guard lock(m_data_mutex);
    std::vector<zerudur_runtime::registry::ProjectEntry> entries;
    entries.reserve(m_state.entries.size());
    for (const auto& entry : m_state.entries)
        entries.push_back(authority_entry(entry));
    return entries;
}

// ---- The coordinator registry's changes of the list.

namespace {

namespace reg = zerudur_runtime::registry;

reg::AdmissionError admission_error(const ProjectOpenResult& refused)
{
    if (const auto* overlap = std::get_if<ProjectOverlap>(&refused))
        return reg::AdmissionError::nested_project(overlap->path, overlap->id);
    return reg::AdmissionError::index_io(std::get<ProjectOpenFailed>(refused).error);
}

} // namespace

std::expected<reg::RegistrationOutcome, reg::AdmissionError> ProjectRegistry::restore(const ProjectId& project)
{
    std::optional<reg::AdmissionError> refused;
    auto outcome = reg::RegistrationOutcome::AlreadyActive;
    auto edited = edit([&](ProjectState& state) {
        auto* entry = find_by_id(state, project);
        if (entry == nullptr) {
            refused = reg::AdmissionError::index_io("no project " + project.to_string() + " in the project list");
            return false;
        }
        if (entry->status != ProjectStatus::Archived)
            return false;
        if (auto overlap = find_overlap(state, entry->path, project)) {
            refused = reg::AdmissionError::nested_project(overlap->path, overlap->id);
            return false;
        }
        entry->status = ProjectStatus::Active;
        entry->last_active_ms = unix_millis_now();
        outcome = reg::RegistrationOutcome::Reactivated;
        return true;
    });
    if (refused)
        return std::unexpected(std::move(*refused));
    if (!edited)
        return std::unexpected(reg::AdmissionError::index_io(edited.error()));
    return outcome;
}

std::expected<reg::Registration, reg::AdmissionError> ProjectRegistry::create(const std::filesystem::path& folder, const std::string& name)
{
    auto opened = open_project(folder, name);
    const auto* registered = std::get_if<ProjectOpened>(&opened);
    if (registered == nullptr)
        return std::unexpected(admission_error(opened));
    if (registered->outcome == OpenOutcome::Created)
        return reg::Registration {registered->id, reg::RegistrationOutcome::NewProject};
    auto stood = entry(registered->id);
    if (stood && stood->status == ProjectStatus::Archived) {
        auto restored = restore(registered->id);
        if (!restored)
            return std::unexpected(std::move(restored).error());
        return reg::Registration {registered->id, *restored};
    }
    return reg::Registration {registered->id, reg::RegistrationOutcome::AlreadyActive};
}

std::expected<reg::Registration, reg::AdmissionError> ProjectRegistry::open_folder(const std::filesystem::path& folder)
{
    auto name = platform::utf8_lossy(canonicalize(folder).filename().native());
    return create(folder, name);
}

std::expected<void, reg::AdmissionError> ProjectRegistry::archive(const ProjectId& project)
{
    bool known = false;
    auto edited = edit([&](ProjectState& state) {
        auto* entry = find_by_id(state, project);
        known = entry != nullptr;
        if (entry == nullptr || entry->status == ProjectStatus::Archived)
            return false;
        entry->status = ProjectStatus::Archived;
        return true;
    });
    if (!edited)
        return std::unexpected(reg::AdmissionError::index_io(edited.error()));
    if (!known)
        return std::unexpected(reg::AdmissionError::index_io("no project " + project.to_string() + " in the project list"));
    return {};
}

} // namespace vudivir_iduz::state
