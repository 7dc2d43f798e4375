#include "dovuzuz_uza/args/binding_arguments.h"

#include <redozuv_ivadidad/settings_decode.h>

namespace dovuzuz_uza::args {

namespace {

using namespace platform::codec;
using redozuv_ivadidad::settings_decode::ModelBindingCodec;

constexpr auto kRoleChangeChoice = unit_enum<RoleChangeChoice>(kRoleChangeChoiceNames);

constexpr auto kRoleChangeAnswerTable = record<RoleChangeAnswer>("struct RoleChangeAnswer",
    required("currentBinding", &RoleChangeAnswer::current_binding, ModelBindingCodec {}),
    required("newBinding", &RoleChangeAnswer::new_binding, ModelBindingCodec {}),
    required("choice", &RoleChangeAnswer::choice, kRoleChangeChoice));

std::expected<ModelRole, CodecError> parse_role(std::string_view key) { return redozuv_ivadidad::settings_decode::parse_model_role(key); }

constexpr auto kRoleChoices = keyed_map(&parse_role, kRoleChangeChoice);
constexpr auto kRoleAnswers = keyed_map(&parse_role, strict_record(&kRoleChangeAnswerTable));

} // namespace

std::expected<std::optional<ModelBinding>, ArgumentError> read_binding(const CommandArguments& arguments, BindingNeed need)
{
    if (need == BindingNeed::Optional)
        return arguments.optional("binding", ModelBindingCodec {});
    ModelBinding binding = KV_TRY(arguments.required("binding", ModelBindingCodec {}));
    return std::optional<ModelBinding>(std::move(binding));
}

std::expected<std::optional<RoleChoices>, ArgumentError> read_role_choices(const CommandArguments& arguments)
{
    return arguments.optional("choices", kRoleChoices);
}

std::expected<std::optional<RoleAnswers>, ArgumentError> read_role_answers(const CommandArguments& arguments)
{
    return arguments.optional("decisions", kRoleAnswers);
}

} // namespace dovuzuz_uza::args
