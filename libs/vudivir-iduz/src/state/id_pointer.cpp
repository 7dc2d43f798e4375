#include "vudivir_iduz/state/id_pointer.h"

#include "state/file_io.h"

#include "platform/atomic_file.h"

namespace vudivir_iduz::state {

namespace {

constexpr PointerSteps kTaskSteps {
    .create_folder = "create current-task dir",
    .write = "write task id",
    .commit = "commit task id",
    .read = "read task id",
    .parse = "parse task id",
};

constexpr PointerSteps kProjectSteps {
    .create_folder = "create project marker dir",
    .write = "write project id",
    .commit = "commit project id",
    .read = "read project id",
    .parse = "parse project id",
};

bool is_ascii_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

const PointerSteps& pointer_steps(PointerKind kind)
{
    return kind == PointerKind::Task ? kTaskSteps : kProjectSteps;
}

HostResult<void> write_id_pointer(const std::filesystem::path& folder,
                                  std::string_view file_name,
                                  const platform::Uuid& id,
                                  PointerKind kind)
{
    const auto& steps = pointer_steps(kind);
    auto created = kind == PointerKind::Task ? platform::ensure_private_directory(folder) : ensure_plain_directory(folder);
    if (!created)
        return std::unexpected(step_failed(steps.create_folder, created.error()));

    const auto mode = kind == PointerKind::Task ? 0600 : 0644;
    auto written = platform::write_file_atomically(folder / file_name, id.to_string(), mode);
    if (!written) {
        // The staging steps are the "write"; only the rename onto the target and the folder flush
        // after it are the "commit".
        const auto& operation = written.error().operation;
        const bool committing = operation == "rename" || operation == "open folder" || operation == "sync folder";
        return std::unexpected(step_failed(committing ? steps.commit : steps.write, written.error()));
    }
    return {};
}

HostResult<platform::Uuid> read_or_mint_id_pointer(const std::filesystem::path& folder,
                                                   std::string_view file_name,
                                                   PointerKind kind)
{
    const auto& steps = pointer_steps(kind);
    const auto path = folder / file_name;
    auto presence = probe_path(path);
    if (!presence)
        return std::unexpected(step_failed(steps.read, presence.error()));
    if (*presence == Presence::Absent) {
        const auto id = platform::new_uuid_v7();
        KV_TRY(write_id_pointer(folder, file_name, id, kind));
        return id;
    }
    auto text = KV_TRY_MAP(read_text_file(path), at_step(std::string(steps.read)));
    return KV_TRY_MAP(parse_pointer_text(text), at_step(std::string(steps.parse)));
}

std::expected<platform::Uuid, platform::UuidParseError> parse_pointer_text(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return platform::parse_uuid(text);
}

std::optional<std::set<platform::Uuid>> select_known_uuids(std::span<const std::string> texts,
                                                           const std::function<bool(const platform::Uuid&)>& is_known)
{
    std::set<platform::Uuid> ids;
    for (const auto& text : texts) {
        auto parsed = platform::parse_uuid(text);
        if (!parsed || !is_known(*parsed) || !ids.insert(*parsed).second)
            return std::nullopt;
    }
    return ids;
}

} // namespace vudivir_iduz::state
