#include "zerudur_runtime/factory/embedded_role_prompts.h"

#include "platform/try.h"
#include "vaziror_ururu/prompts/prompt_tree.h"

namespace zerudur_runtime::factory {

namespace {

namespace prompts = vaziror_ururu::prompts;

prompts::SessionLifecycle lifecycle_of(bool one_shot)
{
    return one_shot ? prompts::SessionLifecycle::OneShot : prompts::SessionLifecycle::Persistent;
}

std::string assembled(std::expected<std::string, prompts::PromptError> prompt)
{
    if (!prompt)
        platform::panic(prompt.error().to_string());
    return std::move(prompt).value();
}

} // namespace

std::expected<std::shared_ptr<const EmbeddedRolePrompts>, prompts::PromptError> EmbeddedRolePrompts::create()
{
    return create(prompts::embedded_prompt_tree());
}

std::expected<std::shared_ptr<const EmbeddedRolePrompts>, prompts::PromptError>
EmbeddedRolePrompts::create(const vaziror_ururu::embedded::EmbeddedEntry& tree)
{
    for (const auto& entry : role_catalogue()) {
        for (const bool one_shot : {true, false})
            static_cast<void>(KV_TRY(prompts::role_system_prompt(tree, entry.label, lifecycle_of(one_shot))));
    }
    static_cast<void>(KV_TRY(prompts::tav_system_prompt(tree)));
    static_cast<void>(KV_TRY(prompts::one_shot_system_prompt(tree, {})));
    return std::shared_ptr<const EmbeddedRolePrompts>(new EmbeddedRolePrompts(tree));
}

std::string EmbeddedRolePrompts::compose_role_prompt(std::string_view label, bool one_shot) const
{
    return assembled(prompts::role_system_prompt(*m_tree, label, lifecycle_of(one_shot)));
}

std::string EmbeddedRolePrompts::tav_system_prompt() const
{
    return assembled(prompts::tav_system_prompt(*m_tree));
}

std::string EmbeddedRolePrompts::one_shot_system_prompt(std::string_view role_text) const
{
    return assembled(prompts::one_shot_system_prompt(*m_tree, role_text));
}

} // namespace zerudur_runtime::factory
