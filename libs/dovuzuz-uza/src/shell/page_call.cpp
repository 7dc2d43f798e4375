#include "dovuzuz_uza/shell/page_call.h"

#include <platform/codec/json_value.h>
#include <platform/codec/value_decode.h>

#include <fmt/format.h>

#include <cstring>

namespace dovuzuz_uza::shell {

namespace {

using platform::codec::JsonValue;

CallOutcome rejection(std::string text) { return CallOutcome {.ok = false, .json = platform::codec::to_json_text(JsonValue(std::move(text)))}; }

CallOutcome open_url(const ShellServices& services, const std::string& arguments_json)
{
    auto arguments = platform::codec::parse_json_value(arguments_json.empty() ? "{}" : arguments_json);
    const std::string* url = nullptr;
    if (arguments) {
        if (const auto* object = std::get_if<JsonValue::Object>(&arguments->value)) {
            auto found = object->find("url");
            if (found != object->end())
                url = std::get_if<std::string>(&found->second.value);
        }
    }
    if (url == nullptr)
        return rejection("open_url needs the string argument `url`");
    if (!opener_url_in_scope(*url))
        return rejection(fmt::format("not allowed to open {}: only web links and the support address open", *url));
    if (services.open_url)
        services.open_url(*url);
    return CallOutcome {.ok = true, .json = "null"};
}

} // namespace

void handle_page_call(Dispatcher& dispatcher, const ShellServices& services, std::string command, std::string arguments_json,
    const CallSource& source, Settle settle)
{
    if (command.starts_with("plugin:")) {
        if (check_shell_command(command, source) != PermissionVerdict::Granted) {
            settle(rejection(command_refused_text(command, source)));
            return;
        }
        if (command == "plugin:opener|open_url") {
            settle(open_url(services, arguments_json));
            return;
        }
        settle(rejection(fmt::format("{} is not supported by this application", command)));
        return;
    }
    switch (check_application_command(command, source)) {
    case PermissionVerdict::UnknownCommand:
        settle(rejection(command_not_found_text(command)));
        return;
    case PermissionVerdict::Refused:
        // The payload of a refused call may hold a secret: wipe it before it is dropped.
        explicit_bzero(arguments_json.data(), arguments_json.size());
        settle(rejection(command_refused_text(command, source)));
        return;
    case PermissionVerdict::Granted:
        break;
    }
    InvokeCall call {.command = std::move(command), .arguments_json = std::move(arguments_json), .settle = std::move(settle)};
    if (!dispatcher.invoke_dispatch(call))
        std::move(call.settle)(rejection(command_not_found_text(call.command)));
}

} // namespace dovuzuz_uza::shell
