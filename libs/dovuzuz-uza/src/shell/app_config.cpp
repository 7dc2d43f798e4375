#include "dovuzuz_uza/shell/app_config.h"

#include <array>
#include <utility>

namespace dovuzuz_uza::shell {

std::string content_security_policy()
{
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDirectives = {{
        {"default-src", "'self'"},
        {"script-src", "'self'"},
        {"style-src", "'self'"},
        {"img-src", "'self' data:"},
        {"font-src", "'self'"},
        {"connect-src", "'self' ipc:"},
        {"object-src", "'none'"},
        {"base-uri", "'self'"},
        {"frame-src", "mockup:"},
        {"form-action", "'none'"},
    }};
    std::string policy;
    for (const auto& [name, sources] : kDirectives) {
        if (!policy.empty())
            policy += "; ";
        policy += name;
        policy += ' ';
        policy += sources;
    }
    return policy;
}

std::string mockup_unavailable_page()
{
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Mockup unavailable</title></head>"
           "<body style=\"font-family: sans-serif; color: #555;\"><p>Mockup unavailable</p></body></html>";
}

} // namespace dovuzuz_uza::shell
