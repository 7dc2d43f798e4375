// The read-before checks: an agent must not overwrite or delete a text file whose content it has not
// seen in this session.
//
// Before a call that writes or deletes files reaches the action gate, the dispatch asks whether every
// target was read. Writes are answered from the session's read-file records alone (a path that does
// not exist yet needs no read). Deletes also look at the file system: each target that is a regular
// file, or every regular file below a recursively deleted directory, must either be in the records
// or not be text (a sniff of its content decides). A file-system problem never fails the turn; it
// becomes a could-not-verify answer and the delete does not run.
//
// Runs on the session's task. Metadata reads, directory listings and file reads run one at a time on
// the session's blocking pool, each raced against the operator's stop (the stop polled first).
// Nothing is written; the read-file records are only read.
#pragma once

#include "vaziror_ururu/tool.h"
#include "zerudur_core/run/agent_session.h"
#include "zerudur_core/run/run_steps.h"

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zerudur_core::run::steps {

inline constexpr std::string_view kStatusReadBeforeWrite = "read_before_write";
inline constexpr std::string_view kStatusReadBeforeDeleteCheck = "read_before_delete_check";
// The I/O error of a blocking step whose task failed.
inline constexpr std::string_view kBackgroundTaskFailedText = "background task failed";

struct ReadCheckPass {
    friend bool operator==(const ReadCheckPass&, const ReadCheckPass&) = default;
};
// The first target that must be read first (resolved, absolute).
struct ReadCheckUnread {
    std::filesystem::path path;
    friend bool operator==(const ReadCheckUnread&, const ReadCheckUnread&) = default;
};
// The path whose check failed, and the I/O error's text.
struct ReadCheckUnverifiable {
    std::filesystem::path path;
    std::string error;
    friend bool operator==(const ReadCheckUnverifiable&, const ReadCheckUnverifiable&) = default;
};
// The operator's stop fired during a delete scan.
struct ReadCheckStopped {
    friend bool operator==(const ReadCheckStopped&, const ReadCheckStopped&) = default;
};
using ReadCheck = std::variant<ReadCheckPass, ReadCheckUnread, ReadCheckUnverifiable, ReadCheckStopped>;

// Per file of a delete scan: nothing to require (read already, not a regular file, not text, gone),
// an unread text file, or could not verify.
struct DeleteNeedsNothing {
    friend bool operator==(const DeleteNeedsNothing&, const DeleteNeedsNothing&) = default;
};
using DeleteFileVerdict = std::variant<DeleteNeedsNothing, ReadCheckUnread, ReadCheckUnverifiable>;

// The first write target that resolves (strictly: it exists) and is not in the read-file records.
[[nodiscard]] std::optional<std::filesystem::path> find_read_before_write_violation(const AgentSession& session,
                                                                                    const std::vector<std::string>& targets);

// One regular file of a delete: blocks on the file system (call it from the blocking pool).
[[nodiscard]] DeleteFileVerdict needs_read_before_delete(const std::map<std::string, platform::Blake3Digest>& read_files,
                                                         const std::filesystem::path& path);

// The delete scan over the targets, in order.
[[nodiscard]] ReadCheck scan_delete_targets(AgentSession& session, const std::vector<std::string>& targets, bool recursive,
                                            const platform::CancellationToken& stop);

// Write targets, delete targets, or a pass for every other subject.
[[nodiscard]] ReadCheck check_read_before_mutation(AgentSession& session, const vaziror_ururu::PermissionSubject& subject,
                                                   const platform::CancellationToken& stop);

// What the dispatch records for a check result: the refusal text and status word, or the stop.
[[nodiscard]] ReadBeforeVerdict read_before_verdict(const ReadCheck& check, const vaziror_ururu::PermissionSubject& subject);

// The `RunSteps` form: the check and its verdict. Never fails.
[[nodiscard]] std::expected<ReadBeforeVerdict, RunError> check_read_before(AgentSession& session,
                                                                           const vaziror_ururu::PermissionSubject& subject,
                                                                           const platform::CancellationToken& stop);

} // namespace zerudur_core::run::steps
