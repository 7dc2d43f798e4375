// The production `RolePrompts`: the role catalogue's prompts assembled from the embedded prompt
// documents of `vaziror_ururu::prompts`.
//
// `create` assembles every prompt the catalogue can ask for (each built-in role one-shot and
// persistent, the root assistant, the one-shot preamble of a custom agent) once, so a prompt missing
// from the build fails the boot with its defect text ("built-in agent prompt `{}` is not embedded")
// instead of a session's stand-up. After that the store cannot fail; should it still, that is a
// broken invariant and panics. Immutable once made; shared by every session, any thread.
#pragma once

#include "vaziror_ururu/embedded/embedded_tree.h"
#include "vaziror_ururu/prompts/prompt_assembly.h"
#include "zerudur_runtime/factory/role_catalogue.h"

#include <expected>
#include <memory>

namespace zerudur_runtime::factory {

class EmbeddedRolePrompts final : public RolePrompts {
public:
    // Over the program's own prompt tree; tests hand in another tree.
    [[nodiscard]] static std::expected<std::shared_ptr<const EmbeddedRolePrompts>, vaziror_ururu::prompts::PromptError>
    create();
    [[nodiscard]] static std::expected<std::shared_ptr<const EmbeddedRolePrompts>, vaziror_ururu::prompts::PromptError>
    create(const vaziror_ururu::embedded::EmbeddedEntry& tree);

    [[nodiscard]] std::string compose_role_prompt(std::string_view label, bool one_shot) const override;
    [[nodiscard]] std::string tav_system_prompt() const override;
    [[nodiscard]] std::string one_shot_system_prompt(std::string_view role_text) const override;

private:
    explicit EmbeddedRolePrompts(const vaziror_ururu::embedded::EmbeddedEntry& tree)
        : m_tree(&tree)
    {
    }

    // Static storage: the embedded tree lives as long as the process.
    const vaziror_ururu::embedded::EmbeddedEntry* m_tree;
};

} // namespace zerudur_runtime::factory
