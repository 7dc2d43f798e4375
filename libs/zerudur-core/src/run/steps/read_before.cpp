#include "run/steps/read_before.h"

#include "vaziror_ururu/files/path_resolution.h"
#include "vaziror_ururu/files/text_sniffer.h"
#include "zerudur_core/run/model_call/stop_race.h"

#include "platform/process.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

namespace zerudur_core::run::steps {

namespace fs = std::filesystem;
namespace files = vaziror_ururu::files;

namespace {

constexpr std::string_view kBlockingStepText = "the read-before check blocking task panicked";
constexpr std::size_t kReadChunkBytes = 64 * 1024;

bool is_not_found(const std::error_code& error)
{
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

enum class EntryType : std::uint8_t { Missing, RegularFile, Directory, Other };

// One metadata read without following a final symbolic link: a link the scan meets is neither a
// regular file nor a directory, so it is skipped rather than followed out of the deleted tree.
std::expected<EntryType, std::error_code> entry_type(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) {
        if (is_not_found(error))
            return EntryType::Missing;
        return std::unexpected(error);
    }
    if (status.type() == fs::file_type::not_found)
        return EntryType::Missing;
    if (status.type() == fs::file_type::regular)
        return EntryType::RegularFile;
    if (status.type() == fs::file_type::directory)
        return EntryType::Directory;
    return EntryType::Other;
}

std::string error_text(const std::error_code& error) { return error.message(); }

// Runs one blocking step on the session's pool, raced against the stop. Nothing when the stop won;
// a step whose task failed reports the "background task failed" I/O error through `on_failure`.
template <typename F, typename OnFailure>
auto blocking_step(AgentSession& session, const platform::CancellationToken& stop, F work, OnFailure on_failure)
    -> std::optional<std::invoke_result_t<F&>>
{
    try {
        return model_call::observe_blocking_step(*session.components.blocking_pool, stop, kBlockingStepText, std::move(work));
    } catch (const model_call::BlockingStepPanic&) {
        return on_failure();
    }
}

// What one delete target or walked entry contributes; nothing to go on with the scan.
using ScanStep = std::optional<ReadCheck>;

ReadCheck unverifiable(const fs::path& path, std::string error)
{
    return ReadCheckUnverifiable {.path = path, .error = std::move(error)};
}

ReadCheck from_file_verdict(DeleteFileVerdict verdict)
{
    if (auto* unread = std::get_if<ReadCheckUnread>(&verdict))
        return std::move(*unread);
    if (auto* failed = std::get_if<ReadCheckUnverifiable>(&verdict))
        return std::move(*failed);
    return ReadCheckPass {};
}

// Checks one regular file on the pool; the scan's answer when it ends the scan.
// A copy of the read-file records shared with the scan's blocking tasks: a task the stop abandoned
// may still be reading it while the session goes on.
using SharedReadFiles = std::shared_ptr<const std::map<std::string, platform::Blake3Digest>>;

ScanStep check_file(AgentSession& session, const SharedReadFiles& read_files, const fs::path& path, const platform::CancellationToken& stop)
{
    if (stop.is_cancelled())
        return ReadCheck {ReadCheckStopped {}};
    if (read_files->contains(path.string()))
        return std::nullopt;
    auto verdict = blocking_step(
        session, stop, [read_files, path] { return needs_read_before_delete(*read_files, path); },
        [&]() -> std::optional<DeleteFileVerdict> { return ReadCheckUnverifiable {.path = path, .error = std::string(kBackgroundTaskFailedText)}; });
    if (!verdict.has_value())
        return ReadCheck {ReadCheckStopped {}};
    if (std::holds_alternative<DeleteNeedsNothing>(*verdict))
        return std::nullopt;
    return from_file_verdict(std::move(*verdict));
}

struct Listing {
    std::vector<std::pair<fs::path, EntryType>> entries;
    std::optional<std::pair<fs::path, std::error_code>> failure;
};

// Lists a directory with each entry's type; a directory that vanished lists as empty.
Listing list_directory(const fs::path& directory)
{
    Listing listing;
    std::error_code error;
    fs::directory_iterator it(directory, error);
    if (error) {
        if (!is_not_found(error))
            listing.failure = std::make_pair(directory, error);
        return listing;
    }
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        const fs::path entry = it->path();
        auto type = entry_type(entry);
        if (!type.has_value()) {
            listing.failure = std::make_pair(entry, type.error());
            return listing;
        }
        if (*type != EntryType::Missing)
            listing.entries.emplace_back(entry, *type);
    }
    if (error && !is_not_found(error))
        listing.failure = std::make_pair(directory, error);
    return listing;
}

// Depth-first over an explicit stack, so a deep tree does not grow the session task's stack.
ScanStep walk_directory(AgentSession& session, const SharedReadFiles& read_files, const fs::path& root, const platform::CancellationToken& stop)
{
    std::vector<fs::path> pending {root};
    while (!pending.empty()) {
        if (stop.is_cancelled())
            return ReadCheck {ReadCheckStopped {}};
        fs::path directory = std::move(pending.back());
        pending.pop_back();
        auto listing = blocking_step(
            session, stop, [directory] { return list_directory(directory); },
            [&]() -> std::optional<Listing> {
                return Listing {.entries = {}, .failure = std::make_pair(directory, std::error_code())};
            });
        if (!listing.has_value())
            return ReadCheck {ReadCheckStopped {}};
        if (listing->failure.has_value()) {
            const auto& [path, error] = *listing->failure;
            return unverifiable(path, error ? error_text(error) : std::string(kBackgroundTaskFailedText));
        }
        for (const auto& [entry, type] : listing->entries) {
            if (type == EntryType::Directory) {
                pending.push_back(entry);
            } else if (type == EntryType::RegularFile) {
                if (auto answer = check_file(session, read_files, entry, stop))
                    return answer;
            }
        }
    }
    return std::nullopt;
}

ScanStep scan_one_target(AgentSession& session, const SharedReadFiles& read_files, const std::string& target, bool recursive,
                         const platform::CancellationToken& stop)
{
    const auto& components = session.components;
    if (stop.is_cancelled())
        return ReadCheck {ReadCheckStopped {}};
    // The delete tool refuses a target its resolver refuses; nothing of it can be deleted here.
    auto resolved = files::resolve_removal_target(components.working_directory, components.workspace_root, target);
    if (!resolved.has_value() || resolved->is_symlink)
        return std::nullopt;
    const fs::path path = resolved->path;

    if (stop.is_cancelled())
        return ReadCheck {ReadCheckStopped {}};
    auto type = blocking_step(
        session, stop, [path] { return entry_type(path); },
        []() -> std::optional<std::expected<EntryType, std::error_code>> { return std::unexpected(std::error_code()); });
    if (!type.has_value())
        return ReadCheck {ReadCheckStopped {}};
    if (!type->has_value())
        return unverifiable(path, type->error() ? error_text(type->error()) : std::string(kBackgroundTaskFailedText));
    switch (**type) {
    case EntryType::RegularFile:
        return check_file(session, read_files, path, stop);
    case EntryType::Directory:
        if (recursive)
            return walk_directory(session, read_files, path, stop);
        return std::nullopt;
    case EntryType::Missing:
    case EntryType::Other:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

std::optional<fs::path> find_read_before_write_violation(const AgentSession& session, const std::vector<std::string>& targets)
{
    const auto& components = session.components;
    for (const auto& target : targets) {
        // Strict resolution: a file the call creates needs no read, and a path the resolver refuses
        // is left to the tool, which refuses it itself.
        auto resolved = files::resolve_tool_path(components.working_directory, components.workspace_root, target, files::AllowMissing::No);
        if (!resolved.has_value())
            continue;
        if (!session.state.read_files.contains(resolved->string()))
            return *resolved;
    }
    return std::nullopt;
}

DeleteFileVerdict needs_read_before_delete(const std::map<std::string, platform::Blake3Digest>& read_files, const fs::path& path)
{
    if (read_files.contains(path.string()))
        return DeleteNeedsNothing {};
    auto type = entry_type(path);
    if (!type.has_value())
        return ReadCheckUnverifiable {.path = path, .error = error_text(type.error())};
    if (*type != EntryType::RegularFile)
        return DeleteNeedsNothing {};

    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) {
        const std::error_code error(errno, std::generic_category());
        if (is_not_found(error))
            return DeleteNeedsNothing {};
        return ReadCheckUnverifiable {.path = path, .error = error_text(error)};
    }
    files::TextSniffer sniffer;
    std::vector<char> buffer(kReadChunkBytes);
    while (true) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const std::error_code error(errno, std::generic_category());
            if (is_not_found(error))
                return DeleteNeedsNothing {};
            return ReadCheckUnverifiable {.path = path, .error = error_text(error)};
        }
        if (count == 0)
            break;
        if (sniffer.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count))) != files::SniffVerdict::Continue)
            return DeleteNeedsNothing {};
    }
    if (sniffer.finish() == files::SniffVerdict::Text)
        return ReadCheckUnread {.path = path};
    return DeleteNeedsNothing {};
}

