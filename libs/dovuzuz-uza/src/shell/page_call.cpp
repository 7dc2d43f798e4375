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

// The dialog plug-in's `open`: only a folder chooser is offered (the page picks project folders);
// the answer is the chosen path as a JSON string, or null when the operator cancelled.
void open_dialog(const ShellServices& services, const std::string& arguments_json, Settle settle)
{
    auto arguments = platform::codec::parse_json_value(arguments_json.empty() ? "{}" : arguments_json);
    const JsonValue::Object* options = nullptr;
    if (arguments) {
        if (const auto* object = std::get_if<JsonValue::Object>(&arguments->value)) {
            auto found = object->find("options");
            if (found != object->end())
                options = std::get_if<JsonValue::Object>(&found->second.value);
        }
    }
    auto member = [&](std::string_view key) -> const JsonValue* {
        if (options == nullptr)
            return nullptr;
        auto found = options->find(std::string(key));
        return found != options->end() ? &found->second : nullptr;
    };
    const auto* directory = member("directory");
    const auto* multiple = member("multiple");
    const bool wants_folder = directory != nullptr && std::get_if<bool>(&directory->value) != nullptr && std::get<bool>(directory->value);
    const bool wants_many = multiple != nullptr && std::get_if<bool>(&multiple->value) != nullptr && std::get<bool>(multiple->value);
    if (!wants_folder || wants_many) {
        settle(rejection("the open dialog chooses one folder only: pass {\"options\":{\"directory\":true}}"));
        return;
    }
    if (!services.choose_folder) {
        settle(rejection("plugin:dialog|open is not supported by this application"));
        return;
    }
    std::string title = "Choose a project folder";
    if (const auto* given = member("title")) {
        if (const auto* text = std::get_if<std::string>(&given->value))
            title = *text;
    }
    services.choose_folder(std::move(title), [settle = std::move(settle)](std::optional<std::string> folder) mutable {
        settle(CallOutcome {.ok = true, .json = folder ? platform::codec::to_json_text(JsonValue(std::move(*folder))) : std::string("null")});
    });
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
        if (command == "plugin:dialog|open") {
            open_dialog(services, arguments_json, std::move(settle));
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
