// The contract every agent tool implements, and the records that flow into and out of one call.
//
// A tool is an immutable object shared (by reference count) between the session's registry and the
// calls running on it, so every method is const and may run on any thread at once. `execute` blocks:
// the run loop calls it on a thread that may block (its own call thread or the blocking pool) and
// stops it through the call's cancellation token, which the tool checks between its steps and races
// against any outside wait.
//
// Two ways a call can go wrong, and they are different on purpose:
//   - the call ran and failed in a way the model should read and react to (a missing file, an
//     ambiguous edit): a `ToolOutput` with `error` set to the same text as `text`;
//   - the call could not run as asked (bad arguments, cancellation, an unknown tool): a
//     `ToolCallError`, whose text names the tool.
#pragma once

#include "platform/blake3.h"
#include "platform/cancellation.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vaziror_ururu {

// ---- Permission subjects: what a call would touch, read by rules, approvals and the safety gate.

namespace subject {
struct None {
    bool operator==(const None&) const = default;
};
struct ReadPaths {
    std::vector<std::string> paths {}; // argument texts, never resolved paths
    bool operator==(const ReadPaths&) const = default;
};
struct WritePaths {
    std::vector<std::string> paths {};
    bool operator==(const WritePaths&) const = default;
};
struct DeletePaths {
    std::vector<std::string> paths {};
    bool recursive = false;
    bool operator==(const DeletePaths&) const = default;
};
struct RewindApply {
    bool operator==(const RewindApply&) const = default;
};
struct SessionControl {
    bool operator==(const SessionControl&) const = default;
};

// The detail of a `Described` subject.
struct CommandDetail {
    std::string command {}; // the arguments' whole `command` text
    std::uint32_t kind = 0; // 0 for every producer so far
    bool operator==(const CommandDetail&) const = default;
};
struct NoCommand { // the tool built its own summary; there is no command to judge
    bool operator==(const NoCommand&) const = default;
};
using DescribedDetail = std::variant<std::monostate, CommandDetail, NoCommand>;

struct Described {
    std::string summary {};
    DescribedDetail detail {};
    bool operator==(const Described&) const = default;
};
} // namespace subject

using PermissionSubject = std::variant<subject::None, subject::ReadPaths, subject::WritePaths, subject::DeletePaths,
                                       subject::RewindApply, subject::SessionControl, subject::Described>;

// The command detail of a subject: the arguments' `command` when it is a JSON string.
[[nodiscard]] std::optional<subject::CommandDetail> tool_arg_command(const nlohmann::json& arguments, std::uint32_t kind);

// ---- Side records of a result.

struct WrittenChange {
    std::optional<platform::Blake3Digest> previous {}; // present only when the file existed
    platform::Blake3Digest current {};
    bool operator==(const WrittenChange&) const = default;
};
struct Deletion {
    bool operator==(const Deletion&) const = default;
};

// The file a call changed; the run loop records it as a `file.changed` event.
struct FileChange {
    std::filesystem::path path {}; // absolute
    std::variant<WrittenChange, Deletion> change {};
    bool operator==(const FileChange&) const = default;
};

// The file a `Read` call read and the digest of all of it, so the run loop can later warn the agent
// that a file it read has changed.
struct ObservedFile {
    std::filesystem::path path {};
    platform::Blake3Digest digest {};
    bool operator==(const ObservedFile&) const = default;
};

// One entry of an agent's todo list. `status` is stored in events as "pending", "in_progress" or
// "completed".
struct TodoItem {
    std::string content {};
    std::string status {};
    std::string active_form {};
    bool operator==(const TodoItem&) const = default;
};

// The result of a call that ran. Every side record is absent unless a tool sets it.
struct ToolOutput {
    std::string text {};
    // The second form of the result text: a text with one unsigned value attached. Only the shell
    // tool produces it, and gives the value its meaning; everyone else only carries it.
    std::optional<std::uint64_t> text_value {};
    std::optional<FileChange> file_change {};
    std::optional<ObservedFile> observed_file {};
    std::optional<std::string> shell_note {};
    std::optional<std::vector<TodoItem>> todos {};
    std::optional<std::string> skill_note {};
    std::optional<std::string> memory_summary {};
    std::optional<std::string> compaction_note {};
    std::optional<std::optional<std::vector<std::string>>> workflow_verdict {};
    // Present when the result reports a failure; the tools of this crate set it to `text`.
    std::optional<std::string> error {};
    std::optional<std::string> revealed_node {};
    bool design_document_opened = false;

