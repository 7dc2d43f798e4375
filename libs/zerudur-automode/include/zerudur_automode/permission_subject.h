// What a pending tool call touches, and the few facts of the call's context the gate reads.
//
// The tool registry computes a `PermissionSubject` from a call's raw arguments (without side effects)
// and hands it, with a `GateContext` taken from its tool context, to the operator rules and the gate.
// The types live here, below the tools, so that the tools can produce them and the gate can judge
// them without the two libraries depending on each other. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zerudur_events/schema/prompt_source.h"

namespace zerudur_automode {

// The command detail of a described action.
struct ShellCommandText {
    std::string text;     // the arguments' whole `command` text
    bool not_shell = false; // set when the text is not a shell command line (rules cannot read it)
    bool operator==(const ShellCommandText&) const = default;
};
struct NoCommand { // the tool builds its own summary and carries no command
    bool operator==(const NoCommand&) const = default;
};
struct MissingCommand { // the call should carry a command but its arguments have no `command` string
    bool operator==(const MissingCommand&) const = default;
};
using DescribedCommand = std::variant<ShellCommandText, NoCommand, MissingCommand>;

namespace subject {
struct None {
    bool operator==(const None&) const = default;
};
struct ReadPaths {
    std::vector<std::string> paths;
    bool operator==(const ReadPaths&) const = default;
};
struct WritePaths {
    std::vector<std::string> paths;
    bool operator==(const WritePaths&) const = default;
};
struct DeletePaths {
    std::vector<std::string> paths;
    bool recursive = false;
    bool operator==(const DeletePaths&) const = default;
};
struct RewindApply {
    bool operator==(const RewindApply&) const = default;
};
struct SessionControl {
    bool operator==(const SessionControl&) const = default;
};
struct Described {
    std::string summary; // shown as the approval message
    DescribedCommand command = MissingCommand {};
    bool operator==(const Described&) const = default;
};
} // namespace subject

struct PermissionSubject {
    std::variant<subject::None, subject::ReadPaths, subject::WritePaths, subject::DeletePaths,
        subject::RewindApply, subject::SessionControl, subject::Described>
        value = subject::None {};
    bool operator==(const PermissionSubject&) const = default;
};

// The facts of one call's tool context that the gate reads.
struct GateContext {
    std::string working_directory;            // absolute
    std::optional<std::string> workspace_root; // absent: the agent works under the machine scope
    std::string handle;                        // the acting agent
    zerudur_events::schema::SenderRole structural_role = zerudur_events::schema::SenderRole::Worker;
};

} // namespace zerudur_automode
