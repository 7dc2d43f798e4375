#include "redozuv_ivadidad/model_binding.h"

#include "platform/utf8.h"

#include <algorithm>
#include <fmt/format.h>

namespace redozuv_ivadidad {

namespace {

constexpr std::array<std::string_view, kModelRoleCount> kRoleSlugs = {
    "tav",
    "orchestrator",
    "leader",
    "planner",
    "designer",
    "implementer",
    "researcher",
    "design_reviewer",
    "plan_reviewer",
    "auditor",
    "inspector",
    "tester",
    "party_pooper",
    "detective",
    "documenter",
    "ui_designer",
    "bug_hunter",
    "all_rounder",
    "verifier",
    "plan_verifier",
    "design_verifier",
    "explorer",
    "cheap_coder",
    "audit_runner",
    "adjudicator",
    "workflow_reviewer",
    "custom_agent",
    "observer",
    "consolidator",
    "auto_mode_safety",
};

constexpr std::array<std::string_view, 5> kEndpointKindNames = {
    "openrouter", "openai_plan", "xai_plan", "kimi_plan", "minimax_plan"};

bool is_alphanumeric(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Begins with an alphanumeric and continues with alphanumerics or the extra characters given.
bool follows_word_grammar(std::string_view text, std::string_view extra)
{
    if (text.empty() || !is_alphanumeric(text.front()))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return is_alphanumeric(c) || extra.find(c) != std::string_view::npos; });
}

// No empty, "." or ".." segment between slashes.
bool has_sound_segments(std::string_view path)
{
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

ModelBinding& outgoing_of(WakeBindingDirective& directive)
{
    return std::visit(
        [](auto& d) -> ModelBinding& {
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, WakePin>)
                return d.binding;
            else
                return d.outgoing;
        },
        directive);
}

} // namespace

const std::array<ModelRole, kModelRoleCount>& all_model_roles()
{
    static constexpr std::array<ModelRole, kModelRoleCount> roles = [] {
        std::array<ModelRole, kModelRoleCount> all {};
        for (std::size_t index = 0; index < kModelRoleCount; ++index)
            all[index] = static_cast<ModelRole>(index);
        return all;
    }();
    return roles;
}

std::string_view role_slug(ModelRole role) { return kRoleSlugs[static_cast<std::size_t>(role)]; }

std::optional<ModelRole> parse_role_key(std::string_view key)
{
    auto found = std::find(kRoleSlugs.begin(), kRoleSlugs.end(), key);
    if (found == kRoleSlugs.end())
        return std::nullopt;
    return static_cast<ModelRole>(found - kRoleSlugs.begin());
}

std::string_view endpoint_kind_name(EndpointKind kind) { return kEndpointKindNames[static_cast<std::size_t>(kind)]; }

std::optional<EndpointKind> parse_endpoint_kind(std::string_view name)
{
    auto found = std::find(kEndpointKindNames.begin(), kEndpointKindNames.end(), name);
    if (found == kEndpointKindNames.end())
        return std::nullopt;
    return static_cast<EndpointKind>(found - kEndpointKindNames.begin());
}

bool ModelBinding::same_target(const ModelBinding& other) const
{
    return kind == other.kind && model == other.model && ascii_equal_ignoring_case(upstream, other.upstream);
}

ModelBinding make_model_binding(std::string model, std::string upstream)
{
    return ModelBinding{.model = std::move(model), .upstream = std::move(upstream), .effort = std::nullopt, .kind = EndpointKind::Openrouter};
}

std::string display_text(BindingFieldError error)
{
    switch (error) {
    case BindingFieldError::Model:
        return fmt::format("model slug must be 1–{} characters matching provider/model-id format, with at most one trailing :variant suffix",
                           kMaxModelSlugBytes);
    case BindingFieldError::Upstream:
        return fmt::format("upstream must be 1–{} characters (letters, digits, ., _, -, /) — the routable endpoint tag, e.g. openai/flex or novita/fp8",
                           kMaxUpstreamBytes);
    }
    return {};
}

std::expected<void, BindingFieldError> is_valid_model_slug(std::string_view slug)
{
    auto refuse = std::unexpected(BindingFieldError::Model);
    if (slug.empty() || slug.size() > kMaxModelSlugBytes)
        return refuse;
    std::string_view base = slug;
    if (std::size_t colon = slug.find(':'); colon != std::string_view::npos) {
        base = slug.substr(0, colon);
        if (!follows_word_grammar(slug.substr(colon + 1), "-._"))
            return refuse;
    }
    if (base.starts_with('~'))
        base.remove_prefix(1);
    if (!follows_word_grammar(base, "-./_") || !has_sound_segments(base))
        return refuse;
    return {};
}

std::expected<void, BindingFieldError> is_valid_upstream(std::string_view upstream)
{
    if (upstream.empty() || upstream.size() > kMaxUpstreamBytes || !follows_word_grammar(upstream, "-./_")
        || !has_sound_segments(upstream))
        return std::unexpected(BindingFieldError::Upstream);
    return {};
}

std::expected<void, BindingFieldError> normalize_binding(ModelBinding& binding)
{
    if (binding.model.empty()) {
        binding.upstream.clear();
        binding.effort.reset();
        binding.kind = EndpointKind::Openrouter;
        return {};
    }
    if (auto valid = is_valid_model_slug(binding.model); !valid)
        return valid;
    if (!binding.upstream.empty())
        if (auto valid = is_valid_upstream(binding.upstream); !valid)
            return valid;
    if (binding.effort) {
        std::string_view trimmed = platform::trim_unicode_whitespace(*binding.effort);
        if (trimmed.empty())
            binding.effort.reset();
        else
            binding.effort = std::string(trimmed);
    }
    return {};
}

std::optional<InvalidRoleBinding> first_invalid_binding(RoleBindings& bindings)
{
    for (auto& [role, binding] : bindings) {
        if (auto normalized = normalize_binding(binding); !normalized)
            return InvalidRoleBinding{role, normalized.error()};
    }
    return std::nullopt;
}

std::string partial_binding_message(std::string_view empty_field)
{
    return fmt::format("binding is partially configured — {} is empty. Either fill both model and upstream, or clear both.",
                       empty_field);
}

BindingFieldFailure binding_field_failure(std::string_view role_slug, BindingFieldError error)
{
    return BindingFieldFailure{.message = display_text(error), .role = std::string(role_slug)};
}

WakeBindingDirective set_role_current_binding(WakeBindingDirective incoming, const std::optional<WakeBindingDirective>& earlier)
{
    if (earlier) {
        WakeBindingDirective earlier_copy = *earlier;
        outgoing_of(incoming) = outgoing_of(earlier_copy);
    }
    return incoming;
}

} // namespace redozuv_ivadidad