    // A plain result.
    [[nodiscard]] static ToolOutput plain(std::string text);
    // A result whose failure the model reads: `text` and `error` hold the same message.
    [[nodiscard]] static ToolOutput failure(std::string message);

    [[nodiscard]] ToolOutput with_file_change(FileChange change) &&;
    [[nodiscard]] ToolOutput with_observed_file(ObservedFile observed) &&;
    [[nodiscard]] ToolOutput with_todos(std::vector<TodoItem> todos) &&;

    [[nodiscard]] bool is_error() const { return error.has_value(); }
};

// ---- Call failures.

// Stored nowhere; the order follows the run loop's rendering table.
enum class ToolCallErrorKind : std::uint8_t {
    UnknownTool,
    InvalidArguments,
    PermissionDenied,
    DeferredByClaim,
    Cancelled,
    Escalated,
    QuestionsPosed,
    DispatchFailed,
};

struct ToolCallError {
    ToolCallErrorKind kind = ToolCallErrorKind::DispatchFailed;
    std::string tool {};    // the tool's name (the text itself for `Escalated`)
    std::string message {}; // message, reason or path, by kind
    std::string holder {};  // `DeferredByClaim` only
    std::uint64_t count = 0; // `QuestionsPosed` only

    [[nodiscard]] static ToolCallError unknown_tool(std::string name);
    [[nodiscard]] static ToolCallError invalid_arguments(std::string tool, std::string message);
    [[nodiscard]] static ToolCallError cancelled(std::string tool);
    [[nodiscard]] static ToolCallError dispatch_failed(std::string tool, std::string message);

    // The text the run loop shows the model, e.g. "invalid arguments for `Read`: `file_path` is empty".
    [[nodiscard]] std::string to_string() const;
    bool operator==(const ToolCallError&) const = default;
};

// The template of each kind's text; "{}" marks the inserted values in the order of the fields.
[[nodiscard]] std::string_view display_template(ToolCallErrorKind kind);

using ToolResult = std::expected<ToolOutput, ToolCallError>;

// ---- Services a call may reach.

// Where a long call streams its output while it runs (the live view of a shell command). Called
// from the tool's thread; implementations must be thread-safe and must not block for long.
class ToolOutputSink {
public:
    virtual ~ToolOutputSink() = default;
    virtual void emit(std::string_view tag, std::string_view chunk) = 0;
};

// The claims table of the caller's workspace, as far as the file tools read it. Implemented by the
// claims subsystem above this crate.
class ClaimTable {
public:
    virtual ~ClaimTable() = default;
    // The session holding a claim on `key` (a workspace-relative path joined with "/"), if any.
    [[nodiscard]] virtual std::optional<std::string> holder_of(std::string_view key,
                                                               std::string_view caller_handle) const = 0;
};

// The per-call record the run loop builds for each call. Tools read it and never change it.
struct ToolContext {
    std::filesystem::path cwd {}; // absolute; relative path arguments resolve against it
    std::optional<std::filesystem::path> workspace_root {}; // absent: nothing is confined
    std::filesystem::path staging_dir {}; // the offload store's staging folder; empty when none
    std::string session_handle {};
    std::shared_ptr<const ClaimTable> claims {};
    std::shared_ptr<ToolOutputSink> output_sink {};
    std::string output_tag {};
    std::uint32_t used = 0;   // tokens of the session's context in use
    std::uint32_t window = 0; // the bound model's context window; 0 while unknown

    [[nodiscard]] ToolContext with_output_sink(std::shared_ptr<ToolOutputSink> sink, std::string tag) &&;
    // Forwards a chunk of streamed output to the sink; nothing happens without one.
    void emit_output(std::string_view chunk) const;
};

// ---- The tool interface.

class Tool {
public:
    Tool() = default;
    Tool(const Tool&) = delete;
    Tool& operator=(const Tool&) = delete;
    Tool(Tool&&) = delete;
    Tool& operator=(Tool&&) = delete;
    virtual ~Tool() = default;

    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual std::string_view description() const = 0;
    // Built once by the constructor; never rebuilt.
    [[nodiscard]] virtual const nlohmann::json& input_schema() const = 0;
    // Computed from the raw arguments, without side effects and without failing.
    [[nodiscard]] virtual PermissionSubject permission_subject(const nlohmann::json& arguments) const;
    // Blocks until the call ends. `context` is lent for the call; the token is the run loop's per-call
    // token, fired when the session's run is stopped.
    [[nodiscard]] virtual ToolResult execute(const nlohmann::json& arguments, const ToolContext& context,
                                             const platform::CancellationToken& cancel) const
        = 0;
};

} // namespace vaziror_ururu
