// Every agent's system prompt, assembled from the embedded prompt documents (`prompt_tree.h`).
//
// A prompt is three sections, one blank line apart: the common section `core.md` (its
// `{workspace-context}` replaced by the workspace line of the audience), an optional lifecycle
// section (`lifecycle/one-shot.md` or `lifecycle/persistent.md`) and a role section (a built-in
// role's `agents/<slug>.md`, the root assistant's `tav.md`, or a custom agent's instructions). The
// result still holds the session placeholders `{workspace}`, `{os}`, `{scratch}` and
// `{home-context}`; the session assembly fills them (the factory's `fill_prompt_placeholders`).
//
// Every function takes the tree it reads, so tests can hand in a damaged one; production passes
// `embedded_prompt_tree()`. A missing or malformed document is a defect of the build, never a
// run-time condition: it comes back as a `PromptError` and nothing is assembled. Pure functions over
// immutable data; any thread.
#pragma once

#include "platform/cause.h"
#include "vaziror_ururu/embedded/embedded_tree.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaziror_ururu::prompts {

enum class PromptErrorKind : std::uint8_t {
    NotEmbedded,         // path: a prompt document that is absent or a folder
    NotUtf8,             // path
    PhasesNotEmbedded,   // the `phases` folder is absent or a file
    PhaseNameUnreadable, // path: a phase file without a UTF-8 file stem
    PhaseNotUtf8,        // path
};

// The display template of a kind, with "{}" where the path goes.
[[nodiscard]] std::string_view display_text(PromptErrorKind kind);

struct PromptError {
    PromptErrorKind kind = PromptErrorKind::NotEmbedded;
    std::string path {};
    platform::Cause cause {};

    [[nodiscard]] std::string to_string() const;
    bool operator==(const PromptError& other) const { return kind == other.kind && path == other.path; }
};

// Whose prompt it is: the root assistant works across the operator's machine, every other agent in
// one project.
enum class PromptAudience : std::uint8_t { RootAssistant, ProjectAgent };
enum class SessionLifecycle : std::uint8_t { OneShot, Persistent };

// The line that replaces `{workspace-context}` in `core.md`.
inline constexpr std::string_view kRootWorkspaceLine =
    "- Workspace: You work across the operator's whole machine, and your shell starts in their home directory. "
    "There is no project path boundary; tool permissions and policy gates still govern side effects.";
inline constexpr std::string_view kProjectWorkspaceLine =
    "- Workspace: Your working directory is the project at {workspace}. Write and Edit are confined to it; Read, "
    "Grep, and Glob may inspect other readable paths. Shell execution starts in the project but is policy-gated, "
    "not OS-sandboxed.";

inline constexpr std::string_view kCorePrompt = "core.md";
inline constexpr std::string_view kOneShotLifecyclePrompt = "lifecycle/one-shot.md";
inline constexpr std::string_view kPersistentLifecyclePrompt = "lifecycle/persistent.md";
inline constexpr std::string_view kTavPrompt = "tav.md";
inline constexpr std::string_view kPhasesFolder = "phases";
// The role whose persistent sessions get no lifecycle section: it watches, it holds no claims and
// takes no directives.
inline constexpr std::string_view kObserverRole = "observer";

// "agents/<slug>.md"
[[nodiscard]] std::string role_prompt_path(std::string_view role_slug);

// The text of one prompt document.
[[nodiscard]] std::expected<std::string_view, PromptError> embedded_prompt(const embedded::EmbeddedEntry& tree,
                                                                           std::string_view path);

// `core.md` with the audience's workspace line, then the lifecycle text and the role text, each
// trimmed, one blank line apart; no trailing line feed.
[[nodiscard]] std::expected<std::string, PromptError> compose_prompt(const embedded::EmbeddedEntry& tree,
                                                                     PromptAudience audience,
                                                                     std::optional<std::string_view> lifecycle_text,
                                                                     std::string_view role_text);
// The root assistant: no lifecycle section, role section `tav.md`.
[[nodiscard]] std::expected<std::string, PromptError> tav_system_prompt(const embedded::EmbeddedEntry& tree);
// A built-in role by its slug: the one-shot lifecycle, or the persistent one (none for a persistent
// `observer`), then `agents/<slug>.md`.
[[nodiscard]] std::expected<std::string, PromptError> role_system_prompt(const embedded::EmbeddedEntry& tree,
                                                                         std::string_view role_slug,
                                                                         SessionLifecycle lifecycle);
// A project agent with the one-shot lifecycle and the given role text (a custom agent's
// instructions).
[[nodiscard]] std::expected<std::string, PromptError> one_shot_system_prompt(const embedded::EmbeddedEntry& tree,
                                                                             std::string_view role_text);

// A workflow phase's prompt block: `name` is the file stem ("audit"), `text` the whole file.
struct PhaseBlock {
    std::string name {};
    std::string text {};
    bool operator==(const PhaseBlock&) const = default;
};

// The files of the tree's `phases` folder in tree order (sub-folders passed over).
[[nodiscard]] std::expected<std::vector<PhaseBlock>, PromptError> build_phase_blocks(const embedded::EmbeddedEntry& tree);
// The embedded tree's phase blocks: built once, at the first call (concurrent first callers wait
// for that one build), and the same object for the life of the process.
[[nodiscard]] const std::expected<std::vector<PhaseBlock>, PromptError>& phase_blocks();

} // namespace vaziror_ururu::prompts
