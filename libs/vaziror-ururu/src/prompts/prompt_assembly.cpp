#include "vaziror_ururu/prompts/prompt_assembly.h"

#include "platform/try.h"
#include "platform/utf8.h"
#include "vaziror_ururu/prompts/prompt_tree.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace vaziror_ururu::prompts {

namespace {

using embedded::EmbeddedEntry;

constexpr std::array<std::string_view, 5> kTexts = {
    "built-in agent prompt `{}` is not embedded",
    "built-in agent prompt `{}` is not valid UTF-8",
    "the `phases/` prompt directory is not embedded",
    "phase block `{}` has no readable name",
    "phase block `{}` is not valid UTF-8",
};

PromptError prompt_error(PromptErrorKind kind, std::string_view path = {})
{
    return PromptError {.kind = kind, .path = std::string(path)};
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at += value.size();
    }
}

// The file stem: the file name without its last extension; a name that starts with its only dot is
// all stem. Nothing for a name that is empty or "..".
std::optional<std::string_view> file_stem(std::string_view file_name)
{
    if (file_name.empty() || file_name == "..")
        return std::nullopt;
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return file_name;
    return file_name.substr(0, dot);
}

} // namespace

std::string_view display_text(PromptErrorKind kind)
{
    return kTexts.at(static_cast<std::size_t>(kind));
}

std::string PromptError::to_string() const
{
    if (kind == PromptErrorKind::PhasesNotEmbedded)
        return std::string(display_text(kind));
    return fmt::format(fmt::runtime(display_text(kind)), path);
}

std::string role_prompt_path(std::string_view role_slug)
{
    return fmt::format("agents/{}.md", role_slug);
}

std::expected<std::string_view, PromptError> embedded_prompt(const EmbeddedEntry& tree, std::string_view path)
{
    const auto* entry = embedded::embedded_tree_get_entry(tree, path);
    if (entry == nullptr || !entry->is_file())
        return std::unexpected(prompt_error(PromptErrorKind::NotEmbedded, path));
    if (!platform::is_valid_utf8(entry->contents))
        return std::unexpected(prompt_error(PromptErrorKind::NotUtf8, path));
    return entry->contents;
}

std::expected<std::string, PromptError> compose_prompt(const EmbeddedEntry& tree, PromptAudience audience,
                                                       std::optional<std::string_view> lifecycle_text,
                                                       std::string_view role_text)
{
    std::string prompt(KV_TRY(embedded_prompt(tree, kCorePrompt)));
    replace_all(prompt, "{workspace-context}",
                audience == PromptAudience::RootAssistant ? kRootWorkspaceLine : kProjectWorkspaceLine);
    prompt.resize(platform::trim_trailing_unicode_whitespace(prompt).size());
    prompt += "\n\n";
    if (lifecycle_text) {
        prompt += platform::trim_unicode_whitespace(*lifecycle_text);
        prompt += "\n\n";
    }
    prompt += platform::trim_unicode_whitespace(role_text);
    return prompt;
}

std::expected<std::string, PromptError> tav_system_prompt(const EmbeddedEntry& tree)
{
    const auto role_text = KV_TRY(embedded_prompt(tree, kTavPrompt));
    return compose_prompt(tree, PromptAudience::RootAssistant, std::nullopt, role_text);
}

std::expected<std::string, PromptError> role_system_prompt(const EmbeddedEntry& tree, std::string_view role_slug,
                                                           SessionLifecycle lifecycle)
{
    std::optional<std::string_view> lifecycle_text;
    if (lifecycle == SessionLifecycle::OneShot)
        lifecycle_text = KV_TRY(embedded_prompt(tree, kOneShotLifecyclePrompt));
    else if (role_slug != kObserverRole)
        lifecycle_text = KV_TRY(embedded_prompt(tree, kPersistentLifecyclePrompt));
    const auto role_text = KV_TRY(embedded_prompt(tree, role_prompt_path(role_slug)));
    return compose_prompt(tree, PromptAudience::ProjectAgent, lifecycle_text, role_text);
}

std::expected<std::string, PromptError> one_shot_system_prompt(const EmbeddedEntry& tree, std::string_view role_text)
{
    const auto lifecycle_text = KV_TRY(embedded_prompt(tree, kOneShotLifecyclePrompt));
    return compose_prompt(tree, PromptAudience::ProjectAgent, lifecycle_text, role_text);
}

std::expected<std::vector<PhaseBlock>, PromptError> build_phase_blocks(const EmbeddedEntry& tree)
{
    const auto* folder = embedded::embedded_tree_get_entry(tree, kPhasesFolder);
    if (folder == nullptr || !folder->is_folder())
        return std::unexpected(prompt_error(PromptErrorKind::PhasesNotEmbedded));
    std::vector<PhaseBlock> blocks;
    for (const auto& entry : folder->entries()) {
        if (!entry.is_file())
            continue;
        const auto stem = file_stem(entry.file_name());
        if (!stem || !platform::is_valid_utf8(*stem))
            return std::unexpected(prompt_error(PromptErrorKind::PhaseNameUnreadable, entry.path));
        if (!platform::is_valid_utf8(entry.contents))
            return std::unexpected(prompt_error(PromptErrorKind::PhaseNotUtf8, entry.path));
        blocks.push_back(PhaseBlock {.name = std::string(*stem), .text = std::string(entry.contents)});
    }
    return blocks;
}

const std::expected<std::vector<PhaseBlock>, PromptError>& phase_blocks()
{
    // A function-local static is C++'s one-time initialisation: concurrent first callers wait for the
    // one build, and the list never changes afterwards.
    static const std::expected<std::vector<PhaseBlock>, PromptError> blocks = build_phase_blocks(embedded_prompt_tree());
    return blocks;
}

} // namespace vaziror_ururu::prompts