ReadCheck scan_delete_targets(AgentSession& session, const std::vector<std::string>& targets, bool recursive, const platform::CancellationToken& stop)
{
    const auto read_files = std::make_shared<const std::map<std::string, platform::Blake3Digest>>(session.state.read_files);
    for (const auto& target : targets) {
        if (auto answer = scan_one_target(session, read_files, target, recursive, stop))
            return std::move(*answer);
    }
    return ReadCheckPass {};
}

ReadCheck check_read_before_mutation(AgentSession& session, const vaziror_ururu::PermissionSubject& subject, const platform::CancellationToken& stop)
{
    if (const auto* write = std::get_if<vaziror_ururu::subject::WritePaths>(&subject)) {
        if (auto unread = find_read_before_write_violation(session, write->paths))
            return ReadCheckUnread {.path = std::move(*unread)};
        return ReadCheckPass {};
    }
    if (const auto* removal = std::get_if<vaziror_ururu::subject::DeletePaths>(&subject))
        return scan_delete_targets(session, removal->paths, removal->recursive, stop);
    return ReadCheckPass {};
}

ReadBeforeVerdict read_before_verdict(const ReadCheck& check, const vaziror_ururu::PermissionSubject& subject)
{
    if (const auto* unread = std::get_if<ReadCheckUnread>(&check)) {
        const std::string_view verb = std::holds_alternative<vaziror_ururu::subject::DeletePaths>(subject) ? "deleting" : "writing";
        return ReadBeforeRefused {
            .text = fmt::format("Read the file before {} it: {} has not been read this session.", verb, unread->path.string()),
            .status = std::string(kStatusReadBeforeWrite),
        };
    }
    if (const auto* failed = std::get_if<ReadCheckUnverifiable>(&check)) {
        return ReadBeforeRefused {
            .text = fmt::format("Could not verify {} before deleting it: {}. No delete was performed.", failed->path.string(), failed->error),
            .status = std::string(kStatusReadBeforeDeleteCheck),
        };
    }
    if (std::holds_alternative<ReadCheckStopped>(check))
        return ReadBeforeStopped {};
    return ReadBeforePass {};
}

std::expected<ReadBeforeVerdict, RunError> check_read_before(AgentSession& session, const vaziror_ururu::PermissionSubject& subject,
                                                             const platform::CancellationToken& stop)
{
    return read_before_verdict(check_read_before_mutation(session, subject, stop), subject);
}

} // namespace zerudur_core::run::steps
